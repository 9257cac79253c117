// The launcher's own exit statuses, for when it ends before the command runs
// or without it; once the command runs, its status is the command's own.
#pragma once

// Usage, detaching, the -u account, exec, or setting up the supervisor.
constexpr int EXIT_LAUNCH_FAILED = 1;
// The pid file could not be opened or locked.
constexpr int EXIT_PID_FILE_FAILED = 2;
// Another process holds the pid file's lock.
constexpr int EXIT_ALREADY_RUNNING = 3;
