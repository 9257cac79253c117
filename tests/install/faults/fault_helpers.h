// Helpers for the fault tests: running the installer under libfiu, files in
// two versions, looking for leftovers.
#pragma once

#include <gtest/gtest.h>
#include <string>
#include <sys/types.h>
#include <vector>

#include "test_support.h"

namespace ts {

// Our installer run (as by install()) under fiu-run with the POSIX wrappers
// preloaded; each command is one libfiu control line
// ("enable name=posix/io/rw/write,failinfo=5").
RunResult install_under_fiu(const std::vector<std::string> &fiu_commands,
                            const std::vector<std::string> &args, RunOptions options = {});

// Our installer run (as by install()) with the calls that libfiu does not
// wrap failing as plan says: "renameat:18", "unlinkat:13:2" (only the second
// call), several separated by commas.
RunResult install_with_failing_calls(const std::string &plan, const std::vector<std::string> &args,
                                     RunOptions options = {});

// Why a library cannot be preloaded into the programs here, or "" when it can.
std::string preload_unusable();

// Why libfiu cannot be preloaded into the programs here, or "" when it can.
std::string fiu_unusable();

// Two versions of a file's contents, each in a source file in folder, and a
// target in a folder of its own ("target" in "dest") holding the first version.
struct TwoVersions {
    std::string contents[2];
    std::string sources[2];
    std::string dir;
    std::string target;
};
// Versions of `size` random bytes made from seed and seed + 1.
void make_two_versions(const std::string &folder, size_t size, unsigned seed, TwoVersions &versions);

// Names in dir that are neither in `expected` nor temporaries of ours when
// temporaries are allowed.
std::vector<std::string> unexpected_entries(const std::string &dir, const std::vector<std::string> &expected,
                                            bool temporaries_allowed = false);

// A relative directory path of exactly `length` bytes (components of at most
// 200 bytes), created below base. Returns the relative path.
std::string make_directory_of_length(const std::string &base, size_t length);

// text with the random part of every temporary's name ("INS@" and four
// letters or digits) replaced by "XXXX", so messages can be compared whole.
std::string mask_temporaries(std::string text);

}  // namespace ts
