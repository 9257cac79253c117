// A safe copy killed at random moments: the target always holds the old or the
// new contents in full, and the only leftovers are our temporaries.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

#include "fault_helpers.h"

namespace {

using Clock = std::chrono::steady_clock;

TEST(Interruption, KilledSafeCopyLeavesOldOrNewInFull) {
    ts::TempDir temp;
    ts::TwoVersions versions;
    ASSERT_NO_FATAL_FAILURE(ts::make_two_versions(temp, 12 << 20, 11, versions));
    const auto &[contents, sources, dir, target] = versions;

    // How long an undisturbed run takes (the slowest of a few) sets the range
    // of the kill moments.
    long full_run_us = 0;
    for (int i = 0; i < 4; ++i) {
        auto start = Clock::now();
        ASSERT_EQ(ts::wait_for(ts::start_install({"-S", sources[i % 2], target})), 0);
        auto took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
        full_run_us = std::max(full_run_us, static_cast<long>(took));
    }
    int current = 1;

    std::mt19937 random(12345);
    int killed = 0, completed = 0, temporaries_left = 0, replaced = 0;
    // At least 60 rounds, and on until every phase has been hit a few times.
    auto enough = [&] { return killed >= 10 && temporaries_left >= 5 && replaced >= 5; };
    for (int round = 0; round < 400 && (round < 60 || !enough()); ++round) {
        int next = 1 - current;
        pid_t pid = ts::start_install({"-S", sources[next], target});
        ASSERT_GT(pid, 0);
        long delay_us = std::uniform_int_distribution<long>(0, full_run_us * 3 / 2)(random);
        usleep(static_cast<useconds_t>(delay_us));
        kill(pid, SIGKILL);
        int status = ts::wait_for(pid);
        if (status == 128 + SIGKILL) {
            ++killed;
        } else {
            ASSERT_EQ(status, 0) << "round " << round;
            ++completed;
        }

        std::string now = ts::read_file(target);
        bool is_old = now == contents[current], is_new = now == contents[next];
        ASSERT_TRUE(is_old || is_new)
            << "round " << round << ": the target holds " << now.size() << " bytes of neither version";
        if (status == 0) {
            ASSERT_TRUE(is_new) << "round " << round;
        }
        if (is_new) {
            current = next;
            ++replaced;
        }

        auto extra = ts::unexpected_entries(dir, {"target"}, true);
        ASSERT_EQ(extra, std::vector<std::string>{}) << "round " << round;
        for (const auto &name : ts::temporaries(dir)) {
            ++temporaries_left;
            unlink((dir + "/" + name).c_str());
        }
    }
    std::printf(
        "%d runs killed, %d completed, %d replaced the target, %d left a temporary; "
        "a run takes up to %ld us\n",
        killed, completed, replaced, temporaries_left, full_run_us);
    // Kills must have struck in every phase: before the temporary, while it was
    // written, and after the rename.
    EXPECT_TRUE(enough());
}

}  // namespace
