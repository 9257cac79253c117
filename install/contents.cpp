// Copying and comparing file contents, by mapping where the file system
// allows it and by fixed-size reads otherwise.
#include "contents.h"

#include <cerrno>
#include <cstring>
#include <limits>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sysexits.h>
#include <unistd.h>

#include "fs_type.h"
#include "install_options.h"
#include "keep_errno.h"
#include "messages.h"
#include "printable_name.h"

namespace {

// One set of buffers for the whole run: the loops allocate nothing.
char copy_buffer[COPY_BLOCK];
char buffer_a[COPY_BLOCK];
char buffer_b[COPY_BLOCK];

// The sign of a memcmp result, so callers see -1, 0 or 1.
int sign_of(int comparison) { return (comparison > 0) - (comparison < 0); }

// A write that moved other than `wanted` bytes ends the run, whose exit
// removes the file being written. A partial write has no errno of its own, so
// it is reported as EIO.
[[noreturn]] void fail_write(const char *target_name, ssize_t written) {
    if (written > 0) errno = EIO;
    err(EX_OSERR, "%s", printable_name(target_name));
}

// Write count bytes, ending the run when they do not all go. A write cut
// short is followed by one write of the rest: on a full disk that one fails
// and tells why (ENOSPC, EDQUOT, EFBIG, ...), which is what the report names.
// Only when it too comes back short without an error is the report EIO.
void write_or_fail(int target_fd, const char *target_name, const char *data, size_t count) {
    ssize_t written = write(target_fd, data, count);
    if (written == static_cast<ssize_t>(count)) return;
    if (written > 0) {
        size_t rest = count - static_cast<size_t>(written);
        ssize_t more = write(target_fd, data + written, rest);
        if (more == static_cast<ssize_t>(rest)) return;
        if (more >= 0) errno = EIO;
        written = -1;
    }
    fail_write(target_name, written);
}

// A read that failed ends the run likewise, naming the source.
[[noreturn]] void fail_read(const char *source_name) { err(EX_OSERR, "%s", printable_name(source_name)); }

constexpr off_t NO_END = std::numeric_limits<off_t>::max();

// Copy [start, end) of the source, already positioned at start, to the target
// at the same offset, in reads of at most COPY_BLOCK bytes. Returns where the
// copy stopped: end, or earlier when the source ends sooner. size is the
// source's size as its status gave it (NO_END when not known): a read that
// comes back short exactly there has met the end of the file, and no further
// read is made only to be told so. Anywhere else the status was wrong (a
// /proc file says 0 bytes, a file grew) and reading goes on to the end.
off_t copy_segment(int source_fd, const char *source_name, int target_fd, const char *target_name,
                   off_t start, off_t end, off_t size = NO_END) {
    off_t offset = start;
    while (offset < end) {
        off_t left = end - offset;
        size_t wanted = left < static_cast<off_t>(COPY_BLOCK) ? static_cast<size_t>(left) : COPY_BLOCK;
        ssize_t count = read(source_fd, copy_buffer, wanted);
        if (count < 0) fail_read(source_name);
        if (count == 0) break;
        write_or_fail(target_fd, target_name, copy_buffer, static_cast<size_t>(count));
        offset += count;
        if (static_cast<size_t>(count) < wanted && offset == size) break;
    }
    return offset;
}

// What a run learns of one source device, so that it is asked once: its file
// system's type, whether that may be mapped, and whether the kernel refused
// to clone from it. Every file of a run is written in one directory (the
// target directory, or the directory of the one target), so a refusal holds
// for the whole run.
struct DeviceFacts {
    dev_t device;
    bool may_map;
    bool clone_refused;
};

// Few runs read from more than one or two devices; past this many, the
// newest device takes the last place, which only means asking again.
constexpr int KNOWN_DEVICES = 8;
DeviceFacts known_devices[KNOWN_DEVICES];
int known_device_count = 0;

// File systems that have no clones at all: a clone from them is not tried.
bool never_clones(const char *type) {
    return type != nullptr && (strcmp(type, "ext4") == 0 || strcmp(type, "tmpfs") == 0);
}

bool type_may_be_mapped(const char *type) {
    if (install_options.mapping_disabled || type == nullptr) return false;
    // Only these two are trusted to serve a read-only shared mapping well.
    return strcmp(type, "ufs") == 0 || strcmp(type, "cd9660") == 0;
}

// The facts of the device of the source open at source_fd; its file system is
// asked about on the first file from the device.
DeviceFacts &facts_of(dev_t device, int source_fd) {
    for (int i = 0; i < known_device_count; ++i)
        if (known_devices[i].device == device) return known_devices[i];
    int slot = known_device_count < KNOWN_DEVICES ? known_device_count++ : KNOWN_DEVICES - 1;
    const char *type = fs_type_name(source_fd);
    known_devices[slot] = DeviceFacts{device, type_may_be_mapped(type), never_clones(type)};
    return known_devices[slot];
}

// A refusal that holds for every file of the source's device in this run's
// target directory: different file systems, or one without clones. Others
// (EINVAL for two files btrfs will not share, a failing disk) are the file's.
bool refused_for_the_device(int error) {
    return error == EXDEV || error == EOPNOTSUPP || error == ENOTTY || error == ENOSYS;
}

// SEEK_HOLE finds a hole before the end of a source of this size. It moves
// the source's offset.
bool hole_before_end(int source_fd, off_t size) {
    off_t first_hole = lseek(source_fd, 0, SEEK_HOLE);
    return first_hole != -1 && first_hole < size;
}

// A source without holes: the kernel copies it where it is large, and where it
// stops, for whatever reason, the read and write loop goes on from the offset
// reached.
void copy_whole(int source_fd, const char *source_name, int target_fd, const char *target_name, off_t size) {
    // The kernel copy stops wherever it cannot go on: not possible between
    // these two files (EXDEV, EOPNOTSUPP, EINVAL, ENOSYS), or a failure of
    // the source or the disk (EIO, ENOSPC, EDQUOT, ...). Both descriptors are
    // then at the offset reached, and the loop goes on from there: it copies
    // what is left, or meets the failure in its own read or write and reports
    // it as it always does, naming the source or the target.
    off_t reached = size >= KERNEL_COPY_MIN ? copy_in_kernel(source_fd, target_fd, size) : 0;
    copy_segment(source_fd, source_name, target_fd, target_name, reached, NO_END, size);
}

// The copy where no clone was made, both files at offset 0: through a
// mapping where may_map allows it and the source is small enough, else its
// data segments around the holes, or the whole source.
void copy_without_clone(int source_fd, const char *source_name, int target_fd, const char *target_name,
                        off_t size, bool holes, bool may_map) {
    // A mapping moves only the bytes the status counts: none for a size of 0,
    // which may be a file whose status tells nothing of its length.
    if (may_map && size > 0 && size <= MAP_COPY_LIMIT &&
        copy_by_mapping(source_fd, target_fd, target_name, size))
        return;
    if (holes)
        copy_by_segments(source_fd, source_name, target_fd, target_name, size);
    else
        copy_whole(source_fd, source_name, target_fd, target_name, size);
}

}  // namespace

