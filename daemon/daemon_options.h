// What the command line asks of the launcher and its supervisor.
#pragma once

struct PidFile;

struct DaemonOptions {
    int keep_directory = 1;               // 0 with -c: work in "/"
    int keep_streams = 1;                 // 0 with -f: standard streams on /dev/null
    const char *pid_file_path = nullptr;  // -p
    bool restart_on_exit = false;         // -r
    const char *run_as_user = nullptr;    // -u
    // The locked pid file opened from pid_file_path; null without -p.
    PidFile *pid_file = nullptr;
    // With -p: the descriptor whose closing lets the launching process
    // return; the first child keeps it until its exec or its failure.
    int launcher_release_fd = -1;
};
