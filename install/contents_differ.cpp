#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

#include "contents.h"

static char buffer_a[COPY_BLOCK];
static char buffer_b[COPY_BLOCK];

// The sign of a memcmp result, so callers see -1, 0 or 1.
static int sign_of(int comparison) { return (comparison > 0) - (comparison < 0); }

bool compare_by_mapping(int fd_a, int fd_b, off_t size, int *result) {
    if (size == 0) {
        *result = 0;  // two empty files: nothing to map, nothing differs
        return true;
    }
    size_t length = static_cast<size_t>(size);
    void *mapped_a = mmap(nullptr, length, PROT_READ, MAP_SHARED, fd_a, 0);
    if (mapped_a == MAP_FAILED) return false;
    void *mapped_b = mmap(nullptr, length, PROT_READ, MAP_SHARED, fd_b, 0);
    if (mapped_b == MAP_FAILED) {
        munmap(mapped_a, length);
        return false;
    }
    *result = sign_of(memcmp(mapped_a, mapped_b, length));
    munmap(mapped_a, length);
    munmap(mapped_b, length);
    return true;
}

int compare_by_reading(int fd_a, int fd_b) {
    lseek(fd_a, 0, SEEK_SET);
    lseek(fd_b, 0, SEEK_SET);
    int result = 0;
    while (result == 0) {
        ssize_t count = read(fd_a, buffer_a, COPY_BLOCK);
        if (count == 0) break;
        if (count < 0) {
            result = 1;  // a file we cannot read is not known to be equal
            break;
        }
        if (read(fd_b, buffer_b, static_cast<size_t>(count)) != count)
            result = 1;
        else
            result = sign_of(memcmp(buffer_a, buffer_b, static_cast<size_t>(count)));
    }
    lseek(fd_a, 0, SEEK_SET);
    lseek(fd_b, 0, SEEK_SET);
    return result;
}

int contents_differ(int fd_a, off_t size_a, int fd_b, off_t size_b) {
    if (size_a != size_b) return 1;
    // Past this size a rewrite is cheaper than reading both files.
    if (size_a > COMPARE_LIMIT) return 1;
    if (mapping_allowed(fd_a) && mapping_allowed(fd_b)) {
        int result;
        if (compare_by_mapping(fd_a, fd_b, size_a, &result)) return result;
    }
    return compare_by_reading(fd_a, fd_b);
}
