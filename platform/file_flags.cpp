// The flag word on Linux: inode attributes read through statx and changed
// through the FS_IOC_GETFLAGS / FS_IOC_SETFLAGS ioctls.
#include "file_flags.h"

#include <cerrno>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "keep_errno.h"

namespace {

// The bits that have a Linux attribute behind them.
constexpr unsigned long KEPT_FLAGS = UF_NODUMP | UF_IMMUTABLE | UF_APPEND | SF_IMMUTABLE | SF_APPEND;
constexpr int OUR_ATTRIBUTES = FS_IMMUTABLE_FL | FS_APPEND_FL | FS_NODUMP_FL;

unsigned long flags_of(const struct statx &record) {
    unsigned long long known = record.stx_attributes & record.stx_attributes_mask;
    unsigned long flags = 0;
    if (known & STATX_ATTR_IMMUTABLE) flags |= SF_IMMUTABLE;
    if (known & STATX_ATTR_APPEND) flags |= SF_APPEND;
    if (known & STATX_ATTR_NODUMP) flags |= UF_NODUMP;
    return flags;
}

struct timespec timespec_of(const struct statx_timestamp &stamp) {
    struct timespec time = {};
    time.tv_sec = stamp.tv_sec;
    time.tv_nsec = stamp.tv_nsec;
    return time;
}

int statx_flags(int dir_fd, const char *path, int at_flags, FlaggedStat *out) {
    struct statx record;
    if (statx(dir_fd, path, at_flags, STATX_BASIC_STATS, &record) != 0) return -1;
    struct stat st = {};
    st.st_dev = makedev(record.stx_dev_major, record.stx_dev_minor);
    st.st_ino = record.stx_ino;
    st.st_mode = record.stx_mode;
    st.st_nlink = record.stx_nlink;
    st.st_uid = record.stx_uid;
    st.st_gid = record.stx_gid;
    st.st_rdev = makedev(record.stx_rdev_major, record.stx_rdev_minor);
    st.st_size = static_cast<off_t>(record.stx_size);
    st.st_blksize = static_cast<blksize_t>(record.stx_blksize);
    st.st_blocks = static_cast<blkcnt_t>(record.stx_blocks);
    st.st_atim = timespec_of(record.stx_atime);
    st.st_mtim = timespec_of(record.stx_mtime);
    st.st_ctim = timespec_of(record.stx_ctime);
    out->st = st;
    out->st_flags = flags_of(record);
    return 0;
}

// The ways a file system says it keeps no attributes.
bool means_no_attributes(int error) {
    return error == ENOTTY || error == ENOSYS || error == EINVAL || error == EOPNOTSUPP;
}

int attribute_ioctl(int fd, unsigned long request, int *attributes) {
    // The kernel reads and writes an int here, whatever the request's encoded size.
    if (ioctl(fd, request, attributes) == 0) return 0;
    if (means_no_attributes(errno)) errno = EOPNOTSUPP;
    return -1;
}

}  // namespace

int stat_flags(const char *path, FlaggedStat *out) { return statx_flags(AT_FDCWD, path, 0, out); }

int fstat_flags(int fd, FlaggedStat *out) { return statx_flags(fd, "", AT_EMPTY_PATH, out); }

int lstat_flags(const char *path, FlaggedStat *out) { return lstat_flags_at(AT_FDCWD, path, out); }

int lstat_flags_at(int directory_fd, const char *name, FlaggedStat *out) {
    return statx_flags(directory_fd, name, AT_SYMLINK_NOFOLLOW, out);
}

int fchflags(int fd, unsigned long flags) {
    int attributes = 0;
    if (attribute_ioctl(fd, FS_IOC_GETFLAGS, &attributes) != 0) return -1;
    attributes &= ~OUR_ATTRIBUTES;
    if (flags & (UF_IMMUTABLE | SF_IMMUTABLE)) attributes |= FS_IMMUTABLE_FL;
    if (flags & (UF_APPEND | SF_APPEND)) attributes |= FS_APPEND_FL;
    if (flags & UF_NODUMP) attributes |= FS_NODUMP_FL;
    if (attribute_ioctl(fd, FS_IOC_SETFLAGS, &attributes) != 0) return -1;
    // Bits Linux cannot keep are reported only after the others are in
    // place: a missing "sunlnk" must not cost the immutable flag asked with it.
    if (flags & ~KEPT_FLAGS) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return 0;
}

int chflags(const char *path, unsigned long flags) { return chflags_at(AT_FDCWD, path, flags); }

int chflags_at(int directory_fd, const char *name, unsigned long flags) {
    // Non-blocking and without a controlling terminal, so that opening a
    // fifo or device named by mistake neither hangs nor has side effects.
    int fd = openat(directory_fd, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    int result = -1;
    if (fstat(fd, &st) != 0) {
        // errno from fstat
    } else if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        // Attributes are only changed on files and directories.
        errno = EOPNOTSUPP;
    } else {
        result = fchflags(fd, flags);
    }
    close_keeping_errno(fd);
    return result;
}

void chflags_at_keeping_errno(int directory_fd, const char *name, unsigned long flags) {
    int saved = errno;
    chflags_at(directory_fd, name, flags);
    errno = saved;
}

void fchflags_keeping_errno(int fd, unsigned long flags) {
    int saved = errno;
    fchflags(fd, flags);
    errno = saved;
}
