// Clean-up calls that leave errno as the failure before them set it.
#include "keep_errno.h"

#include <cerrno>
#include <sys/mman.h>
#include <unistd.h>

#include "file_flags.h"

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

void chflags_keeping_errno(const char *path, unsigned long flags) {
    int saved = errno;
    chflags(path, flags);
    errno = saved;
}

void fchflags_keeping_errno(int fd, unsigned long flags) {
    int saved = errno;
    fchflags(fd, flags);
    errno = saved;
}
