// The fixture shared by the daemon tests: a fresh folder, and every process
// the test started ended (by pid) and reaped when it finishes.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include "daemon_helpers.h"
#include "test_support.h"

namespace ts {

class DaemonTest : public ::testing::Test {
protected:
    void TearDown() override { procs.end_all(); }

    // With -p: wait for the pid file, then take the command from it and the
    // supervisor as the command's parent, and wait for the command's exec.
    void find_supervised(const std::string &pid_file, const std::string &name, pid_t &command,
                         pid_t &supervisor) {
        command = supervisor = 0;
        ASSERT_TRUE(wait_until([&] { return read_pid_file(pid_file) != 0; }))
            << "no pid file " << pid_file << " (contents \"" << read_file_or_empty(pid_file) << "\")";
        command = read_pid_file(pid_file);
        supervisor = parent_of(command);
        procs.track(supervisor);
        procs.track(command);
        ASSERT_NE(supervisor, 0) << "command " << command << " is already gone";
        ASSERT_NE(supervisor, getpid()) << "the command runs without a supervisor";
        ASSERT_TRUE(wait_exec(command, name)) << "command never ran " << name;
    }

    // The one detached process a launch left behind (our child through the
    // subreaper, alive or already ended).
    pid_t only_detached() {
        std::vector<pid_t> ours = children_of(getpid());
        for (pid_t p : ours) procs.track(p);
        EXPECT_EQ(ours.size(), 1u) << "detached processes: " << ours.size();
        return ours.size() == 1 ? ours[0] : 0;
    }

    TempDir tmp;
    Processes procs;
};

}  // namespace ts
