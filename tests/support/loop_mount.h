// Real file systems for tests: one made in a loop file (or a tmpfs) and
// mounted for the length of a test, and what the tests ask of the files on
// them (extents shared with another file, blocks allocated).
#pragma once

#include <memory>
#include <string>

#include "mount.h"
#include "test_support.h"

namespace ts {

// A file system of `type` ("btrfs", "xfs", "ext4" in a loop file, or "tmpfs")
// mounted on folder/name through a Mount. Unmounted as a Mount is, then its
// loop device detached and its image removed when the object goes away,
// whatever the test's outcome. When it cannot be mounted here (not root, no
// mkfs program, no such file system in the kernel, no loop device),
// mounted() is false and why_not() says why, for the test's skip. options
// are the file system's mount options ("" for its defaults).
class LoopMount {
public:
    LoopMount(const std::string &folder, const std::string &name, const std::string &type,
              const std::string &options = "");
    ~LoopMount();
    LoopMount(const LoopMount &) = delete;
    LoopMount &operator=(const LoopMount &) = delete;

    bool mounted() const { return mount_ && mount_->mounted(); }
    const std::string &why_not() const { return why_not_; }
    const std::string &path() const { return path_; }
    std::string operator/(const std::string &file) const { return path_ + "/" + file; }
    // Unmount and mount the same file system again, as a restart would;
    // false when either fails, with why_not() saying why.
    bool remount();

private:
    bool make_image(const std::string &type);
    void detach();

    std::string path_, image_, type_, options_, device_, why_not_;
    std::unique_ptr<Mount> mount_;
};

// A fresh folder for one test: the temporary folder itself when type is "",
// else a fresh file system of that type mounted inside it, so that a test
// can run once on each. ready() is false, with the reason in why_not(), when
// the file system cannot be mounted here.
class ScratchFolder {
public:
    explicit ScratchFolder(const std::string &type);
    bool ready() const { return !mount_ || mount_->mounted(); }
    std::string why_not() const { return mount_ ? mount_->why_not() : ""; }
    const std::string &path() const { return mount_ ? mount_->path() : temp_.path(); }
    std::string operator/(const std::string &name) const { return path() + "/" + name; }

private:
    TempDir temp_;
    std::unique_ptr<LoopMount> mount_;
};

// A test name part for a ScratchFolder type: "temporary_folder" for "".
std::string scratch_folder_name(const std::string &type);

// The extents of a file as FIEMAP reports them: how many, and how many of
// those share their blocks with another file. extents is -1 when the file
// system cannot tell (tmpfs).
struct Extents {
    int extents = -1;
    int shared = 0;
};
Extents extents_of(const std::string &path);

// Bytes allocated to a file (st_blocks in 512-byte units).
long long allocated_bytes(const std::string &path);

}  // namespace ts
