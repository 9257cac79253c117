// What the command line asks of the launcher and its supervisor.
#pragma once

#include <climits>

#include "output_log.h"

struct PidFile;

// Room for the longest account name the system allows, and its NUL.
constexpr int USER_NAME_SIZE = 256 + 1;

struct DaemonOptions {
    int keep_directory = 1;               // 0 with -c: work in "/"
    int keep_streams = 1;                 // 0 with -f: standard streams on /dev/null
    const char *pid_file_path = nullptr;  // -p
    bool restart_on_exit = false;         // -r
    // -u: the account's name, a copy of our own, as every child needs it
    // long after the arguments it came from have been written over.
    bool switch_user = false;
    char run_as_user[USER_NAME_SIZE] = {};
    // -o and -P: paths copied for the same reason; empty when not given.
    char output_path[PATH_MAX] = {};
    char supervisor_pid_path[PATH_MAX] = {};
    // -t: seconds between SIGTERM to the child's process group and SIGKILL
    // to it; 0 without -t, when SIGTERM goes to the child alone.
    int stop_timeout = 0;
    // -R: the longest pause before a restart, in seconds; 1 without it.
    int restart_delay_cap = 1;
    // The locked pid file opened from pid_file_path; null without -p.
    PidFile *pid_file = nullptr;
    // The supervisor's own, from supervisor_pid_path; null without -P.
    PidFile *supervisor_pid_file = nullptr;
    // The log opened from output_path; closed (fd -1) without -o.
    OutputLog log;
    // With a pid file: the descriptor whose closing lets the launching
    // process return; the first child keeps it until its exec or its failure.
    int launcher_release_fd = -1;
};
