// Installing one file: the source checked, the target compared, written
// beside or in place of the old one, stripped, and given its attributes.
#include "install_file.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "contents.h"
#include "file_flags.h"
#include "install_options.h"
#include "keep_errno.h"
#include "messages.h"
#include "temp_file.h"

namespace {

// Set a file's access and modification times to whole seconds.
void set_times(const char *path, time_t accessed, time_t modified) {
    struct timeval times[2] = {{accessed, 0}, {modified, 0}};
    utimes(path, times);
}

// A step on the installed file failed. A file we wrote is removed, but a target
// kept because it already held the right bytes is the user's only copy.
[[noreturn]] void fail_on_installed(bool kept, const char *target, const char *what) {
    if (!kept) unlink_keeping_errno(target);
    if (what == nullptr) err(71, "%s", target);
    err(71, "%s: %s", target, what);
}

// Reopen the file just put at path read-only, for its attribute changes. It is
// ours, so it is never a symbolic link. A file creation mask without owner
// read leaves us a file we cannot open; being its owner, we may open it up
// for the moment: its final mode is set right after.
int reopen_installed(const char *path) {
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == EACCES) {
        // When we may not open it up either, the report is still about the open.
        if (chmod(path, S_IRUSR | S_IWUSR) == 0)
            fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        else
            errno = EACCES;
    }
    return fd;
}

// Rename target to target + suffix, reporting it with -v. When it fails, the
// temporary file (if any) is removed before the run ends.
void move_to_backup(const char *target, const char *temporary_path) {
    const InstallOptions &options = install_options;
    char backup_path[SAFE_PATH_MAX];
    size_t target_length = strlen(target);
    size_t suffix_length = strlen(options.backup_suffix);
    if (target_length + suffix_length >= SAFE_PATH_MAX) {
        if (temporary_path != nullptr) unlink(temporary_path);
        errx(71, "%s: backup filename too long", target);
    }
    memcpy(backup_path, target, target_length);
    memcpy(backup_path + target_length, options.backup_suffix, suffix_length + 1);
    if (options.verbose_output) printf("install: %s -> %s\n", target, backup_path);
    if (rename(target, backup_path) != 0) {
        if (temporary_path != nullptr) unlink_keeping_errno(temporary_path);
        err(71, "rename: %s to %s", target, backup_path);
    }
}

constexpr char TEMPORARY_NAME[] = "INS@XXXX";

// Create the temporary file "INS@XXXX" in target's directory, its path in
// buffer (SAFE_PATH_MAX bytes). Descriptor or -1 with errno.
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

// Clear the way for a new target (lock flags, backup or unlink) and create it
// empty with mode 0600. Descriptor or -1 with errno; when the old file could
// not be unlinked, errno tells why.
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

// Run the strip program on path and wait for it; returns only on success.
void run_strip(const char *path) {
    // The child inherits our stdio buffers; a child that fails to exec flushes
    // them on its way out, so they must be empty before the fork.
    fflush(stdout);
    pid_t child = fork();
    if (child < 0) {
        unlink_keeping_errno(path);
        err(75, "fork");
    }
    if (child == 0) {
        const char *program = getenv("STRIPBIN");
        if (program == nullptr) program = "strip";
        execlp(program, program, path, static_cast<char *>(nullptr));
        err(71, "exec(%s)", program);
    }
    int status;
    if (waitpid(child, &status, 0) == -1 || status != 0) {
        int saved = errno;
        unlink(path);
        errc(70, saved, "wait");
    }
}

}  // namespace

