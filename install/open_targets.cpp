#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "install_file.h"
#include "install_options.h"
#include "messages.h"
#include "temp_file.h"

static constexpr char TEMPORARY_NAME[] = "INS@XXXX";

int open_temporary_target(const char *target, char *buffer) {
    // The temporary lies in the target's own directory, so the final rename
    // never crosses a file system. A directory part too long for the buffer
    // would put it somewhere else: refuse it before anything is written.
    const char *slash = strrchr(target, '/');
    size_t directory_length = slash != nullptr ? static_cast<size_t>(slash - target) + 1 : 0;
    if (directory_length + sizeof TEMPORARY_NAME > SAFE_PATH_MAX) errc(71, ENAMETOOLONG, "%s", target);
    memcpy(buffer, target, directory_length);
    memcpy(buffer + directory_length, TEMPORARY_NAME, sizeof TEMPORARY_NAME);
    return make_temp_file(buffer);
}

int open_new_target(const char *target, bool target_exists, const flagged_stat *target_status) {
    int unlink_error = 0;
    if (target_exists) {
        if (target_status->st_flags & LOCK_FLAGS) chflags(target, target_status->st_flags & ~LOCK_FLAGS);
        if (install_options.backup)
            move_to_backup(target, nullptr);
        else if (unlink(target) != 0)
            unlink_error = errno;
    }
    // O_NOFOLLOW: a link planted here since the old file went must never be
    // written through.
    int fd = open(target, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && unlink_error != 0) errno = unlink_error;  // why the old file could not go is the real cause
    return fd;
}
