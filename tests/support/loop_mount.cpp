#include "loop_mount.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace ts {

namespace {

// Image sizes: the smallest each mkfs accepts, with room for a few copies of
// the test files.
long long image_bytes(const std::string &type) {
    if (type == "btrfs" || type == "xfs") return 320LL << 20;
    return 128LL << 20;
}

std::vector<std::string> mkfs_command(const std::string &type, const std::string &image) {
    if (type == "btrfs") return {"mkfs.btrfs", "-q", image};
    if (type == "xfs") return {"mkfs.xfs", "-q", "-f", image};
    // 4 KiB blocks as on a full-size ext4, not the 1 KiB of a small one.
    return {"mkfs." + type, "-q", "-F", "-b", "4096", image};
}

std::string first_line(const std::string &text) { return text.substr(0, text.find('\n')); }

}  // namespace

LoopMount::LoopMount(const std::string &folder, const std::string &name, const std::string &type,
                     const std::string &options)
    : path_(folder + "/" + name), image_(folder + "/" + name + ".img"), type_(type), options_(options) {
    if (!is_root()) {
        why_not_ = "mounting a " + type + " file system needs root";
        return;
    }
    if (type != "tmpfs" && !make_image(type)) return;
    mount_ = std::make_unique<Mount>(path_, type, options, type == "tmpfs" ? "" : device_);
    if (!mount_->mounted()) {
        why_not_ = mount_->error() == strerror(ENODEV) ? "the kernel has no " + type + " file system"
                                                       : "cannot mount " + type + ": " + mount_->error();
        mount_.reset();
        detach();
    }
}

bool LoopMount::make_image(const std::string &type) {
    if (!have_program("mkfs." + type)) {
        why_not_ = "mkfs." + type + " is not installed";
        return false;
    }
    int fd = open(image_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 || ftruncate(fd, image_bytes(type)) != 0) {
        why_not_ = "cannot make " + image_ + ": " + strerror(errno);
        if (fd >= 0) close(fd);
        return false;
    }
    close(fd);
    RunResult made = run(mkfs_command(type, image_));
    if (made.status != 0) {
        why_not_ = "mkfs." + type + " failed: " + first_line(made.err);
        return false;
    }
    RunResult attached = run({"losetup", "--find", "--show", image_});
    if (attached.status != 0) {
        why_not_ = "no loop device: " + first_line(attached.err);
        return false;
    }
    device_ = first_line(attached.out);
    return true;
}

namespace {

// Whether the file system mounted at path takes a write to the disk. A mount
// namespace made meanwhile by another test (unshare) keeps its own copy of
// our mount: the file system then lives on after our unmount, and mounting
// the device again gives back that same one, still shut down.
bool takes_writes(const std::string &path) {
    std::string probe = path + "/.remount-probe";
    int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    bool written = fd >= 0 && write(fd, "x", 1) == 1 && fsync(fd) == 0;
    if (fd >= 0) close(fd);
    return unlink(probe.c_str()) == 0 && written;
}

// Mounts again until the file system is a fresh one, a bounded number of
// times: the other namespace ends with its test.
constexpr int REMOUNT_ATTEMPTS = 50;

}  // namespace

bool LoopMount::remount() {
    for (int attempt = 0; attempt < REMOUNT_ATTEMPTS; ++attempt) {
        if (!mounted()) return false;
        if (!mount_->unmount()) {
            why_not_ = "cannot unmount " + type_ + ": " + mount_->error();
            mount_.reset();
            return false;
        }
        mount_ = std::make_unique<Mount>(path_, type_, options_, device_);
        if (!mount_->mounted()) {
            why_not_ = "cannot mount " + type_ + " again: " + mount_->error();
            mount_.reset();
            return false;
        }
        if (takes_writes(path_)) return true;
        usleep(100000);
    }
    why_not_ = "mounted again, " + type_ + " still refuses writes (held in another mount namespace)";
    return false;
}

void LoopMount::detach() {
    if (device_.empty()) return;
    int fd = open(device_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        // Still busy after a lazy unmount: the kernel then lets it go with
        // its last user.
        if (ioctl(fd, LOOP_CLR_FD, 0) != 0 && errno == EBUSY) {
            struct loop_info64 info {};
            if (ioctl(fd, LOOP_GET_STATUS64, &info) == 0) {
                info.lo_flags |= LO_FLAGS_AUTOCLEAR;
                ioctl(fd, LOOP_SET_STATUS64, &info);
            }
        }
        close(fd);
    }
    device_.clear();
}

LoopMount::~LoopMount() {
    mount_.reset();
    detach();
    unlink(image_.c_str());
    rmdir(path_.c_str());
}

ScratchFolder::ScratchFolder(const std::string &type) {
    if (!type.empty()) mount_ = std::make_unique<LoopMount>(temp_.path(), type, type);
}

std::string scratch_folder_name(const std::string &type) { return type.empty() ? "temporary_folder" : type; }

Extents extents_of(const std::string &path) {
    Extents found;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        ADD_FAILURE() << "open " << path << ": " << strerror(errno);
        return found;
    }
    constexpr unsigned batch = 256;
    std::vector<char> buffer(sizeof(fiemap) + batch * sizeof(fiemap_extent));
    auto *map = reinterpret_cast<fiemap *>(buffer.data());
    unsigned long long start = 0;
    int extents = 0, shared = 0;
    bool last = false;
    while (!last) {
        std::fill(buffer.begin(), buffer.end(), 0);
        map->fm_start = start;
        map->fm_length = FIEMAP_MAX_OFFSET - start;
        map->fm_flags = FIEMAP_FLAG_SYNC;
        map->fm_extent_count = batch;
        if (ioctl(fd, FS_IOC_FIEMAP, map) != 0) {
            close(fd);
            return found;  // no extent map on this file system
        }
        if (map->fm_mapped_extents == 0) break;
        for (unsigned i = 0; i < map->fm_mapped_extents; ++i) {
            const fiemap_extent &e = map->fm_extents[i];
            ++extents;
            if (e.fe_flags & FIEMAP_EXTENT_SHARED) ++shared;
            if (e.fe_flags & FIEMAP_EXTENT_LAST) last = true;
            start = e.fe_logical + e.fe_length;
        }
    }
    close(fd);
    found.extents = extents;
    found.shared = shared;
    return found;
}

long long allocated_bytes(const std::string &path) {
    return static_cast<long long>(stat_of(path).st_blocks) * 512;
}

}  // namespace ts
