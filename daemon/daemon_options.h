// What the command line asks of the launcher and its supervisor.
#pragma once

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
    // The locked pid file opened from pid_file_path; null without -p.
    PidFile *pid_file = nullptr;
    // With -p: the descriptor whose closing lets the launching process
    // return; the first child keeps it until its exec or its failure.
    int launcher_release_fd = -1;
};
