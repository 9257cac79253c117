// A pid file that a stop recipe reads as root must sit where nobody else can
// swap it for one naming a process of their choice between the recipe's
// checks and its read: no check in a shell can close that gap, so the
// directories themselves must.
#include "private_directory.h"

#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "descriptors.h"

namespace {

bool owned_by_us_or_root(const struct stat &directory) {
    return directory.st_uid == 0 || directory.st_uid == geteuid();
}

}  // namespace

bool others_can_replace(const char *path) {
    const char *name;
    int fd = open_directory_of(path, &name);
    struct stat here;
    if (fd == -1 || fstat(fd, &here) == -1) {
        if (fd != -1) close(fd);
        return false;
    }
    bool replaceable = !owned_by_us_or_root(here) || (here.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    // Up to the root: whoever may rename a directory above may put another
    // tree in its place.
    while (!replaceable) {
        int parent_fd = openat(fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
        struct stat parent;
        if (parent_fd == -1 || fstat(parent_fd, &parent) == -1) {
            if (parent_fd != -1) close(parent_fd);
            break;
        }
        close(fd);
        fd = parent_fd;
        if (parent.st_dev == here.st_dev && parent.st_ino == here.st_ino) break;
        bool open_to_others = (parent.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (parent.st_mode & S_ISVTX) == 0;
        replaceable = !owned_by_us_or_root(parent) || open_to_others;
        here = parent;
    }
    close(fd);
    return replaceable;
}
