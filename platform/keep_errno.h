// Clean-up calls that keep errno, for the failure paths that report it after
// tidying up: the report names the cause of the failure, not of the clean-up.
#pragma once

#include <cstddef>

// unlinkat(2) (a file, not a directory), close(2) and munmap(2), their own
// outcome ignored and errno left as it was.
void unlink_at_keeping_errno(int directory_fd, const char *name);
void close_keeping_errno(int fd);
void unmap_keeping_errno(void *address, size_t length);
