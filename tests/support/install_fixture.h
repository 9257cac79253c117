// The base of the tests that run the installer in a folder of their own, so
// that operands are relative to it and messages show them as given.
#pragma once

#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "test_support.h"

namespace ts {

class InstallTest : public ::testing::Test {
protected:
    // Our installer run with tmp as its working directory.
    RunResult run_here(const std::vector<std::string> &args, RunOptions options = {}) {
        options.cwd = tmp.path();
        return install(args, options);
    }
    // The same under the given umask.
    RunResult run_here(const std::vector<std::string> &args, int umask) {
        RunOptions options;
        options.umask = umask;
        return run_here(args, options);
    }

    TempDir tmp;
};

}  // namespace ts
