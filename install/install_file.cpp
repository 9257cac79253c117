// Installing one file: the source checked, the target compared, written
// beside or in place of the old one, stripped, and given its attributes.
#include "install_file.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <sysexits.h>
#include <unistd.h>

#include "contents.h"
#include "error_codes.h"
#include "file_flags.h"
#include "install_options.h"
#include "interruption.h"
#include "keep_errno.h"
#include "messages.h"
#include "standard_output.h"
#include "temp_file.h"

namespace {

// Set a file's access and modification times to whole seconds.
void set_times(const char *path, time_t accessed, time_t modified) {
    struct timeval times[2] = {{accessed, 0}, {modified, 0}};
    utimes(path, times);
}

// A step on the installed file (open at fd) failed. A file we wrote is
// removed, but a target kept because it already held the right bytes is the
// user's only copy: it gets back the flags it had (found_flags), should we
// have lifted its locks.
[[noreturn]] void fail_on_installed(bool kept, int fd, unsigned long found_flags, const char *target,
                                    const char *what) {
    if (!kept)
        unlink_keeping_errno(target);
    else if (found_flags & LOCK_FLAGS)
        fchflags_keeping_errno(fd, found_flags);
    if (what == nullptr) err(EX_OSERR, "%s", target);
    err(EX_OSERR, "%s: %s", target, what);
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

// Lock flags on the old target would forbid replacing it. The result is not
// checked: flags that stay set make the unlink or rename that follows fail,
// and that failure is reported.
void clear_lock_flags(const char *target, const FlaggedStat &status) {
    if (status.st_flags & LOCK_FLAGS) chflags(target, status.st_flags & ~LOCK_FLAGS);
}

// Whether a file with this status still needs its owner or group, or its
// mode, changed.
bool owner_change_needed(const struct stat &status) {
    const InstallOptions &options = install_options;
    return (options.group_gid != GROUP_UNCHANGED && options.group_gid != status.st_gid) ||
           (options.owner_uid != OWNER_UNCHANGED && options.owner_uid != status.st_uid);
}

bool mode_change_needed(const struct stat &status) {
    return install_options.target_mode != (status.st_mode & 07777);
}

// fchown and fchmod of the file at fd, each only where status shows it
// needed. Null when both are done, else the step that failed ("chown/chgrp"
// or "chmod", as the report names it), with errno set.
const char *change_owner_and_mode(int fd, const struct stat &status) {
    const InstallOptions &options = install_options;
    if (owner_change_needed(status) && fchown(fd, options.owner_uid, options.group_gid) != 0)
        return "chown/chgrp";
    if (mode_change_needed(status) && fchmod(fd, options.target_mode) != 0) return "chmod";
    return nullptr;
}

// A failure leaves the old target in place after clear_lock_flags lifted its
// locks: it gets them back before the failure is reported. errno is kept.
void put_back_lock_flags(const char *target, const FlaggedStat &status) {
    if (status.st_flags & LOCK_FLAGS) chflags_keeping_errno(target, status.st_flags);
}

// target + the backup suffix into buffer (SAFE_PATH_MAX bytes); false when it
// does not fit. Refused rather than cut short: a cut name could be some other
// file, which the rename would replace.
bool make_backup_path(const char *target, char *buffer) {
    size_t target_length = strlen(target);
    size_t suffix_length = strlen(install_options.backup_suffix);
    if (target_length + suffix_length >= SAFE_PATH_MAX) return false;
    memcpy(buffer, target, target_length);
    memcpy(buffer + target_length, install_options.backup_suffix, suffix_length + 1);
    return true;
}

// Rename target to target + suffix, reporting it with -v. When it fails, the
// old target gets its lock flags back (old_status) and the temporary file (if
// any) is removed before the run ends.
void move_to_backup(const char *target, const char *temporary_path, const FlaggedStat &old_status) {
    char backup_path[SAFE_PATH_MAX];
    if (!make_backup_path(target, backup_path)) {
        put_back_lock_flags(target, old_status);
        if (temporary_path != nullptr) unlink(temporary_path);
        errx(EX_OSERR, "%s: backup filename too long", target);
    }
    if (install_options.verbose_output) print_output("install: %s -> %s\n", target, backup_path);
    if (rename(target, backup_path) != 0) {
        put_back_lock_flags(target, old_status);
        if (temporary_path != nullptr) unlink_keeping_errno(temporary_path);
        err(EX_OSERR, "rename: %s to %s", target, backup_path);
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
    if (directory_length + sizeof TEMPORARY_NAME > SAFE_PATH_MAX) errc(EX_OSERR, ENAMETOOLONG, "%s", target);
    memcpy(buffer, target, directory_length);
    memcpy(buffer + directory_length, TEMPORARY_NAME, sizeof TEMPORARY_NAME);
    return make_temp_file(buffer);
}

// Clear the way for a new target (lock flags, backup or unlink) and create it
// empty with mode 0600. Descriptor or -1 with errno; when the old file could
// not be unlinked, errno tells why.
int open_new_target(const char *target, bool target_exists, const FlaggedStat *target_status) {
    int unlink_error = 0;
    if (target_exists) {
        clear_lock_flags(target, *target_status);
        if (install_options.backup)
            move_to_backup(target, nullptr, *target_status);
        else if (unlink(target) != 0)
            unlink_error = errno;
    }
    // O_NOFOLLOW: a link planted here since the old file went must never be
    // written through.
    int fd = open(target, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && unlink_error != 0) {
        errno = unlink_error;                         // why the old file could not go is the real cause
        put_back_lock_flags(target, *target_status);  // it is still there
    }
    return fd;
}

// Run the strip program on path and wait for it; returns only on success.
void run_strip(const char *path) {
    // The child inherits our stdio buffers; a child that fails to exec flushes
    // them on its way out, so they must be empty before the fork.
    flush_output();
    pid_t child = fork();
    if (child < 0) {
        unlink_keeping_errno(path);
        err(EX_TEMPFAIL, "fork");
    }
    if (child == 0) {
        const char *program = getenv("STRIPBIN");
        if (program == nullptr) program = "strip";
        // A name starting with "-" would be read as an option. The path was
        // opened, so it fits within PATH_MAX.
        char relative[PATH_MAX + 2];
        if (path[0] == '-' &&
            snprintf(relative, sizeof relative, "./%s", path) < static_cast<int>(sizeof relative))
            path = relative;
        execlp(program, program, path, static_cast<char *>(nullptr));
        err(EX_OSERR, "exec(%s)", program);
    }
    child_working_on_file(child);
    int status;
    pid_t waited = waitpid(child, &status, 0);
    child_working_on_file(0);
    if (waited == -1 || status != 0) {
        unlink_keeping_errno(path);
        err(EX_SOFTWARE, "wait");
    }
}

// One file's install as it goes: what the steps learn about the two files and
// the descriptors they hand on to each other.
struct FileInstall {
    const char *source = nullptr;
    const char *target = nullptr;  // inside the target directory with TO_DIRECTORY
    bool to_directory = false;
    bool null_source = false;  // /dev/null as source: an empty target, nothing copied
    FlaggedStat source_status{};
    FlaggedStat target_status{};  // the old target, then the installed file
    bool target_exists = false;
    bool target_is_link = false;    // a symbolic link: never compared with, nor changed through
    bool use_temporary = false;     // written beside the target and renamed over it
    bool files_match = false;       // the target already holds the right bytes and is kept
    unsigned long flags_found = 0;  // the installed (or kept) file's flags before we change them
    int source_fd = -1;
    int target_fd = -1;  // the file written (or kept), then the installed file
    char joined_target[SAFE_PATH_MAX];
    char temporary_path[SAFE_PATH_MAX];
};

// The name the new contents are written under.
const char *name_written(const FileInstall &job) {
    return job.use_temporary ? job.temporary_path : job.target;
}

void check_source(FileInstall *job) {
    if (job->null_source) return;
    if (stat_flags(job->source, &job->source_status) != 0) err(EX_OSERR, "%s", job->source);
    if (!S_ISREG(job->source_status.st.st_mode)) {
        errno = EFTYPE;
        err(EX_OSERR, "%s", job->source);
    }
}

// With TO_DIRECTORY the target is the source's last component inside it.
void join_target_name(FileInstall *job) {
    const char *slash = strrchr(job->source, '/');
    const char *name = slash != nullptr ? slash + 1 : job->source;
    int length = snprintf(job->joined_target, sizeof job->joined_target, "%s/%s", job->target, name);
    // Refused with ENAMETOOLONG rather than cut short: a cut name would
    // install into some other file.
    if (length < 0 || static_cast<size_t>(length) >= sizeof job->joined_target)
        errc(EX_OSERR, ENAMETOOLONG, "%s/%s", job->target, name);
    job->target = job->joined_target;
}

// False, after a warning, when an existing target is not a regular file.
bool check_target(FileInstall *job) {
    // A symbolic link at the target is replaced like a target that differs;
    // every other check sees what it names, as before.
    job->target_exists = lstat_flags(job->target, &job->target_status) == 0;
    job->target_is_link = job->target_exists && S_ISLNK(job->target_status.st.st_mode);
    if (job->target_is_link) job->target_exists = stat_flags(job->target, &job->target_status) == 0;
    // Only this file is skipped, with a warning: the other sources of the
    // same run still go into place.
    if (job->target_exists && !S_ISREG(job->target_status.st.st_mode)) {
        errno = EFTYPE;
        warn("%s", job->target);
        return false;
    }
    // A source already in the target directory is refused as the same file:
    // it would be unlinked before it is copied, and any failure after that
    // would leave no copy at all.
    if (job->to_directory && job->target_exists &&
        job->source_status.st.st_dev == job->target_status.st.st_dev &&
        job->source_status.st.st_ino == job->target_status.st.st_ino)
        errx(EX_USAGE, "%s and %s are the same file", job->source, job->target);
    job->use_temporary = install_options.use_temp_copy && job->target_exists;
    return true;
}

// The old target's backup name must not be the source: moving the target
// there would destroy the only copy before the new one is complete (a failing
// strip, a full disk). Refused before anything is changed.
void refuse_backup_onto_source(const FileInstall &job) {
    char backup_path[SAFE_PATH_MAX];
    struct stat backup_status;
    if (make_backup_path(job.target, backup_path) && stat(backup_path, &backup_status) == 0 &&
        backup_status.st_dev == job.source_status.st.st_dev &&
        backup_status.st_ino == job.source_status.st.st_ino)
        errx(EX_USAGE, "%s and %s are the same file", job.source, backup_path);
}

void open_source(FileInstall *job) {
    if (job->null_source) return;
    job->source_fd = open(job->source, O_RDONLY | O_CLOEXEC);
    if (job->source_fd < 0) err(EX_OSERR, "%s", job->source);
}

// An equal target is left alone: its inode, data and times stay as they are.
void compare_before_writing(FileInstall *job) {
    // O_NOFOLLOW: a link planted since the check is not looked through either.
    job->target_fd = open(job->target, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (job->target_fd < 0) err(EX_OSERR, "%s", job->target);
    if (job->null_source)
        job->files_match = job->target_status.st.st_size == 0;
    else
        job->files_match = contents_differ(job->source_fd, job->source_status.st.st_size, job->target_fd,
                                           job->target_status.st.st_size) == 0;
    if (!job->files_match) {
        close(job->target_fd);
        job->target_fd = -1;
    }
}

// SIGINT, SIGTERM and SIGHUP remove the file from its creation on, so that
// an interrupted run never leaves a part of it behind.
void write_new_file(FileInstall *job) {
    creating_file();
    if (job->use_temporary) {
        job->target_fd = open_temporary_target(job->target, job->temporary_path);
        file_created(job->target_fd >= 0 ? job->temporary_path : nullptr);
        if (job->target_fd < 0) err(EX_OSERR, "%s", job->temporary_path);
    } else {
        job->target_fd = open_new_target(job->target, job->target_exists, &job->target_status);
        file_created(job->target_fd >= 0 ? job->target : nullptr);
        if (job->target_fd < 0) err(EX_OSERR, "%s", job->target);
        if (install_options.verbose_output) print_output("install: %s -> %s\n", job->source, job->target);
    }
    if (!job->null_source)
        copy_to_new_file(job->source_fd, job->source, job->target_fd, name_written(*job),
                         job->source_status.st);
}

void strip_written_file(FileInstall *job) {
    run_strip(name_written(*job));
    close(job->target_fd);
    // The strip program may have replaced the file under the same name.
    job->target_fd = reopen_installed(name_written(*job));
    if (job->target_fd < 0) err(EX_OSERR, "stripping %s", job->target);
}

// Only the stripped result can be compared with what is installed.
void compare_after_strip(FileInstall *job) {
    int temporary_fd = job->target_fd;
    job->target_fd = open(job->target, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (job->target_fd < 0) err(EX_OSERR, "%s", job->target);
    struct stat temporary_status;
    if (fstat(temporary_fd, &temporary_status) != 0) {
        unlink_keeping_errno(job->temporary_path);
        err(EX_OSERR, "%s", job->temporary_path);
    }
    const struct stat &old = job->target_status.st;
    if (contents_differ(temporary_fd, temporary_status.st_size, job->target_fd, old.st_size) == 0) {
        if (old.st_nlink != 1) {
            // Other names keep the old file; this one gets an equal copy
            // that looks as old as it.
            set_times(job->temporary_path, old.st_atim.tv_sec, old.st_mtim.tv_sec);
        } else {
            unlink(job->temporary_path);
            forget_file();
            job->files_match = true;
        }
    }
    if (job->files_match) {
        close(temporary_fd);
    } else {
        // The temporary takes the target's place: it is the one to finish.
        close(job->target_fd);
        job->target_fd = temporary_fd;
    }
}

// With -S the temporary gets its owner, group and mode before it takes the
// target's place, and is no longer open for writing by then ("Text file busy"
// for a program): the target is at every moment the old file or the finished
// new one. A failure leaves the old target as it was.
void finish_temporary(FileInstall *job) {
    struct stat status;
    if (fstat(job->target_fd, &status) != 0) {
        unlink_keeping_errno(job->temporary_path);
        err(EX_OSERR, "%s", job->temporary_path);
    }
    if (const char *failed = change_owner_and_mode(job->target_fd, status)) {
        unlink_keeping_errno(job->temporary_path);
        err(EX_OSERR, "%s: %s", job->target, failed);
    }
    close(job->target_fd);
    job->target_fd = -1;
}

// Rename the temporary file over the target, keeping the old one with -b.
void move_into_place(FileInstall *job) {
    const InstallOptions &options = install_options;
    finish_temporary(job);
    hold_interruptions();
    clear_lock_flags(job->target, job->target_status);
    if (options.backup) move_to_backup(job->target, job->temporary_path, job->target_status);
    if (options.verbose_output) print_output("install: %s -> %s\n", job->source, job->target);
    if (rename(job->temporary_path, job->target) != 0) {
        unlink_keeping_errno(job->temporary_path);
        if (!options.backup) put_back_lock_flags(job->target, job->target_status);
        err(EX_OSERR, "rename: %s to %s", job->temporary_path, job->target);
    }
    // In place and complete but for flags and times: the signal held since
    // the lock flags were lifted ends the run once those are set too.
    forget_file();
    job->target_fd = reopen_installed(job->target);
    if (job->target_fd < 0) err(EX_OSERR, "%s", job->target);
}

// -p: the new file takes the source's access and modification times.
void keep_source_times(const FileInstall &job) {
    const struct stat &source = job.source_status.st;
    set_times(job.target, source.st_atim.tv_sec, source.st_mtim.tv_sec);
}

void set_owner_and_mode(FileInstall *job) {
    if (fstat_flags(job->target_fd, &job->target_status) != 0)
        fail_on_installed(job->files_match, job->target_fd, 0, job->target, nullptr);

    job->flags_found = job->target_status.st_flags;
    const struct stat &installed = job->target_status.st;
    bool change_needed = owner_change_needed(installed) || mode_change_needed(installed);
    unsigned long &flags_now = job->target_status.st_flags;
    if (change_needed && (flags_now & LOCK_FLAGS) && fchflags(job->target_fd, flags_now & ~LOCK_FLAGS) == 0) {
        // The flags below are compared with what the file has now, so that a
        // kept target whose source is locked too gets its lock back.
        flags_now &= ~LOCK_FLAGS;
    }
    if (const char *failed = change_owner_and_mode(job->target_fd, installed))
        fail_on_installed(job->files_match, job->target_fd, job->flags_found, job->target, failed);
}

// Exactly the -f flags when given, else the source's own.
void set_file_flags(FileInstall *job, unsigned long flags_word, unsigned call_flags) {
    if (call_flags & EXPLICIT_FLAGS) {
        // A file system that keeps no flags earns a warning only: the file is
        // in place with everything else it asked for.
        if (fchflags(job->target_fd, flags_word) != 0) {
            if (errno != EOPNOTSUPP)
                fail_on_installed(job->files_match, job->target_fd, job->flags_found, job->target, "chflags");
            warn("%s: chflags", job->target);
        }
    } else {
        // The no-dump mark belongs to the source's own backups, not to copies.
        unsigned long wanted = job->source_status.st_flags & ~UF_NODUMP;
        if (wanted != job->target_status.st_flags) fchflags(job->target_fd, wanted);
    }
}

}  // namespace

void install_file(const char *source, const char *target, unsigned long flags_word, unsigned call_flags) {
    const InstallOptions &options = install_options;
    FileInstall job;
    job.source = source;
    job.target = target;
    job.to_directory = (call_flags & TO_DIRECTORY) != 0;
    // /dev/null as the one source of a two-operand run makes an empty target;
    // it is the only source that need not be a regular file.
    job.null_source = !job.to_directory && strcmp(source, "/dev/null") == 0;

    check_source(&job);
    if (job.to_directory) join_target_name(&job);
    if (!check_target(&job)) return;
    if (options.backup && job.target_exists && !job.null_source) refuse_backup_onto_source(job);
    // From here on a SIGPIPE (a verbose line into a closed pipe) waits until
    // the file is complete.
    start_file();
    open_source(&job);
    bool comparable = job.target_exists && !job.target_is_link;
    if (options.compare && !options.strip && comparable) compare_before_writing(&job);
    if (!job.files_match) write_new_file(&job);
    if (options.strip) strip_written_file(&job);
    if (options.compare && options.strip && comparable && job.use_temporary) compare_after_strip(&job);
    if (job.use_temporary && !job.files_match) move_into_place(&job);
    if (options.preserve_times && !job.files_match && !job.null_source) keep_source_times(job);
    set_owner_and_mode(&job);
    if (!job.null_source) set_file_flags(&job, flags_word, call_flags);
    finish_file();
    close(job.target_fd);
    if (job.source_fd >= 0) close(job.source_fd);
}
