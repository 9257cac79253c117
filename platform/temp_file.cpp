// Temporary files with however many trailing X's the caller wants.
#include "temp_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

namespace {

constexpr char NAME_CHARACTERS[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr unsigned CHARACTER_COUNT = sizeof NAME_CHARACTERS - 1;
// Bytes at or above this would favour the first characters.
constexpr unsigned UNBIASED_LIMIT = 256 - 256 % CHARACTER_COUNT;
// With one X there are only 62 names; give up after this many taken ones.
constexpr int ATTEMPTS = 100;

int random_bytes(unsigned char *buffer, size_t size) {
    while (size > 0) {
        ssize_t got = getrandom(buffer, size, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        buffer += got;
        size -= static_cast<size_t>(got);
    }
    return 0;
}

// Overwrite [first, first + count) with random name characters.
int fill_random(char *first, size_t count) {
    unsigned char pool[64];
    size_t used = sizeof pool;
    while (count > 0) {
        if (used == sizeof pool) {
            if (random_bytes(pool, sizeof pool) != 0) return -1;
            used = 0;
        }
        unsigned char byte = pool[used++];
        if (byte >= UNBIASED_LIMIT) continue;
        *first++ = NAME_CHARACTERS[byte % CHARACTER_COUNT];
        --count;
    }
    return 0;
}

}  // namespace

namespace {

// Fill the trailing X's of name_template with random characters and call
// create until it succeeds or fails other than with EEXIST.
template <typename Create>
int make_unique_name(char *name_template, Create create) {
    size_t end = strlen(name_template);
    size_t first = end;
    while (first > 0 && name_template[first - 1] == 'X') --first;
    if (first == end) {
        errno = EINVAL;
        return -1;
    }
    for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
        if (fill_random(name_template + first, end - first) != 0) return -1;
        int result = create(name_template);
        if (result >= 0) return result;
        if (errno != EEXIST) return -1;
    }
    errno = EEXIST;
    return -1;
}

}  // namespace

int make_temp_file(char *path_template) { return make_temp_file_at(AT_FDCWD, path_template); }

int make_temp_file_at(int directory_fd, char *name_template) {
    return make_unique_name(name_template, [directory_fd](const char *name) {
        return openat(directory_fd, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    });
}

int make_temp_link_at(int directory_fd, const char *existing_name, char *name_template) {
    return make_unique_name(name_template, [directory_fd, existing_name](const char *name) {
        return linkat(directory_fd, existing_name, directory_fd, name, 0);
    });
}
