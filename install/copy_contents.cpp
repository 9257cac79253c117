#include <cerrno>
#include <sys/mman.h>
#include <unistd.h>

#include "contents.h"
#include "messages.h"
#include "remove_keeping_errno.h"

// One buffer for the whole run: the loop allocates nothing.
static char copy_buffer[COPY_BLOCK];

// A write that moved other than `wanted` bytes: remove the file being written
// and end. A partial write has no errno of its own, so it is reported as EIO.
[[noreturn]] static void fail_write(const char *target_name, ssize_t written) {
    remove_keeping_errno(target_name);
    if (written > 0) errno = EIO;
    err(71, "%s", target_name);
}

bool copy_by_mapping(int source_fd, int target_fd, const char *target_name, off_t size) {
    if (size == 0) return true;  // nothing to map and nothing to write
    void *mapped = mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_SHARED, source_fd, 0);
    if (mapped == MAP_FAILED) return false;
    ssize_t written = write(target_fd, mapped, static_cast<size_t>(size));
    int saved = errno;
    munmap(mapped, static_cast<size_t>(size));
    if (written != size) {
        errno = saved;
        fail_write(target_name, written);
    }
    return true;
}

void copy_by_reading(int source_fd, const char *source_name, int target_fd, const char *target_name) {
    ssize_t count;
    while ((count = read(source_fd, copy_buffer, COPY_BLOCK)) > 0) {
        ssize_t written = write(target_fd, copy_buffer, static_cast<size_t>(count));
        if (written != count) fail_write(target_name, written);
    }
    if (count < 0) {
        remove_keeping_errno(target_name);
        err(71, "%s", source_name);
    }
}

void copy_contents(int source_fd, const char *source_name, int target_fd, const char *target_name,
                   off_t size) {
    if (lseek(source_fd, 0, SEEK_SET) == -1) err(71, "lseek: %s", source_name);
    if (lseek(target_fd, 0, SEEK_SET) == -1) err(71, "lseek: %s", target_name);
    if (size <= MAP_COPY_LIMIT && mapping_allowed(source_fd) &&
        copy_by_mapping(source_fd, target_fd, target_name, size))
        return;
    copy_by_reading(source_fd, source_name, target_fd, target_name);
}