void install_file(const char *source, const char *target, unsigned long flags_word, unsigned call_flags) {
    const InstallOptions &options = install_options;
    char joined_target[SAFE_PATH_MAX];
    char temporary_path[SAFE_PATH_MAX];
    flagged_stat source_status;
    flagged_stat target_status;

    bool null_source = !(call_flags & TO_DIRECTORY) && strcmp(source, "/dev/null") == 0;
    if (!null_source) {
        if (stat_flags(source, &source_status) != 0) err(71, "%s", source);
        if (!S_ISREG(source_status.st.st_mode)) {
            errno = EFTYPE;
            err(71, "%s", source);
        }
    }
    if (call_flags & TO_DIRECTORY) {
        const char *slash = strrchr(source, '/');
        const char *name = slash != nullptr ? slash + 1 : source;
        int length = snprintf(joined_target, sizeof joined_target, "%s/%s", target, name);
        // A cut name would install into some other file.
        if (length < 0 || static_cast<size_t>(length) >= sizeof joined_target)
            errc(71, ENAMETOOLONG, "%s/%s", target, name);
        target = joined_target;
    }

    bool target_exists = stat_flags(target, &target_status) == 0;
    if (target_exists && !S_ISREG(target_status.st.st_mode)) {
        errno = EFTYPE;
        warn("%s", target);
        return;
    }
    // A source already in the target directory would be unlinked before it is
    // copied; any failure after that would leave no copy at all.
    if ((call_flags & TO_DIRECTORY) && target_exists && source_status.st.st_dev == target_status.st.st_dev &&
        source_status.st.st_ino == target_status.st.st_ino)
        errx(64, "%s and %s are the same file", source, target);
    bool use_temporary = options.use_temp_copy && target_exists;

    int source_fd = -1;
    if (!null_source) {
        source_fd = open(source, O_RDONLY | O_CLOEXEC);
        if (source_fd < 0) err(71, "%s", source);
    }

    // An equal target is left alone: its inode, data and times stay as they are.
    bool files_match = false;
    int target_fd = -1;
    if (options.compare && !options.strip && target_exists) {
        target_fd = open(target, O_RDONLY | O_CLOEXEC);
        if (target_fd < 0) err(71, "%s", target);
        if (null_source)
            files_match = target_status.st.st_size == 0;
        else
            files_match = contents_differ(source_fd, source_status.st.st_size, target_fd,
                                          target_status.st.st_size) == 0;
        if (!files_match) {
            close(target_fd);
            target_fd = -1;
        }
    }

    const char *name_written = use_temporary ? temporary_path : target;
    if (!files_match) {
        if (use_temporary) {
            target_fd = open_temporary_target(target, temporary_path);
            if (target_fd < 0) err(71, "%s", temporary_path);
        } else {
            target_fd = open_new_target(target, target_exists, &target_status);
            if (target_fd < 0) err(71, "%s", target);
            if (options.verbose_output) printf("install: %s -> %s\n", source, target);
        }
        if (!null_source) copy_contents(source_fd, source, target_fd, name_written, source_status.st.st_size);
    }

    if (options.strip) {
        run_strip(name_written);
        close(target_fd);
        // The strip program may have replaced the file under the same name.
        target_fd = reopen_installed(name_written);
        if (target_fd < 0) err(71, "stripping %s", target);
    }

    // Only the stripped result can be compared with what is installed.
    if (options.compare && options.strip && target_exists && use_temporary) {
        int temporary_fd = target_fd;
        target_fd = open(target, O_RDONLY | O_CLOEXEC);
        if (target_fd < 0) err(71, "%s", target);
        struct stat temporary_status;
        if (fstat(temporary_fd, &temporary_status) != 0) {
            unlink_keeping_errno(temporary_path);
            err(71, "%s", temporary_path);
        }
        if (contents_differ(temporary_fd, temporary_status.st_size, target_fd, target_status.st.st_size) ==
            0) {
            if (target_status.st.st_nlink != 1) {
                // Other names keep the old file; this one gets an equal copy
                // that looks as old as it.
                set_times(temporary_path, target_status.st.st_atim.tv_sec, target_status.st.st_mtim.tv_sec);
            } else {
                unlink(temporary_path);
                files_match = true;
            }
        }
        close(temporary_fd);
    }

    if (use_temporary && !files_match) {
        if (target_status.st_flags & LOCK_FLAGS) chflags(target, target_status.st_flags & ~LOCK_FLAGS);
        if (options.backup) move_to_backup(target, temporary_path);
        if (options.verbose_output) printf("install: %s -> %s\n", source, target);
        if (rename(temporary_path, target) != 0) {
            unlink_keeping_errno(temporary_path);
            err(71, "rename: %s to %s", temporary_path, target);
        }
        close(target_fd);
        target_fd = reopen_installed(target);
        if (target_fd < 0) err(71, "%s", target);
    }

    if (options.preserve_times && !files_match && !null_source)
        set_times(target, source_status.st.st_atim.tv_sec, source_status.st.st_mtim.tv_sec);

    if (fstat_flags(target_fd, &target_status) != 0) fail_on_installed(files_match, target, nullptr);

    const struct stat &installed = target_status.st;
    bool owner_change = (options.group_gid != GROUP_UNCHANGED && options.group_gid != installed.st_gid) ||
                        (options.owner_uid != OWNER_UNCHANGED && options.owner_uid != installed.st_uid);
    bool mode_change = options.target_mode != (installed.st_mode & 07777);
    if ((owner_change || mode_change) && (target_status.st_flags & LOCK_FLAGS) &&
        fchflags(target_fd, target_status.st_flags & ~LOCK_FLAGS) == 0) {
        // The flags below are compared with what the file has now, so that a
        // kept target whose source is locked too gets its lock back.
        target_status.st_flags &= ~LOCK_FLAGS;
    }
    if (owner_change && fchown(target_fd, options.owner_uid, options.group_gid) != 0)
        fail_on_installed(files_match, target, "chown/chgrp");
    if (mode_change && fchmod(target_fd, options.target_mode) != 0)
        fail_on_installed(files_match, target, "chmod");

    if (null_source) {
        close(target_fd);
        return;
    }

    if (call_flags & EXPLICIT_FLAGS) {
        if (fchflags(target_fd, flags_word) != 0) {
            if (errno != EOPNOTSUPP) fail_on_installed(files_match, target, "chflags");
            warn("%s: chflags", target);
        }
    } else {
        // The no-dump mark belongs to the source's own backups, not to copies.
        unsigned long wanted = source_status.st_flags & ~UF_NODUMP;
        if (wanted != target_status.st_flags) fchflags(target_fd, wanted);
    }
    close(target_fd);
    close(source_fd);
}
