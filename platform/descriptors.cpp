// Descriptors kept clear of the standard streams, and opened with a check of
// what they name.
#include "descriptors.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "keep_errno.h"

int above_standard_streams(int fd) {
    if (fd == -1 || fd > STDERR_FILENO) return fd;
    // The original is closed whether or not the dup worked; when moved is -1, close_keeping_errno
    // keeps the dup's errno for the caller.
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    close_keeping_errno(fd);
    return moved;
}

int open_of_type(int directory_fd, const char *path, int flags, mode_t mode, mode_t file_type,
                 int wrong_type_error) {
    int fd = openat(directory_fd, path, flags, mode);
    if (fd == -1) return -1;
    struct stat opened;
    if (fstat(fd, &opened) == -1) {
        close_keeping_errno(fd);
        return -1;
    }
    if ((opened.st_mode & S_IFMT) != file_type) {
        // A plain close is enough here, since errno is set to wrong_type_error right after.
        close(fd);
        errno = wrong_type_error;
        return -1;
    }
    return fd;
}

int open_directory_of(const char *path, const char **name) {
    const char *slash = strrchr(path, '/');
    // A bare name such as "file" lies in the current directory.
    if (slash == nullptr) {
        *name = path;
        return open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    }
    *name = slash + 1;
    // A path such as "/etc" has its slash at index 0: the directory is the root and the name is
    // "etc".
    if (slash == path) return open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    size_t length = static_cast<size_t>(slash - path);
    // length counts the bytes before the last slash and needs one more for the null, so PATH_MAX
    // or more cannot fit in directory.
    if (length >= PATH_MAX) {
        errno = ENAMETOOLONG;
        return -1;
    }
    char directory[PATH_MAX];
    memcpy(directory, path, length);
    directory[length] = '\0';
    return open(directory, O_PATH | O_DIRECTORY | O_CLOEXEC);
}
