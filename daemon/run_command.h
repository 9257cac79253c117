// The child side: record the pid, take on the user's identity, become the command.
#pragma once

struct pidfh;

// Never returns: the process becomes the command or exits with status 1.
[[noreturn]] void run_command(pidfh *handle, const char *run_as_user, char **command);
