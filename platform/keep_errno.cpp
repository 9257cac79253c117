// Clean-up calls that leave errno as the failure before them set it.
#include "keep_errno.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

void unlink_at_keeping_errno(int directory_fd, const char *name) {
    int saved = errno;
    unlinkat(directory_fd, name, 0);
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