bool mapping_allowed(int fd) {
    if (install_options.mapping_disabled) return false;
    return type_may_be_mapped(fs_type_name(fd));
}

bool copy_by_mapping(int source_fd, int target_fd, const char *target_name, off_t size) {
    if (size == 0) return true;  // nothing to map and nothing to write
    void *mapped = mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_SHARED, source_fd, 0);
    if (mapped == MAP_FAILED) return false;
    write_or_fail(target_fd, target_name, static_cast<const char *>(mapped), static_cast<size_t>(size));
    munmap(mapped, static_cast<size_t>(size));
    return true;
}

void copy_by_reading(int source_fd, const char *source_name, int target_fd, const char *target_name) {
    // One segment with no end: whole blocks until the source's end.
    copy_segment(source_fd, source_name, target_fd, target_name, 0, NO_END);
}

bool clone_whole_file(int source_fd, int target_fd) {
    // Every failure only means "copy instead": the refusals (EXDEV, EOPNOTSUPP,
    // EINVAL, ...) change nothing, and a clone cut short can only have put
    // source bytes at their own offsets, which the copy then writes again.
    return ioctl(target_fd, FICLONE, source_fd) == 0;
}

bool may_have_holes(const struct stat &status) {
    // The block count cannot rule holes out: blocks allocated past the end
    // (fallocate with FALLOC_FL_KEEP_SIZE) count as much as those inside. It
    // rules them in, and a file of one block has nothing else worth a call.
    off_t size = status.st_size;
    return size > status.st_blksize || (size > 0 && static_cast<off_t>(status.st_blocks) * 512 < size);
}

bool has_holes(int source_fd, off_t size) {
    struct stat status;
    if (size == 0 || fstat(source_fd, &status) != 0) return false;
    status.st_size = size;
    return may_have_holes(status) && hole_before_end(source_fd, size);
}

void copy_by_segments(int source_fd, const char *source_name, int target_fd, const char *target_name,
                      off_t size) {
    // The length first: writes inside it get no speculative allocation past
    // their end, which on XFS would fill the hole that follows.
    if (ftruncate(target_fd, size) != 0) fail_write(target_name, -1);
    off_t offset = 0;
    off_t data;
    while ((data = lseek(source_fd, offset, SEEK_DATA)) != -1) {
        // Finding the segment's end moves the offset; come back to its start.
        off_t hole = lseek(source_fd, data, SEEK_HOLE);
        if (hole == -1 || lseek(source_fd, data, SEEK_SET) == -1) fail_read(source_name);
        if (lseek(target_fd, data, SEEK_SET) == -1) fail_write(target_name, -1);
        offset = copy_segment(source_fd, source_name, target_fd, target_name, data, hole);
    }
    // ENXIO: no data after offset, only a hole up to the end, or the end.
    if (errno != ENXIO) fail_read(source_name);
    // A source that changed length meanwhile gives the target its new one.
    off_t length = lseek(source_fd, 0, SEEK_END);
    if (length == -1) fail_read(source_name);
    if (length != size && ftruncate(target_fd, length) != 0) fail_write(target_name, -1);
}

