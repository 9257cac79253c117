// The child side: record the pid, take on the user's identity, become the command.
#pragma once

struct PidFile;

// Never returns: the process becomes the command or exits with EXIT_LAUNCH_FAILED.
[[noreturn]] void run_command(PidFile *handle, const char *run_as_user, char **command);
