// Descriptors the platform layer opens for itself: kept clear of the
// standard streams, and checked for the kind of file they name.
#pragma once

#include <sys/types.h>

// fd moved to the lowest free number above the standard streams, close-on-exec,
// the original closed; fd itself when it is there already, -1 stays -1. A
// process started with the streams closed gets 0 to 2 for its own files, and
// whoever later points the streams at /dev/null would close those under it.
// -1 with errno.
int above_standard_streams(int fd);

// openat(directory_fd, path, flags, mode), refusing anything whose file type
// (the S_IFMT bits) is not file_type: closed again, errno wrong_type_error.
// -1 with errno.
int open_of_type(int directory_fd, const char *path, int flags, mode_t mode, mode_t file_type,
                 int wrong_type_error);

// The directory that path names its last component in, opened O_PATH, and
// that component's name (a pointer into path) in *name. -1 with errno.
int open_directory_of(const char *path, const char **name);
