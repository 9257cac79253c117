// Helpers shared by the installer's program tests: its usage text, and the
// stand-in strip programs and file attributes of tests/support.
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

#include "file_attributes.h"
#include "install_fixture.h"
#include "mount.h"
#include "strip_script.h"
#include "test_support.h"

namespace ts {

// The usage text, exactly as the installer writes it.
inline const std::string install_usage =
    "usage: install [-bCcMpSsv] [-B suffix] [-f flags] [-g group] [-m mode]\n"
    "               [-o owner] file1 file2\n"
    "       install [-bCcMpSsv] [-B suffix] [-f flags] [-g group] [-m mode]\n"
    "               [-o owner] file1 ... fileN directory\n"
    "       install -d [-v] [-g group] [-m mode] [-o owner] directory ...\n";

inline ino_t inode_of(const std::string &path) { return stat_of(path).st_ino; }
inline mode_t mode_of(const std::string &path) { return stat_of(path).st_mode & 07777; }

}  // namespace ts