off_t copy_in_kernel(int source_fd, int target_fd, off_t size) {
    // Bounded calls, so that a copy of many gigabytes still comes back now and
    // then (each call copies at most about 2 GiB anyway).
    constexpr off_t CALL_LIMIT = off_t(1) << 30;
    off_t copied = 0;
    while (copied < size) {
        off_t left = size - copied;
        ssize_t count = copy_file_range(source_fd, nullptr, target_fd, nullptr,
                                        static_cast<size_t>(left < CALL_LIMIT ? left : CALL_LIMIT), 0);
        if (count <= 0) break;
        copied += count;
    }
    return copied;
}

void copy_contents(int source_fd, const char *source_name, int target_fd, const char *target_name,
                   off_t size) {
    // One system call where the file system cannot clone; no data moved where it can.
    if (clone_whole_file(source_fd, target_fd)) return;
    bool holes = has_holes(source_fd, size);
    if (lseek(source_fd, 0, SEEK_SET) == -1) err(EX_OSERR, "lseek: %s", printable_name(source_name));
    if (lseek(target_fd, 0, SEEK_SET) == -1) err(EX_OSERR, "lseek: %s", printable_name(target_name));
    copy_without_clone(source_fd, source_name, target_fd, target_name, size, holes,
                       size <= MAP_COPY_LIMIT && mapping_allowed(source_fd));
}

bool copy_to_new_file(int source_fd, const char *source_name, int target_fd, const char *target_name,
                      const struct stat &source) {
    DeviceFacts &facts = facts_of(source.st_dev, source_fd);
    if (!facts.clone_refused) {
        if (clone_whole_file(source_fd, target_fd)) return true;
        facts.clone_refused = refused_for_the_device(errno);
    }
    off_t size = source.st_size;
    bool holes = false;
    if (may_have_holes(source)) {
        holes = hole_before_end(source_fd, size);
        // Looking moved the source; the segment copy finds its own way.
        if (!holes && lseek(source_fd, 0, SEEK_SET) == -1)
            err(EX_OSERR, "lseek: %s", printable_name(source_name));
    }
    copy_without_clone(source_fd, source_name, target_fd, target_name, size, holes, facts.may_map);
    return false;
}

bool compare_by_mapping(int fd_a, int fd_b, off_t size, int *result) {
    if (size == 0) {
        *result = 0;  // two empty files: nothing to map, nothing differs
        return true;
    }
    size_t length = static_cast<size_t>(size);
    void *mapped_a = mmap(nullptr, length, PROT_READ, MAP_SHARED, fd_a, 0);
    if (mapped_a == MAP_FAILED) return false;
    void *mapped_b = mmap(nullptr, length, PROT_READ, MAP_SHARED, fd_b, 0);
    if (mapped_b == MAP_FAILED) {
        munmap(mapped_a, length);
        return false;
    }
    *result = sign_of(memcmp(mapped_a, mapped_b, length));
    munmap(mapped_a, length);
    munmap(mapped_b, length);
    return true;
}

int compare_by_reading(int fd_a, int fd_b) {
    lseek(fd_a, 0, SEEK_SET);
    lseek(fd_b, 0, SEEK_SET);
    int result = 0;
    while (result == 0) {
        ssize_t count = read(fd_a, buffer_a, COPY_BLOCK);
        if (count == 0) break;
        if (count < 0) {
            result = 1;  // a file we cannot read is not known to be equal
            break;
        }
        if (read(fd_b, buffer_b, static_cast<size_t>(count)) != count)
            result = 1;
        else
            result = sign_of(memcmp(buffer_a, buffer_b, static_cast<size_t>(count)));
    }
    lseek(fd_a, 0, SEEK_SET);
    lseek(fd_b, 0, SEEK_SET);
    return result;
}

int contents_differ(int fd_a, off_t size_a, int fd_b, off_t size_b) {
    if (size_a != size_b) return 1;
    // Files of any size are compared: a large target rewritten only because
    // it is large would get a new time (and everything built from it rebuilt)
    // and all its bytes written again. Only the mappings are bounded.
    // A size of 0 may be a file whose status tells nothing of its length (a
    // /proc file): only reading finds out, and a mapping would see nothing.
    if (size_a > 0 && size_a <= COMPARE_LIMIT && mapping_allowed(fd_a) && mapping_allowed(fd_b)) {
        int result;
        if (compare_by_mapping(fd_a, fd_b, size_a, &result)) return result;
    }
    return compare_by_reading(fd_a, fd_b);
}
