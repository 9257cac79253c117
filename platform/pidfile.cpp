// Pid files held with an exclusive lock on their open file description: the
// lock lives as long as some process keeps the descriptor, across fork, and
// the file's content names the process it stands for.
#include "pidfile.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "descriptors.h"
#include "error_codes.h"
#include "keep_errno.h"

struct PidFile {
    int fd;
    // The directory, held so that the file can be removed after the process
    // has changed its working directory, and the file's name in it.
    int directory_fd;
    dev_t device;
    ino_t inode;
    char name[NAME_MAX + 1];  // one component: a longer one cannot have been opened
};

namespace {

// Handles come from these slots first: a process keeps one pid file, and the
// launcher's way to the command then allocates nothing, which would cost the
// start-up of the allocator in every launch. Past them, from the heap.
constexpr int HANDLE_SLOTS = 4;
PidFile handle_slots[HANDLE_SLOTS];
bool slot_taken[HANDLE_SLOTS];

// Null with errno when none can be had.
PidFile *take_handle() {
    for (int i = 0; i < HANDLE_SLOTS; i++) {
        if (!slot_taken[i]) {
            slot_taken[i] = true;
            return &handle_slots[i];
        }
    }
    return static_cast<PidFile *>(malloc(sizeof(PidFile)));
}

void give_back_handle(PidFile *handle) {
    for (int i = 0; i < HANDLE_SLOTS; i++) {
        if (handle == &handle_slots[i]) {
            slot_taken[i] = false;
            return;
        }
    }
    free(handle);
}

// How long an empty file held by another process is read again: up to 2 s.
constexpr int EMPTY_READ_ATTEMPTS = 200;
constexpr long EMPTY_READ_PAUSE_NS = 10 * 1000 * 1000;
// "PID\n" for any pid, and what is left of a longer one.
constexpr size_t PID_TEXT_SIZE = 32;
// A file replaced between our open and our lock is opened again, a few times.
constexpr int OPEN_ATTEMPTS = 10;

// Opens or creates name for writing, never through a symbolic link (ELOOP)
// and never waiting (a FIFO without a reader fails with ENXIO at once), and
// refuses anything but a regular file (EFTYPE) before it could be locked or
// truncated; a terminal planted there does not become ours either. Never
// truncated here: the content belongs to whoever holds the lock. The file's
// status goes to opened, taken once for every check. -1 with errno.
int open_regular_file(int directory_fd, const char *name, mode_t mode, struct stat *opened) {
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
    int fd = openat(directory_fd, name, flags, mode);
    if (fd == -1) return -1;
    if (fstat(fd, opened) == -1) {
        close_keeping_errno(fd);
        return -1;
    }
    if (!S_ISREG(opened->st_mode)) {
        close(fd);
        errno = EFTYPE;
        return -1;
    }
    // Writes to a regular file never wait anyway; the flag only kept the
    // open from hanging. O_NONBLOCK is the only status flag we set, so
    // clearing them all takes it away and leaves the rest as they are.
    if (fcntl(fd, F_SETFL, 0) == -1) {
        close_keeping_errno(fd);
        return -1;
    }
    return fd;
}

// The pid in the file, or 0 when none can be read: a holder that has just
// taken the lock writes its pid a moment later, and on a busy machine that
// moment can be long, so an empty file is read again for a while.
pid_t read_holder_pid(int directory_fd, const char *name) {
    int fd = openat(directory_fd, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    if (fd == -1) return 0;
    char text[PID_TEXT_SIZE];
    ssize_t length = 0;
    for (int attempt = 0; attempt < EMPTY_READ_ATTEMPTS; attempt++) {
        length = pread(fd, text, sizeof text - 1, 0);
        if (length != 0) break;
        struct timespec pause = {0, EMPTY_READ_PAUSE_NS};
        nanosleep(&pause, nullptr);
    }
    close(fd);
    if (length <= 0) return 0;

    long pid = 0;
    for (ssize_t i = 0; i < length && text[i] >= '0' && text[i] <= '9'; i++) {
        pid = pid * 10 + (text[i] - '0');
        if (pid > INT_MAX) return 0;
    }
    return static_cast<pid_t>(pid);
}

// A file at the path before us that someone else may have planted: another
// user's (they could write any pid into it, and a stop would end the process
// of their choosing), or one with a second name (a link to a precious file,
// whose contents the pid would replace). True, with errno, when refused.
bool refuse_planted(const struct stat &opened) {
    if (opened.st_uid != geteuid()) {
        errno = EOTHEROWNER;
        return true;
    }
    if (opened.st_nlink > 1) {
        errno = EMANYLINKS;
        return true;
    }
    return false;
}

}  // namespace

PidFile *pidfile_open(const char *path, mode_t mode, pid_t *other_pid) {
    if (other_pid != nullptr) *other_pid = 0;
    if (path == nullptr || *path == '\0') {
        errno = ENOENT;
        return nullptr;
    }
    const char *name;
    // Both descriptors live above the standard streams: a launcher started
    // with them closed would otherwise lose the lock when it points them at
    // /dev/null.
    int directory_fd = above_standard_streams(open_directory_of(path, &name));
    if (directory_fd == -1) return nullptr;
    if (*name == '\0') {
        // A trailing slash names a directory, never a file we could create.
        close(directory_fd);
        errno = EISDIR;
        return nullptr;
    }

    int fd = -1;
    for (int attempt = 0; attempt < OPEN_ATTEMPTS; attempt++) {
        struct stat opened, named;
        fd = above_standard_streams(open_regular_file(directory_fd, name, mode, &opened));
        if (fd == -1 || refuse_planted(opened)) break;
        if (flock(fd, LOCK_EX | LOCK_NB) == -1) {
            if (errno == EWOULDBLOCK) {
                pid_t holder = read_holder_pid(directory_fd, name);
                if (other_pid != nullptr) *other_pid = holder;
                errno = EEXIST;
            }
            break;
        }

        // The last holder may have removed the file between our open and our
        // lock; a lock on a file without a name guards nothing, so start over.
        if (fstatat(directory_fd, name, &named, AT_SYMLINK_NOFOLLOW) == -1 || named.st_dev != opened.st_dev ||
            named.st_ino != opened.st_ino) {
            close(fd);
            fd = -1;
            errno = EAGAIN;
            continue;
        }

        if (ftruncate(fd, 0) == -1) break;
        size_t name_size = strlen(name) + 1;
        if (name_size > sizeof handle_slots[0].name) {
            errno = ENAMETOOLONG;
            break;
        }
        PidFile *handle = take_handle();
        if (handle == nullptr) break;
        handle->fd = fd;
        handle->directory_fd = directory_fd;
        handle->device = opened.st_dev;
        handle->inode = opened.st_ino;
        memcpy(handle->name, name, name_size);
        return handle;
    }
    // Every failure ends here, errno naming its cause.
    if (fd != -1) close_keeping_errno(fd);
    close_keeping_errno(directory_fd);
    return nullptr;
}

int pidfile_write(PidFile *handle) {
    if (handle == nullptr) return 0;
    // A reader must always find one pid: the old one or ours, never an empty
    // file and never ours followed by the tail of a longer old one. So ours
    // goes over the old pid in one write, blanks after its newline covering
    // what is left of the old one, and only then is the file cut to length.
    char text[PID_TEXT_SIZE];
    int length = snprintf(text, sizeof text, "%d\n", static_cast<int>(getpid()));
    struct stat status;
    if (fstat(handle->fd, &status) == -1) return -1;
    size_t written_size = static_cast<size_t>(length);
    if (status.st_size > length && status.st_size <= static_cast<off_t>(sizeof text)) {
        written_size = static_cast<size_t>(status.st_size);
        memset(text + length, ' ', written_size - static_cast<size_t>(length));
    } else if (status.st_size > length && ftruncate(handle->fd, 0) == -1) {
        // Longer than any pid file we write: not ours to keep in any form.
        return -1;
    }
    ssize_t written = pwrite(handle->fd, text, written_size, 0);
    if (written == -1) return -1;
    if (written != static_cast<ssize_t>(written_size)) {
        errno = ENOSPC;
        return -1;
    }
    if (written_size > static_cast<size_t>(length) && ftruncate(handle->fd, length) == -1) return -1;
    return 0;
}

int pidfile_remove(PidFile *handle) {
    if (handle == nullptr) return 0;
    int result = 0;
    // Only the file we opened: the name may have been taken over since
    // (a symbolic link counts as another file).
    struct stat named;
    if (fstatat(handle->directory_fd, handle->name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        named.st_dev == handle->device && named.st_ino == handle->inode)
        result = unlinkat(handle->directory_fd, handle->name, 0);
    // Closing last releases the lock, once the name is gone. Giving the handle
    // back leaves errno alone, so a failed unlink is still what the caller sees.
    close_keeping_errno(handle->fd);
    close_keeping_errno(handle->directory_fd);
    give_back_handle(handle);
    return result;
}
