// A safe copy killed at random moments: the target always holds the old or the
// new contents in full, and the only leftovers are our temporaries.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fault_helpers.h"
#include "loop_mount.h"

namespace {

using Clock = std::chrono::steady_clock;

// Write contents again in two passes over alternate 64 KiB pieces, each pass
// made durable: on a file system that clones, the file then has a few hundred
// extents and a clone of it takes milliseconds, long enough for kills to
// strike while the temporary exists.
void write_in_pieces(const std::string &path, const std::string &contents) {
    constexpr size_t piece = 65536;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    for (size_t parity : {0, 1}) {
        for (size_t at = parity * piece; at < contents.size(); at += 2 * piece) {
            size_t length = std::min(piece, contents.size() - at);
            ASSERT_EQ(pwrite(fd, contents.data() + at, length, static_cast<off_t>(at)),
                      static_cast<ssize_t>(length));
        }
        ASSERT_EQ(fdatasync(fd), 0);
    }
    close(fd);
}

// Wait while still() holds and the child pid is running; a wait that ends
// with the child's own end leaves it to be reaped.
template <typename Condition>
void wait_while_running(pid_t pid, Condition still) {
    siginfo_t info = {};
    while (still() && !(waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                        info.si_pid == pid)) {
    }
}

// The moment a round's kill is sent: a random one within a run's length, or
// the first moment the temporary is seen, or the first moment the target is
// seen replaced.
enum class KillMoment { any_time, temporary_seen, target_replaced };

// Once in the temporary folder, once on btrfs, where the copy is a clone.
class Interruption : public ::testing::TestWithParam<const char *> {};

TEST_P(Interruption, KilledSafeCopyLeavesOldOrNewInFull) {
    ts::ScratchFolder temp(GetParam());
    if (!temp.ready()) GTEST_SKIP() << temp.why_not();
    ts::TwoVersions versions;
    ASSERT_NO_FATAL_FAILURE(ts::make_two_versions(temp.path(), 12 << 20, 11, versions));
    const auto &[contents, sources, dir, target] = versions;
    for (int i = 0; i < 2; ++i) ASSERT_NO_FATAL_FAILURE(write_in_pieces(sources[i], contents[i]));

    // How long an undisturbed run takes (the median of a few) sets the range
    // of the kill moments; the median, because one slow run on a busy machine
    // would put most kills after the end. The first run from each source is
    // not counted: a clone first waits for the source's data to reach the
    // disk, which the rounds after it never do.
    for (const auto &source : sources) ASSERT_EQ(ts::wait_for(ts::start_install({"-S", source, target})), 0);
    std::vector<long> runs_us;
    for (int i = 0; i < 9; ++i) {
        auto start = Clock::now();
        ASSERT_EQ(ts::wait_for(ts::start_install({"-S", sources[i % 2], target})), 0);
        runs_us.push_back(static_cast<long>(
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count()));
    }
    std::sort(runs_us.begin(), runs_us.end());
    long full_run_us = runs_us[runs_us.size() / 2];
    int current = 1;

    std::mt19937 random(12345);
    int killed = 0, completed = 0, temporaries_left = 0, replaced = 0;
    auto enough = [&] { return killed >= 10 && temporaries_left >= 5 && replaced >= 5; };
    // A fixed number of rounds, however fast the machine is: random moments
    // alone strike some phases rarely when run times vary on a busy machine,
    // so a third of the rounds each waits for the temporary or the replaced
    // target before the kill.
    for (int round = 0; round < 60; ++round) {
        int next = 1 - current;
        ino_t old_inode = ts::stat_of(target).st_ino;
        pid_t pid = ts::start_install({"-S", sources[next], target});
        ASSERT_GT(pid, 0);
        switch (static_cast<KillMoment>(round % 3)) {
        case KillMoment::any_time:
            usleep(
                static_cast<useconds_t>(std::uniform_int_distribution<long>(0, full_run_us * 3 / 2)(random)));
            break;
        case KillMoment::temporary_seen:
            wait_while_running(pid, [&] { return ts::temporaries(dir).empty(); });
            break;
        case KillMoment::target_replaced:
            wait_while_running(pid, [&] { return ts::stat_of(target).st_ino == old_inode; });
            break;
        }
        kill(pid, SIGKILL);
        int status = ts::wait_for(pid);
        if (status == ts::killed_by(SIGKILL)) {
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
        "a run takes %ld us\n",
        killed, completed, replaced, temporaries_left, full_run_us);
    // Kills must have struck in every phase: before the temporary, while it was
    // written, and after the rename.
    EXPECT_TRUE(enough());
}

INSTANTIATE_TEST_SUITE_P(Places, Interruption, ::testing::Values("", "btrfs"),
                         [](const auto &info) { return ts::scratch_folder_name(info.param); });

}  // namespace
