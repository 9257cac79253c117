// A file system mounted for one test: a memory file system (tmpfs, ramfs) or
// a device such as a loop device holding an image.
#pragma once

#include <string>

namespace ts {

// Mounted on dir (made when missing) at construction; unmounted when the
// object goes away, whatever the test's outcome, after the attributes a test
// may have set (immutable, append-only) are cleared. An empty source stands
// for the type's name, as memory file systems are mounted; a device (a loop
// device holding an image) is given as source. Failing to unmount in the
// end fails the test.
class Mount {
public:
    Mount(const std::string &dir, const std::string &type, const std::string &options = "",
          const std::string &source = "", unsigned long flags = 0);
    ~Mount();
    Mount(const Mount &) = delete;
    Mount &operator=(const Mount &) = delete;

    bool mounted() const { return mounted_; }
    // Why the last mount or unmount failed (strerror's text).
    const std::string &error() const { return error_; }
    // Unmount now; false (with error() set) when the file system stayed busy
    // or could not be unmounted, in which case it is detached lazily instead.
    bool unmount();

private:
    std::string dir_;
    std::string error_;
    bool mounted_ = false;
};

}  // namespace ts
