// Helpers shared by the installer's program tests.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "test_support.h"

namespace install_test {

inline const std::string usage_text =
    "usage: install [-bCcMpSsv] [-B suffix] [-f flags] [-g group] [-m mode]\n"
    "               [-o owner] file1 file2\n"
    "       install [-bCcMpSsv] [-B suffix] [-f flags] [-g group] [-m mode]\n"
    "               [-o owner] file1 ... fileN directory\n"
    "       install -d [-v] [-g group] [-m mode] [-o owner] directory ...\n";

using ts::install;
using ts::temporaries;

// A stand-in strip program: appends its arguments, one per line, to
// <name>.log in the folder, then runs body (with "$1" the file to strip).
inline std::string strip_script(const ts::TempDir &dir, const std::string &name, const std::string &body) {
    std::string path = dir / name;
    ts::write_file(
        path, "#!/bin/sh\nfor a; do printf '%s\\n' \"$a\"; done >> '" + path + ".log'\n" + body + "\n", 0755);
    return path;
}

inline std::string strip_log(const std::string &script) {
    return ts::exists(script + ".log") ? ts::read_file(script + ".log") : std::string();
}

inline ino_t inode_of(const std::string &path) { return ts::stat_of(path).st_ino; }
inline mode_t mode_of(const std::string &path) { return ts::stat_of(path).st_mode & 07777; }

inline void set_times(const std::string &path, time_t atime, long atime_ns, time_t mtime, long mtime_ns) {
    struct timespec times[2] = {{atime, atime_ns}, {mtime, mtime_ns}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path << ": " << strerror(errno);
}

// Linux inode attributes (FS_*_FL) of a file, or -1 when they cannot be read.
inline long attributes_of(const std::string &path) {
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    int flags = 0;
    int r = ioctl(fd, FS_IOC_GETFLAGS, &flags);
    close(fd);
    return r == 0 ? flags : -1;
}

// A file system mounted on a fresh folder for one test; unmounted when the
// object goes away, whatever the test's outcome.
class Mount {
public:
    Mount(const std::string &dir, const char *type, const char *options) : dir_(dir) {
        mkdir(dir.c_str(), 0755);
        mounted_ = mount(type, dir.c_str(), type, 0, options) == 0;
        if (!mounted_) error_ = strerror(errno);
    }
    ~Mount() {
        if (!mounted_) return;
        ts::sh("chattr -R -i -a '" + dir_ + "' >/dev/null 2>&1");
        if (umount2(dir_.c_str(), 0) != 0) umount2(dir_.c_str(), MNT_DETACH);
    }
    Mount(const Mount &) = delete;
    Mount &operator=(const Mount &) = delete;
    bool mounted() const { return mounted_; }
    const std::string &error() const { return error_; }

private:
    std::string dir_;
    std::string error_;
    bool mounted_ = false;
};

}  // namespace install_test
