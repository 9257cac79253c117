// Helpers for the fault tests: running the installer under libfiu, starting
// processes without waiting for them, looking for leftovers.
#pragma once

#include <gtest/gtest.h>
#include <string>
#include <sys/types.h>
#include <vector>

#include "test_support.h"

namespace faults {

using ts::install;

// The same run under fiu-run with the POSIX wrappers preloaded; each command is
// one libfiu control line ("enable name=posix/io/rw/write,failinfo=5").
ts::RunResult install_under_fiu(const std::vector<std::string> &fiu_commands,
                                const std::vector<std::string> &args, ts::RunOptions options = {});

// Why libfiu cannot be preloaded into the programs here, or "" when it can.
std::string fiu_unusable();

// Whether a program can be found along PATH.
bool have_program(const std::string &name);

// Start argv[0] with standard input from /dev/null and standard output and
// error into the given files (or /dev/null when empty), without DONTSTRIP and
// STRIPBIN; returns the pid. Given a gate (a pipe), the child waits before its
// exec until every write end is closed, so that many can be let go at once.
pid_t spawn(const std::vector<std::string> &argv, const std::string &out_file = "",
            const std::string &err_file = "", const int *gate = nullptr);

// Wait for a child started by spawn: exit status, or 128 + signal number.
int wait_for(pid_t pid);

// Names in dir that are neither in `expected` nor temporaries of ours when
// temporaries are allowed.
std::vector<std::string> unexpected_entries(const std::string &dir, const std::vector<std::string> &expected,
                                            bool temporaries_allowed = false);

// A relative directory path of exactly `length` bytes (components of at most
// 200 bytes), created below base. Returns the relative path.
std::string make_directory_of_length(const std::string &base, size_t length);

// Give a file an old modification time, to tell later whether it was written
// again (inode numbers are reused too readily to show that).
constexpr time_t OLD_TIME = 1000000000;
void make_old(const std::string &path);
bool still_old(const std::string &path);

// text with the random part of every temporary's name ("INS@" and four
// letters or digits) replaced by "XXXX", so messages can be compared whole.
std::string mask_temporaries(std::string text);

}  // namespace faults
