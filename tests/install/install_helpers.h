// Helpers shared by the installer's program tests: its usage text, stand-in
// strip programs, and the attributes of installed files.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "install_fixture.h"
#include "mount.h"
#include "test_support.h"

namespace ts {

// The usage text, exactly as the installer writes it.
inline const std::string install_usage =
    "usage: install [-bCcMpSsv] [-B suffix] [-f flags] [-g group] [-m mode]\n"
    "               [-o owner] file1 file2\n"
    "       install [-bCcMpSsv] [-B suffix] [-f flags] [-g group] [-m mode]\n"
    "               [-o owner] file1 ... fileN directory\n"
    "       install -d [-v] [-g group] [-m mode] [-o owner] directory ...\n";

// A stand-in strip program: appends its arguments, one per line, to
// <name>.log in the folder, then runs body (with "$1" the file to strip).
inline std::string strip_script(const TempDir &dir, const std::string &name, const std::string &body) {
    std::string path = dir / name;
    write_file(path, "#!/bin/sh\nfor a; do printf '%s\\n' \"$a\"; done >> '" + path + ".log'\n" + body + "\n",
               0755);
    return path;
}

inline std::string strip_log(const std::string &script) {
    return exists(script + ".log") ? read_file(script + ".log") : std::string();
}

inline ino_t inode_of(const std::string &path) { return stat_of(path).st_ino; }
inline mode_t mode_of(const std::string &path) { return stat_of(path).st_mode & 07777; }

// Linux inode attributes (FS_*_FL) of a file, or -1 when they cannot be read.
inline long attributes_of(const std::string &path) {
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    int flags = 0;
    int r = ioctl(fd, FS_IOC_GETFLAGS, &flags);
    close(fd);
    return r == 0 ? flags : -1;
}

}  // namespace ts
