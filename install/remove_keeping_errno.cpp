/*
 * A failure of unlink itself is ignored and leaves no trace in errno.
 */
#include "remove_keeping_errno.h"

#include <cerrno>
#include <unistd.h>

void remove_keeping_errno(const char *path) {
    int saved = errno;
    unlink(path);
    errno = saved;
}
