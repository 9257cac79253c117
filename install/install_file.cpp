// Installing one file: the source checked, the target compared, written
// beside or in place of the old one, stripped, and given its attributes.
//
// The target's directory is named once and opened; every later step works
// relative to that descriptor, and owner, group, mode, flags and times are
// set only through the descriptor of the file we created (or kept). A name
// that something else may have changed meanwhile (the strip program's result,
// the target after the rename) is opened without following links and checked
// before anything more is done to it.
//
// Once the new file has taken the target's name, nothing removes that name:
// every step that can fail is done before, and what can only come after (lock
// flags, which forbid the rename) reports a failure with the whole new file
// left in place.
#include "install_file.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <sysexits.h>
#include <unistd.h>

#include "contents.h"
#include "durable_batch.h"
#include "error_codes.h"
#include "file_flags.h"
#include "install_options.h"
#include "interruption.h"
#include "keep_errno.h"
#include "messages.h"
#include "printable_name.h"
#include "standard_output.h"
#include "strip_program.h"
#include "temp_file.h"

namespace {

// How often a name that keeps coming back between our unlink and our
// exclusive create is removed again before the run gives up.
constexpr int CREATE_ATTEMPTS = 4;

// How often the old target is linked again for its backup when another
// install replaced it between the lookup of its name and the link.
constexpr int LINK_ATTEMPTS = 8;

constexpr char TEMPORARY_NAME[] = "INS@XXXX";

// One file's install as it goes: what the steps learn about the two files and
// the descriptors they hand on to each other. Paths (target, temporary_path,
// backup_path) are for messages and the strip program; the *_name members are
// the same names relative to directory_fd, for the work.
struct FileInstall {
    const char *source = nullptr;
    const char *target = nullptr;  // inside the target directory with TO_DIRECTORY
    bool to_directory = false;
    bool null_source = false;  // /dev/null as source: an empty target, nothing copied
    int directory_fd = AT_FDCWD;
    bool directory_opened = false;  // opened here, closed at the end
    const char *target_name = nullptr;
    size_t directory_length = 0;  // of the directory part of target, its "/" included
    FlaggedStat source_status{};
    FlaggedStat target_status{};  // the old target, then the installed file
    bool target_exists = false;
    bool target_is_link = false;    // a symbolic link: replaced, never followed
    bool use_temporary = false;     // written beside the target and renamed over it
    bool files_match = false;       // the target already holds the right bytes and is kept
    bool data_in_memory = false;    // written through the page cache, not yet known to be on the disk
    bool created = false;           // the target was created afresh by this call (not an old file reopened)
    unsigned long flags_found = 0;  // the installed (or kept) file's flags before we change them
    bool explicit_flags = false;    // -f: exactly flags_word; an empty target from /dev/null gets none
    unsigned long flags_word = 0;
    int source_fd = -1;
    int target_fd = -1;  // the file written (or kept), then the installed file
    char joined_target[SAFE_PATH_MAX];
    char temporary_path[SAFE_PATH_MAX];
    const char *temporary_name = nullptr;
    bool written = false;   // write_new_file made a file (the target itself or a temporary)
    int waiting_slot = -1;  // -S: its place among the installs waiting for their rename
};

// The name the new contents are written under, as a path and relative to the
// directory.
const char *path_written(const FileInstall &job) {
    return job.use_temporary ? job.temporary_path : job.target;
}

const char *name_written(const FileInstall &job) {
    return job.use_temporary ? job.temporary_name : job.target_name;
}

bool same_file(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A step on the installed file (open at fd) failed. A file we wrote is
// removed on the way out, but a target kept because it already held the
// right bytes is the user's only copy: it gets back the flags it had
// (found_flags), should we have lifted its locks.
[[noreturn]] void fail_on_installed(bool kept, int fd, unsigned long found_flags, const char *target,
                                    const char *what) {
    if (kept && (found_flags & LOCK_FLAGS)) fchflags_keeping_errno(fd, found_flags);
    if (what == nullptr) err(EX_OSERR, "%s", printable_name(target));
    err(EX_OSERR, "%s: %s", printable_name(target), what);
}

// Lock flags on the old target would forbid replacing it. The result is not
// checked: flags that stay set make the unlink or rename that follows fail,
// and that failure is reported.
void clear_lock_flags(const FileInstall &job) {
    const FlaggedStat &status = job.target_status;
    if (status.st_flags & LOCK_FLAGS)
        chflags_at(job.directory_fd, job.target_name, status.st_flags & ~LOCK_FLAGS);
}

// A failure leaves the old file (now at name) in place after clear_lock_flags
// lifted its locks: it gets them back before the failure is reported. errno
// is kept.
void put_back_lock_flags(const FileInstall &job, const char *name) {
    const FlaggedStat &status = job.target_status;
    if (status.st_flags & LOCK_FLAGS) chflags_at_keeping_errno(job.directory_fd, name, status.st_flags);
}

// Our effective user id, the same for the whole run: asked once, and only by
// a run that needs it.
uid_t our_uid() {
    static bool asked = false;
    static uid_t uid = 0;
    if (!asked) {
        uid = geteuid();
        asked = true;
    }
    return uid;
}

// The owner a file we create gets, and so the one a kept target must have.
uid_t final_owner() {
    uid_t owner = install_options.owner_uid;
    return owner != OWNER_UNCHANGED ? owner : our_uid();
}

// Whether a file with this status still needs its owner or group changed.
bool owner_change_needed(const struct stat &status) {
    const InstallOptions &options = install_options;
    return (options.group_gid != GROUP_UNCHANGED && options.group_gid != status.st_gid) ||
           (options.owner_uid != OWNER_UNCHANGED && options.owner_uid != status.st_uid);
}

bool mode_change_needed(const struct stat &status) {
    return install_options.target_mode != (status.st_mode & 07777);
}

// A target whose data may be kept: a regular file that already has its final
// owner and group. Another account's file is never adopted: it may still hold
// it open, or mapped for writing.
bool may_keep(const FlaggedStat &status) {
    const struct stat &st = status.st;
    return S_ISREG(st.st_mode) && st.st_uid == final_owner() && !owner_change_needed(st);
}

// fchown and fchmod of the file at fd, as status shows them needed. The mode
// comes after the owner and is set again whenever the owner changed: the
// kernel clears the set-id bits on fchown. Null when both are done, else the
// step that failed ("chown/chgrp" or "chmod", as the report names it), with
// errno set.
const char *change_owner_and_mode(int fd, const struct stat &status) {
    const InstallOptions &options = install_options;
    bool owner_changed = owner_change_needed(status);
    if (owner_changed && fchown(fd, options.owner_uid, options.group_gid) != 0) return "chown/chgrp";
    if ((owner_changed || mode_change_needed(status)) && fchmod(fd, options.target_mode) != 0) return "chmod";
    return nullptr;
}

// Access and modification times in whole seconds, through fd.
void set_times(int fd, time_t accessed, time_t modified) {
    struct timespec times[2] = {{accessed, 0}, {modified, 0}};
    futimens(fd, times);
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

// The backup path of the target into buffer, reported with -v; the run ends
// when it is too long. Returns the backup's name relative to the directory.
const char *backup_name(const FileInstall &job, char *buffer) {
    if (!make_backup_path(job.target, buffer)) {
        put_back_lock_flags(job, job.target_name);
        errx(EX_OSERR, "%s: backup filename too long", printable_name(job.target));
    }
    if (install_options.verbose_output)
        print_output("install: %s -> %s\n", printable_name(job.target), printable_name(buffer));
    return buffer + job.directory_length;
}

[[noreturn]] void fail_backup(const FileInstall &job, const char *backup_path) {
    put_back_lock_flags(job, job.target_name);
    err(EX_OSERR, "rename: %s to %s", printable_name(job.target), printable_name(backup_path));
}

// Rename the old target to its backup name: the name is empty until the new
// file is there.
void move_to_backup(const FileInstall &job) {
    char backup_path[SAFE_PATH_MAX];
    const char *backup = backup_name(job, backup_path);
    if (renameat(job.directory_fd, job.target_name, job.directory_fd, backup) != 0)
        fail_backup(job, backup_path);
}

// Whether a link failed because the file system cannot make one (or not one
// more to this file): only then does a rename make the backup.
bool cannot_link(int error) {
    return error == EPERM || error == EOPNOTSUPP || error == EMLINK || error == EXDEV;
}

// A second link of the old target under a temporary name in link_name
// (sizeof TEMPORARY_NAME bytes). ENOENT means that another install replaced
// the target between the lookup of its name and the link: what stands there
// now is linked instead. True, or false with errno.
bool link_old_target(const FileInstall &job, char *link_name) {
    for (int attempt = 0; attempt < LINK_ATTEMPTS; ++attempt) {
        memcpy(link_name, TEMPORARY_NAME, sizeof TEMPORARY_NAME);
        if (make_temp_link_at(job.directory_fd, job.target_name, link_name) == 0) return true;
        if (errno != ENOENT) return false;
    }
    return false;
}

// A backup name that was a link of the same file at the moment of the rename
// (a second run's backup, an administrator's ln) makes the rename onto it do
// nothing: the temporary link, still the file linked, is there yet, and goes.
// What the backup name holds by now tells nothing: another run may have
// renamed over it since.
void remove_link_left(const FileInstall &job, const char *link_name, const struct stat &linked) {
    struct stat left;
    if (fstatat(job.directory_fd, link_name, &left, AT_SYMLINK_NOFOLLOW) == 0 && same_file(left, linked))
        unlinkat(job.directory_fd, link_name, 0);
}

// Make the backup a second link of the old target, which stays in place until
// the new file is renamed over it: the name always holds a whole file. The
// link is made under a temporary name and renamed over the backup name, so
// that an older backup is replaced at once too. Where the file system cannot
// link, the old target is renamed to the backup name instead.
void link_to_backup(const FileInstall &job) {
    char backup_path[SAFE_PATH_MAX];
    const char *backup = backup_name(job, backup_path);
    char link_name[sizeof TEMPORARY_NAME];
    if (!link_old_target(job, link_name)) {
        if (!cannot_link(errno) || renameat(job.directory_fd, job.target_name, job.directory_fd, backup) != 0)
            fail_backup(job, backup_path);
        return;
    }
    struct stat linked;
    bool described = fstatat(job.directory_fd, link_name, &linked, AT_SYMLINK_NOFOLLOW) == 0;
    if (renameat(job.directory_fd, link_name, job.directory_fd, backup) != 0) {
        // Only a second name of the old target: it must not stay behind.
        unlink_at_keeping_errno(job.directory_fd, link_name);
        fail_backup(job, backup_path);
    }
    if (described) remove_link_left(job, link_name, linked);
}

// Create the temporary file "INS@XXXX" in the target's directory. Descriptor
// or -1 with errno.
int open_temporary_target(FileInstall *job) {
    // The temporary lies in the target's own directory, so the final rename
    // never crosses a file system. A directory part too long for the buffer
    // is refused before anything is written.
    if (job->directory_length + sizeof TEMPORARY_NAME > SAFE_PATH_MAX)
        errc(EX_OSERR, ENAMETOOLONG, "%s", printable_name(job->target));
    memcpy(job->temporary_path, job->target, job->directory_length);
    char *name = job->temporary_path + job->directory_length;
    memcpy(name, TEMPORARY_NAME, sizeof TEMPORARY_NAME);
    job->temporary_name = name;
    return make_temp_file_at(job->directory_fd, name);
}

// The old target could not be unlinked (unlink_error): rewrite it where it
// lies, provided the name still holds the very file we looked at. Descriptor
// or -1 with errno = unlink_error.
int reopen_old_target(const FileInstall &job, int unlink_error) {
    int fd =
        openat(job.directory_fd, job.target_name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat found;
    if (fd >= 0 && fstat(fd, &found) == 0 && S_ISREG(found.st_mode) &&
        same_file(found, job.target_status.st) && ftruncate(fd, 0) == 0)
        return fd;
    if (fd >= 0) close(fd);
    errno = unlink_error;
    return -1;
}

// Clear the way for a new target (lock flags, backup or unlink) and create it
// empty with mode 0600. The file is always one we create: a name that comes
// back meanwhile is removed again, a few times. Descriptor or -1 with errno;
// when the old file could not be unlinked, errno tells why.
int open_new_target(FileInstall &job) {
    int unlink_error = 0;
    if (job.target_exists) {
        clear_lock_flags(job);
        if (install_options.backup)
            move_to_backup(job);
        else if (unlinkat(job.directory_fd, job.target_name, 0) != 0)
            unlink_error = errno;
    }
    for (int attempt = 0; attempt < CREATE_ATTEMPTS; ++attempt) {
        int fd = openat(job.directory_fd, job.target_name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        0600);
        job.created = fd >= 0;
        if (fd >= 0 || errno != EEXIST) return fd;
        if (unlink_error != 0) {
            fd = reopen_old_target(job, unlink_error);
            if (fd < 0) put_back_lock_flags(job, job.target_name);  // it is still there
            return fd;
        }
        unlinkat(job.directory_fd, job.target_name, 0);
    }
    errno = EEXIST;
    return -1;
}

// Open the source and describe it: one lookup of its name. Non-blocking, so
// that a fifo named by mistake is refused rather than waited on.
void check_source(FileInstall *job) {
    if (job->null_source) return;
    job->source_fd = open(job->source, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (job->source_fd < 0 || fstat_flags(job->source_fd, &job->source_status) != 0)
        err(EX_OSERR, "%s", printable_name(job->source));
    if (!S_ISREG(job->source_status.st.st_mode)) {
        errno = EFTYPE;
        err(EX_OSERR, "%s", printable_name(job->source));
    }
}

// With TO_DIRECTORY the target is the source's last component inside the
// directory open at directory_fd.
void join_target_name(FileInstall *job) {
    const char *slash = strrchr(job->source, '/');
    const char *name = slash != nullptr ? slash + 1 : job->source;
    int length = snprintf(job->joined_target, sizeof job->joined_target, "%s/%s", job->target, name);
    // Refused with ENAMETOOLONG rather than cut short: a cut name would
    // install into some other file.
    if (length < 0 || static_cast<size_t>(length) >= sizeof job->joined_target)
        errc(EX_OSERR, ENAMETOOLONG, "%s/%s", printable_name(job->target), printable_name(name));
    job->directory_length = strlen(job->target) + 1;
    job->target_name = job->joined_target + job->directory_length;
    job->target = job->joined_target;
}

// A single target: open the directory it lies in (links on the way followed,
// as given), once; the target is its last component there.
void open_target_directory(FileInstall *job) {
    // A path the system could not look up whole is refused as it would be,
    // though its directory could be opened.
    if (strlen(job->target) >= PATH_MAX) errc(EX_OSERR, ENAMETOOLONG, "%s", printable_name(job->target));
    const char *slash = strrchr(job->target, '/');
    if (slash == nullptr) {
        job->target_name = job->target;
        return;
    }
    job->directory_length = static_cast<size_t>(slash - job->target) + 1;
    job->target_name = slash + 1;
    // The user's own path, not one we build: as long as the system allows.
    char directory[PATH_MAX];
    // "/name" lies in "/"; otherwise the part before the last slash.
    size_t length = slash == job->target ? 1 : job->directory_length - 1;
    if (length >= sizeof directory) errc(EX_OSERR, ENAMETOOLONG, "%s", printable_name(job->target));
    memcpy(directory, job->target, length);
    directory[length] = '\0';
    job->directory_fd = open(directory, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (job->directory_fd < 0) err(EX_OSERR, "%s", printable_name(job->target));
    job->directory_opened = true;
}

bool in_append_only_directory(const FileInstall &job, const TargetOperand &operand);
void install_waiting();

// The rules for the target, in one place. False, after a warning, when an
// existing target inside a target directory is not a regular file; the same
// target named by the user ends the run.
bool check_target(FileInstall *job, const TargetOperand &operand) {
    if (!job->to_directory && operand.looked_at) {
        job->target_exists = operand.exists;
        job->target_status = operand.status;
    } else {
        job->target_exists = lstat_flags_at(job->directory_fd, job->target_name, &job->target_status) == 0;
    }
    // A symbolic link at the target is replaced by the new file; what it
    // names is never looked at.
    job->target_is_link = job->target_exists && S_ISLNK(job->target_status.st.st_mode);
    if (job->target_exists && !job->target_is_link && !S_ISREG(job->target_status.st.st_mode)) {
        errno = EFTYPE;
        if (!job->to_directory) err(EX_OSERR, "%s", printable_name(job->target));
        // Only this file is skipped: the other sources go into place. The
        // warning keeps its place after the lines of the files before it.
        install_waiting();
        warn("%s", printable_name(job->target));
        return false;
    }
    // A source that is the target would be unlinked before it is copied, and
    // any failure after that would leave no copy at all.
    if (job->target_exists && !job->null_source && same_file(job->source_status.st, job->target_status.st))
        errx(EX_USAGE, "%s and %s are the same file", printable_name(job->source),
             printable_name(job->target));
    // -S: a new target too, so that a power cut leaves it absent or whole;
    // but where no name can be renamed over, it is written at its name.
    job->use_temporary =
        install_options.use_temp_copy && (job->target_exists || !in_append_only_directory(*job, operand));
    // With -C another account's file is not kept but replaced; through a
    // temporary, so that a failure (an owner we may not give) leaves it as
    // it was, as a kept file would have stayed.
    if (install_options.compare && job->target_exists && !job->target_is_link &&
        !may_keep(job->target_status))
        job->use_temporary = true;
    return true;
}

// The old target's backup name must not be the source: moving the target
// there would destroy the only copy before the new one is complete (a failing
// strip, a full disk). Refused before anything is changed.
void refuse_backup_onto_source(const FileInstall &job) {
    char backup_path[SAFE_PATH_MAX];
    struct stat backup_status;
    if (make_backup_path(job.target, backup_path) &&
        fstatat(job.directory_fd, backup_path + job.directory_length, &backup_status, AT_SYMLINK_NOFOLLOW) ==
            0 &&
        same_file(backup_status, job.source_status.st))
        errx(EX_USAGE, "%s and %s are the same file", printable_name(job.source),
             printable_name(backup_path));
}

// Open the target read-only to compare it or keep it: -1 unless it is still
// the regular file looked at before and may be kept. An open that fails ends
// the run.
int open_target_to_keep(const FileInstall &job) {
    int fd =
        openat(job.directory_fd, job.target_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) err(EX_OSERR, "%s", printable_name(job.target));
    FlaggedStat found;
    if (fstat_flags(fd, &found) != 0 || !same_file(found.st, job.target_status.st) || !may_keep(found)) {
        close(fd);
        return -1;
    }
    return fd;
}

// An equal target is left alone: its inode, data and times stay as they are.
void compare_before_writing(FileInstall *job) {
    job->target_fd = open_target_to_keep(*job);
    if (job->target_fd < 0) return;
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

// The new file is registered when it is created: an interrupting signal, or
// any fatal error from here on, removes it.
void write_new_file(FileInstall *job) {
    creating_file();
    if (job->use_temporary) {
        job->target_fd = open_temporary_target(job);
        file_created(job->directory_fd, job->target_fd >= 0 ? job->temporary_name : nullptr);
        if (job->target_fd < 0) err(EX_OSERR, "%s", printable_name(job->temporary_path));
    } else {
        job->target_fd = open_new_target(*job);
        file_created(job->directory_fd, job->target_fd >= 0 ? job->target_name : nullptr);
        if (job->target_fd < 0) err(EX_OSERR, "%s", printable_name(job->target));
        if (install_options.verbose_output)
            print_output("install: %s -> %s\n", printable_name(job->source), printable_name(job->target));
    }
    job->written = true;
    if (!job->null_source)
        job->data_in_memory = !copy_to_new_file(job->source_fd, job->source, job->target_fd,
                                                path_written(*job), job->source_status.st);
}

// The strip program works by name and may have replaced the file. What the
// name holds now is opened without following a link and without waiting on
// a fifo, and taken only when it is a regular file of ours with a single
// link; anything else ends the run, and the name is removed on the way out.
void strip_written_file(FileInstall *job) {
    run_strip_program(path_written(*job));
    job->data_in_memory = true;
    close(job->target_fd);
    job->target_fd = openat(job->directory_fd, name_written(*job),
                            O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (job->target_fd < 0) {
        // A symbolic link (ELOOP) or a socket (ENXIO) at the name.
        if (errno == ELOOP || errno == ENXIO) errno = EFTYPE;
        err(EX_OSERR, "stripping %s", printable_name(job->target));
    }
    struct stat status;
    if (fstat(job->target_fd, &status) != 0) err(EX_OSERR, "stripping %s", printable_name(job->target));
    if (!S_ISREG(status.st_mode)) {
        errno = EFTYPE;
        err(EX_OSERR, "stripping %s", printable_name(job->target));
    }
    if (status.st_uid != our_uid() || status.st_nlink != 1)
        errx(EX_OSERR, "stripping %s: not the file written", printable_name(job->target));
}

// Only the stripped result can be compared with what is installed.
void compare_after_strip(FileInstall *job) {
    int temporary_fd = job->target_fd;
    job->target_fd = open_target_to_keep(*job);
    struct stat temporary_status;
    if (fstat(temporary_fd, &temporary_status) != 0) err(EX_OSERR, "%s", printable_name(job->temporary_path));
    const struct stat &old = job->target_status.st;
    if (job->target_fd >= 0 &&
        contents_differ(temporary_fd, temporary_status.st_size, job->target_fd, old.st_size) == 0) {
        if (old.st_nlink != 1) {
            // Other names keep the old file; this one gets an equal copy
            // that looks as old as it.
            set_times(temporary_fd, old.st_atim.tv_sec, old.st_mtim.tv_sec);
        } else {
            unlinkat(job->directory_fd, job->temporary_name, 0);
            forget_file();
            job->files_match = true;
        }
    }
    if (job->files_match) {
        close(temporary_fd);
    } else {
        // The temporary takes the target's place: it is the one to finish.
        if (job->target_fd >= 0) close(job->target_fd);
        job->target_fd = temporary_fd;
    }
}

// -p: the new file takes the source's access and modification times.
void keep_source_times(const FileInstall &job) {
    const struct stat &source = job.source_status.st;
    set_times(job.target_fd, source.st_atim.tv_sec, source.st_mtim.tv_sec);
}

bool keeps_source_times(const FileInstall &job) {
    return install_options.preserve_times && !job.files_match && !job.null_source;
}

// With -S the temporary gets its times, owner, group and mode before it takes
// the target's place, and is no longer open for writing by then ("Text file
// busy" for a program): the target is at every moment the old file or the
// finished new one. What stays open for the flags is a read-only descriptor
// of the same file. A failure leaves the old target as it was.
void finish_temporary(FileInstall *job) {
    struct stat status;
    if (fstat(job->target_fd, &status) != 0) err(EX_OSERR, "%s", printable_name(job->temporary_path));
    // A file creation mask without owner read leaves us a file we cannot
    // open for reading; it gets its final mode below.
    if ((status.st_mode & S_IRUSR) == 0 && fchmod(job->target_fd, (status.st_mode & 07777) | S_IRUSR) == 0)
        status.st_mode |= S_IRUSR;
    int readable =
        openat(job->directory_fd, job->temporary_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (readable < 0) err(EX_OSERR, "%s", printable_name(job->temporary_path));
    struct stat found;
    if (fstat(readable, &found) != 0 || !same_file(found, status))
        errx(EX_OSERR, "%s: replaced during the install", printable_name(job->target));
    if (keeps_source_times(*job)) keep_source_times(*job);
    if (const char *failed = change_owner_and_mode(job->target_fd, status))
        err(EX_OSERR, "%s: %s", printable_name(job->target), failed);
    close(job->target_fd);
    job->target_fd = readable;
}

// After the rename the target is our file, or one that another install of
// the same target renamed over it since (make -j installs one file from two
// rules): a regular file with the owner ours has. Anything else was put there
// by someone else: it is left untouched and the run fails. Whatever the name
// holds, only our own file is ever given attributes, through our descriptor.
void check_installed_is_ours(const FileInstall &job) {
    struct stat ours, found;
    if (fstat(job.target_fd, &ours) != 0) err(EX_OSERR, "%s", printable_name(job.target));
    if (fstatat(job.directory_fd, job.target_name, &found, AT_SYMLINK_NOFOLLOW) != 0 ||
        (!same_file(found, ours) && !(S_ISREG(found.st_mode) && found.st_uid == ours.st_uid)))
        errx(EX_OSERR, "%s: replaced during the install", printable_name(job.target));
}

// The new file's data go to the disk before any name moves. A journal keeps
// the order of its own changes, but data written through the page cache reach
// the disk later: it may commit the rename (or the backup's) first, and a
// power cut then leaves an empty or short file where the old one was. A clone
// shares blocks the kernel wrote out before cloning, and an empty file has no
// data, so neither waits: its inode and names follow in the journal's order.
// A failure ends the run, the temporary removed on the way out.
void put_data_on_disk(const FileInstall &job) {
    if (!job.data_in_memory) return;
    struct stat status;
    if (fstat(job.target_fd, &status) == 0 && status.st_size == 0) return;
    // EINVAL: a file system that cannot sync has no such order to give.
    if (fdatasync(job.target_fd) != 0 && errno != EINVAL)
        err(EX_OSERR, "fdatasync: %s", printable_name(job.temporary_path));
}

// -f flags are set once the new file has the target's name, since lock flags
// forbid the rename; a refusal then could no longer leave the old target as
// it was. So they are tried on the temporary first, and any lock lifted again
// at once (interruptions are held: a locked temporary could not be removed).
// A file system without flags only earns the warning later.
void try_flags_on_temporary(const FileInstall &job) {
    if (!job.explicit_flags) return;
    if (fchflags(job.target_fd, job.flags_word) != 0 && errno != EOPNOTSUPP)
        err(EX_OSERR, "%s: chflags", printable_name(job.target));
    if ((job.flags_word & LOCK_FLAGS) && fchflags(job.target_fd, job.flags_word & ~LOCK_FLAGS) != 0 &&
        errno != EOPNOTSUPP)
        err(EX_OSERR, "%s: chflags", printable_name(job.temporary_path));
}

// Rename the temporary file over the target, keeping the old one with -b.
void move_into_place(FileInstall *job) {
    const InstallOptions &options = install_options;
    if (job->waiting_slot < 0) {
        put_data_on_disk(*job);
        finish_temporary(job);
    }
    hold_interruptions();
    try_flags_on_temporary(*job);
    clear_lock_flags(*job);
    // A target that was not there has nothing to keep.
    if (options.backup && job->target_exists) link_to_backup(*job);
    if (options.verbose_output)
        print_output("install: %s -> %s\n", printable_name(job->source), printable_name(job->target));
    if (renameat(job->directory_fd, job->temporary_name, job->directory_fd, job->target_name) != 0) {
        // Whatever the backup step did, the old file is still at the target
        // or at the backup name; where it still is the target, it gets its
        // locks back.
        int saved = errno;
        struct stat found;
        if (fstatat(job->directory_fd, job->target_name, &found, AT_SYMLINK_NOFOLLOW) == 0 &&
            same_file(found, job->target_status.st))
            put_back_lock_flags(*job, job->target_name);
        errno = saved;
        err(EX_OSERR, "rename: %s to %s", printable_name(job->temporary_path), printable_name(job->target));
    }
    // In place and complete but for flags: the signal held since the lock
    // flags were lifted ends the run once those are set too. Nothing removes
    // the target's name any more, whatever fails from here.
    forget_file();
    if (job->waiting_slot >= 0) file_done_waiting(job->waiting_slot);
    check_installed_is_ours(*job);
}

// The flag word of the target's directory into flags: a target directory's
// came with the look at it; a single target's directory is asked. False when
// it cannot be read.
bool read_directory_flags(const FileInstall &job, const TargetOperand &operand, unsigned long *flags) {
    *flags = operand.directory_flags;
    if (job.to_directory) return true;
    FlaggedStat status;
    if (fstat_flags(job.directory_fd, &status) != 0) return false;
    *flags = status.st_flags;
    return true;
}

// Whether files created in the directory start without any of our flags.
// Of them only no-dump passes from a directory to the files made in it (ext4,
// XFS); a directory with none of them passes none on.
bool directory_passes_no_flags(const FileInstall &job, const TargetOperand &operand) {
    unsigned long flags = 0;
    return read_directory_flags(job, operand, &flags) && (flags & (UF_NODUMP | LOCK_FLAGS)) == 0;
}

// In an append-only directory names can be added but none removed or renamed
// over: a temporary could neither take the target's place nor be cleaned up.
// Refused before it is created.
bool in_append_only_directory(const FileInstall &job, const TargetOperand &operand) {
    unsigned long flags = 0;
    return read_directory_flags(job, operand, &flags) && (flags & (UF_APPEND | SF_APPEND));
}

void refuse_append_only_directory(const FileInstall &job, const TargetOperand &operand) {
    if (in_append_only_directory(job, operand))
        errc(EX_OSERR, EPERM, "%s: in an append-only directory", printable_name(job.target));
}

// A file this call has just created and written, with no owner or group to
// set and nothing run on it since: what its status would tell is known (ours,
// no flags) but for its mode, which the file creation mask or a default ACL
// took from 0600; so the mode is set without asking.
bool fresh_file_known(const FileInstall &job, const TargetOperand &operand) {
    const InstallOptions &options = install_options;
    return job.created && !job.use_temporary && !options.strip && options.owner_uid == OWNER_UNCHANGED &&
           options.group_gid == GROUP_UNCHANGED && directory_passes_no_flags(job, operand);
}

// A temporary this call made and renamed into place got its owner, group and
// mode before the rename, and has no flags but the -f ones just tried on it
// (set again exactly) when its directory passes none on: there is nothing to
// ask or to change. Not after a strip program, which may have replaced it.
bool renamed_temporary_known(const FileInstall &job, const TargetOperand &operand) {
    return job.use_temporary && !job.files_match && !install_options.strip &&
           directory_passes_no_flags(job, operand);
}

void set_owner_and_mode(FileInstall *job, const TargetOperand &operand) {
    if (renamed_temporary_known(*job, operand)) {
        job->target_status.st_flags = 0;
        job->flags_found = 0;
        return;
    }
    if (fresh_file_known(*job, operand)) {
        job->target_status.st_flags = 0;
        job->flags_found = 0;
        if (fchmod(job->target_fd, install_options.target_mode) != 0)
            fail_on_installed(false, job->target_fd, 0, job->target, "chmod");
        return;
    }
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

// The flags come last, on a file whole at the target's name with its owner
// and mode: when they cannot be set, the failure is reported and the file
// stays (a kept target with the flags it had).
[[noreturn]] void fail_flags(const FileInstall &job) {
    forget_file();
    fail_on_installed(job.files_match, job.target_fd, job.flags_found, job.target, "chflags");
}

// Exactly the -f flags when given, else the source's own.
void set_file_flags(FileInstall *job) {
    if (job->explicit_flags) {
        // A file system that keeps no flags earns a warning only: the file is
        // in place with everything else it asked for.
        if (fchflags(job->target_fd, job->flags_word) != 0) {
            if (errno != EOPNOTSUPP) fail_flags(*job);
            warn("%s: chflags", printable_name(job->target));
        }
    } else {
        // The no-dump mark belongs to the source's own backups, not to copies.
        unsigned long wanted = job->source_status.st_flags & ~UF_NODUMP;
        if (wanted != job->target_status.st_flags) fchflags(job->target_fd, wanted);
    }
}

// The file is in place: owner, mode and flags, and its descriptors closed.
void finish_install(FileInstall *job, const TargetOperand &operand) {
    set_owner_and_mode(job, operand);
    if (!job->null_source) set_file_flags(job);
    finish_file();
    close(job->target_fd);
    if (job->source_fd >= 0) close(job->source_fd);
    if (job->directory_opened) close(job->directory_fd);
}

// Installs under -S whose files are complete, under temporary names (or at
// the target where nothing could be renamed), and wait to go into place
// together: one sync for all their data, the renames in command-line order,
// then one sync of their directory. They all lie in one directory: the
// target directory, or a single target's. The records stay where they were
// filled, since their paths point into them, in storage left untouched (and
// so unmapped) by runs without -S.
struct WaitingInstalls {
    alignas(FileInstall) unsigned char storage[WAITING_FILES][sizeof(FileInstall)] = {};
    int count = 0;
    int bound = 0;            // waiting_files_bound(), asked at the first
    bool installing = false;  // install_waiting at work
    int in_place = 0;         // ... and how many it has finished
    TargetOperand operand;
    int directory_fd = AT_FDCWD;
    bool directory_opened = false;       // a single target's, closed once synced
    char directory[SAFE_PATH_MAX] = {};  // for reports
};

constinit WaitingInstalls waiting;

FileInstall &waiting_job(int slot) {
    return *std::launder(reinterpret_cast<FileInstall *>(waiting.storage[slot]));
}

// The record the next install under -S is filled in.
FileInstall &next_waiting_job() { return *new (waiting.storage[waiting.count]) FileInstall; }

// The directory part of the target, for reports: "." for a bare name.
void name_directory(const FileInstall &job, char *buffer) {
    size_t length = job.directory_length > 1 ? job.directory_length - 1 : job.directory_length;
    if (length == 0) {
        memcpy(buffer, ".", 2);
        return;
    }
    memcpy(buffer, job.target, length);
    buffer[length] = '\0';
}

// The first fatal error of a run with installs waiting: the file being
// written goes first; those complete before it then go into place, whole and
// on the disk, as they would have if each had been installed at once; and
// when the error came among the renames, those done go to the disk.
void install_waiting_before_fatal_report() {
    remove_file_in_progress();
    if (waiting.count == 0) return;
    if (!waiting.installing) {
        install_waiting();
    } else if (waiting.in_place > 0) {
        sync_directory(waiting.directory_fd, waiting.directory);
    }
}

// The file written is complete: with its attributes but for flags, it waits
// in the next slot, and the batch goes into place when it is full.
void wait_for_rename(FileInstall *job, const TargetOperand &operand) {
    if (job->use_temporary && !job->files_match)
        finish_temporary(job);
    else if (keeps_source_times(*job))
        keep_source_times(*job);
    // All the source could tell is in its status.
    if (job->source_fd >= 0) close(job->source_fd);
    job->source_fd = -1;
    if (waiting.count == 0) {
        if (waiting.bound == 0) {
            waiting.bound = waiting_files_bound();
            before_fatal_report(install_waiting_before_fatal_report);
        }
        waiting.operand = operand;
        waiting.directory_fd = job->directory_fd;
        waiting.directory_opened = job->directory_opened;
        name_directory(*job, waiting.directory);
    }
    // The directory is closed once synced, after the last rename.
    job->directory_opened = false;
    job->waiting_slot = waiting.count;
    // A temporary that a compare after strip found equal is gone already.
    file_waiting(job->waiting_slot, job->directory_fd, job->files_match ? nullptr : name_written(*job));
    finish_file();
    if (++waiting.count == waiting.bound) install_waiting();
}

// A target named twice in one call (two sources of one name) is installed
// twice, in order: the second time it must be looked at, compared and backed
// up as the first left it. So the first goes into place before the second
// is begun.
void install_waiting_before(const char *source) {
    const char *slash = strrchr(source, '/');
    const char *name = slash != nullptr ? slash + 1 : source;
    for (int slot = 0; slot < waiting.count; ++slot)
        if (strcmp(waiting_job(slot).target_name, name) == 0) {
            install_waiting();
            return;
        }
}

// The waiting installs go into place: data on the disk, renames, flags, the
// directory on the disk.
void install_waiting() {
    if (waiting.count == 0) return;
    waiting.installing = true;
    waiting.in_place = 0;
    int fds[WAITING_FILES];
    const char *paths[WAITING_FILES];
    int with_data = 0;
    for (int slot = 0; slot < waiting.count; ++slot) {
        const FileInstall &job = waiting_job(slot);
        if (!job.data_in_memory || job.files_match) continue;
        fds[with_data] = job.target_fd;
        paths[with_data++] = path_written(job);
    }
    put_data_on_disk_together(fds, paths, with_data, waiting.directory);
    for (int slot = 0; slot < waiting.count; ++slot) {
        FileInstall &job = waiting_job(slot);
        // A SIGPIPE from the verbose line waits until the file is done.
        start_file();
        if (job.use_temporary && !job.files_match) move_into_place(&job);
        file_done_waiting(slot);
        finish_install(&job, waiting.operand);
        waiting.in_place = slot + 1;
    }
    sync_directory(waiting.directory_fd, waiting.directory);
    if (waiting.directory_opened) close(waiting.directory_fd);
    waiting.count = 0;
    waiting.installing = false;
}

}  // namespace

void install_waiting_files() { install_waiting(); }

void look_at_target_operand(const char *path, TargetOperand *operand) {
    // O_PATH: nothing is opened for real, so a fifo or device here is only
    // looked at. A link at the end is looked at itself first: that is what a
    // single target needs to know, and only a link need be looked up again.
    int fd = open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        operand->looked_at = errno == ENOENT;
        return;
    }
    FlaggedStat status;
    bool described = fstat_flags(fd, &status) == 0;
    if (described && !S_ISDIR(status.st.st_mode)) {
        operand->looked_at = true;
        operand->exists = true;
        operand->status = status;
    }
    if (described && S_ISLNK(status.st.st_mode)) {
        // Links in the path as given are followed: one naming a directory
        // makes it the target directory.
        close(fd);
        fd = open(path, O_PATH | O_DIRECTORY | O_CLOEXEC);
        described = fd >= 0 && fstat_flags(fd, &status) == 0;
    }
    if (described && S_ISDIR(status.st.st_mode)) {
        operand->directory_fd = fd;
        operand->directory_flags = status.st_flags;
    } else if (fd >= 0) {
        close(fd);
    }
}

void install_file(const char *source, const char *target, const TargetOperand &operand,
                  unsigned long flags_word, unsigned call_flags) {
    const InstallOptions &options = install_options;
    FileInstall own;
    if (options.use_temp_copy && (call_flags & TO_DIRECTORY)) install_waiting_before(source);
    // -S: the install may wait for its rename, in a record that stays.
    FileInstall &job = options.use_temp_copy ? next_waiting_job() : own;
    job.source = source;
    job.target = target;
    job.to_directory = (call_flags & TO_DIRECTORY) != 0;
    // /dev/null as the one source of a two-operand run makes an empty target;
    // it is the only source that need not be a regular file.
    job.null_source = !job.to_directory && strcmp(source, "/dev/null") == 0;
    job.explicit_flags = (call_flags & EXPLICIT_FLAGS) != 0 && !job.null_source;
    job.flags_word = flags_word;

    check_source(&job);
    if (job.to_directory) {
        job.directory_fd = operand.directory_fd;
        join_target_name(&job);
    } else {
        open_target_directory(&job);
    }
    if (!check_target(&job, operand)) {
        if (job.source_fd >= 0) close(job.source_fd);
        if (job.directory_opened) close(job.directory_fd);
        return;
    }
    if (options.backup && job.target_exists && !job.null_source) refuse_backup_onto_source(job);
    // From here on a SIGPIPE (a verbose line into a closed pipe) waits until
    // the file is complete.
    start_file();
    bool comparable =
        options.compare && job.target_exists && !job.target_is_link && may_keep(job.target_status);
    if (!options.strip && comparable) compare_before_writing(&job);
    // A new target's temporary was chosen knowing the directory's flags.
    if (job.use_temporary && job.target_exists && !job.files_match)
        refuse_append_only_directory(job, operand);
    if (!job.files_match) write_new_file(&job);
    if (options.strip) strip_written_file(&job);
    if (options.strip && comparable && job.use_temporary) compare_after_strip(&job);
    if (options.use_temp_copy && job.written) {
        wait_for_rename(&job, operand);
        return;
    }
    if (job.use_temporary && !job.files_match)
        move_into_place(&job);
    else if (keeps_source_times(job))
        keep_source_times(job);
    finish_install(&job, operand);
}
