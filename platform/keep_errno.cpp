// Clean-up calls that leave errno as the failure before them set it.
#include "keep_errno.h"

#include <cerrno>
#include <sys/mman.h>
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

void unmap_keeping_errno(void *address, size_t length) {
    int saved = errno;
    munmap(address, length);
    errno = saved;
}
