// Locked pid files.
#pragma once

#include <sys/types.h>

struct PidFile;

// Open or create path with mode and lock it. The last component is never
// followed when it is a symbolic link (ELOOP), and anything there that is not
// a regular file is refused without change (the open's own error, such as
// ENXIO for a FIFO nobody reads or EISDIR, else EFTYPE), and so is a file
// owned by another user than the effective one (EOTHEROWNER) or with more than
// one link (EMANYLINKS), before it is locked. When another process
// holds the lock: null, errno EEXIST and *other_pid set to the pid in the file
// (0 if none could be read, even after waiting up to 2 s for an empty file). Any other failure: null with
// errno.
PidFile *pidfile_open(const char *path, mode_t mode, pid_t *other_pid);
// Make the file hold the caller's pid and a newline. A reader at any moment
// finds the old pid or the new one, never an empty file or two numbers
// (blanks may follow the new pid's newline for a moment). 0 or -1 with errno.
int pidfile_write(PidFile *handle);
// Remove the file if the path still names it, then close. Null does nothing.
int pidfile_remove(PidFile *handle);
