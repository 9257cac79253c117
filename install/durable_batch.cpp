// The shared syncs of a -S run.
#include "durable_batch.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sysexits.h>
#include <unistd.h>

#include "interruption.h"
#include "messages.h"

namespace {

// Descriptors a file's install may open for itself besides those open when
// the first file waits: the source, the file being written and its
// read-only twin, the old target for a compare, the directory to sync, and
// one to spare.
constexpr rlim_t DESCRIPTORS_PER_INSTALL = 6;

// A file system that cannot sync (EINVAL) has no order to give either.
bool sync_failed(int result) { return result != 0 && errno != EINVAL; }

}  // namespace

int waiting_files_bound() {
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1;
    // The lowest free number tells how many are open now (the first waiting
    // file's among them): numbers are handed out from the lowest.
    int lowest_free = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0);
    if (lowest_free < 0) return 1;
    close(lowest_free);
    rlim_t in_use = static_cast<rlim_t>(lowest_free) + DESCRIPTORS_PER_INSTALL;
    if (limit.rlim_cur <= in_use) return 1;
    rlim_t room = limit.rlim_cur - in_use + 1;
    return room < static_cast<rlim_t>(WAITING_FILES) ? static_cast<int>(room) : WAITING_FILES;
}

void put_data_on_disk_together(const int *fds, const char *const *paths, int count, const char *directory) {
    if (count == 0) return;
    if (count == 1) {
        // An empty file has no data to wait for: its inode and name follow
        // in the journal's order.
        struct stat status;
        if (fstat(fds[0], &status) == 0 && status.st_size == 0) return;
        if (sync_failed(fdatasync(fds[0]))) err(EX_OSERR, "fdatasync: %s", paths[0]);
        return;
    }
    // The files lie in one directory, so on one file system: one sync of it
    // writes all their data and commits their inodes at once. It reports a
    // write-back error of any of them.
    if (sync_failed(syncfs(fds[0]))) err(EX_OSERR, "syncfs: %s", directory);
}

void sync_directory(int directory_fd, const char *directory) {
    // The directory may be open only as a path, which cannot be synced.
    int fd = openat(directory_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) err(EX_OSERR, "%s", directory);
    if (sync_failed(fsync(fd))) err(EX_OSERR, "fsync: %s", directory);
    close(fd);
}
