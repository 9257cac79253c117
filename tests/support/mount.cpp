#include "mount.h"

#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include "test_support.h"

namespace ts {

Mount::Mount(const std::string &dir, const std::string &type, const std::string &options,
             const std::string &source, unsigned long flags)
    : dir_(dir) {
    mkdir(dir.c_str(), 0755);
    const std::string &device = source.empty() ? type : source;
    mounted_ = mount(device.c_str(), dir.c_str(), type.c_str(), flags, options.c_str()) == 0;
    if (!mounted_) error_ = strerror(errno);
}

Mount::~Mount() {
    if (!unmount()) ADD_FAILURE() << "umount " << dir_ << ": " << error_ << "; detached lazily";
}

bool Mount::unmount() {
    if (!mounted_) return true;
    mounted_ = false;
    sh("chattr -R -i -a '" + dir_ + "' >/dev/null 2>&1");
    // A process of the test that has just ended may still hold a file for a
    // moment: busy is tried again for up to a second.
    for (int attempt = 0; attempt < 50; ++attempt) {
        if (umount2(dir_.c_str(), 0) == 0) return true;
        if (errno != EBUSY) break;
        sleep_ms(20);
    }
    error_ = strerror(errno);
    umount2(dir_.c_str(), MNT_DETACH);
    return false;
}

}  // namespace ts
