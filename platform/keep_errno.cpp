// Clean-up calls that leave errno as the failure before them set it.
#include "keep_errno.h"

#include <cerrno>
#include <unistd.h>

void unlink_keeping_errno(const char *path) {
    int saved = errno;
    unlink(path);
    errno = saved;
}

void close_keeping_errno(int fd) {
    int saved = errno;
    close(fd);
    errno = saved;
}
