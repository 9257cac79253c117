// Pid files land where their path names them, relative or absolute, and are
// removed from there even after the process has changed its directory.
#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "pidfile.h"
#include "test_support.h"

namespace {

// Opens path from inside `from`, writes our pid, moves elsewhere, removes it.
void check_lifecycle(const std::string &path, const std::string &from, const std::string &expected_file) {
    char previous[4096];
    ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
    ASSERT_EQ(chdir(from.c_str()), 0);
    pid_t other = -1;
    PidFile *handle = pidfile_open(path.c_str(), 0600, &other);
    ASSERT_NE(handle, nullptr) << path << ": " << strerror(errno);
    EXPECT_EQ(pidfile_write(handle), 0);
    EXPECT_EQ(chdir("/"), 0);
    EXPECT_EQ(ts::read_file(expected_file), std::to_string(getpid()) + "\n") << path;
    EXPECT_EQ(ts::stat_of(expected_file).st_mode & 07777, 0600u);
    EXPECT_EQ(pidfile_remove(handle), 0);
    EXPECT_FALSE(ts::exists(expected_file)) << path;
    EXPECT_EQ(chdir(previous), 0);
}

TEST(PidFile, LandsWhereItsPathNamesIt) {
    ts::TempDir dir;
    ASSERT_EQ(mkdir((dir / "run").c_str(), 0755), 0);
    check_lifecycle("x.pid", dir.path(), dir / "x.pid");
    check_lifecycle("run/x.pid", dir.path(), dir / "run/x.pid");
    check_lifecycle(dir / "run/y.pid", "/", dir / "run/y.pid");
}

TEST(PidFile, InTheRootDirectory) {
    if (access("/", W_OK) != 0) GTEST_SKIP() << "the root directory is not writable here (needs root)";
    ts::TempDir dir;
    std::string name = "/sysutils-pidfile-test-" + std::to_string(getpid()) + ".pid";
    check_lifecycle(name, dir.path(), name);
    EXPECT_FALSE(ts::exists(dir.path() + name)) << "created in the working directory instead";
    unlink(name.c_str());
}

// A rewrite over whatever the file held before leaves exactly our pid.
TEST(PidFile, RewriteLeavesOnlyThePid) {
    ts::TempDir dir;
    std::string path = dir / "x.pid", ours = std::to_string(getpid()) + "\n";
    for (std::string before : {std::string("2147483647\n"), std::string("1\n"), ours, std::string(40, '9')}) {
        PidFile *handle = pidfile_open(path.c_str(), 0600, nullptr);
        ASSERT_NE(handle, nullptr) << strerror(errno);
        ts::write_file(path, before, 0600);
        EXPECT_EQ(pidfile_write(handle), 0);
        EXPECT_EQ(ts::read_file(path), ours) << "over \"" << before << "\"";
        EXPECT_EQ(pidfile_remove(handle), 0);
    }
}

// A second opener names the holder once its pid is written, even a while
// after the lock was taken, and never a pid it made up when none comes.
TEST(PidFile, OtherOpenerWaitsForTheHoldersPid) {
    for (int write_after_ms : {300, -1}) {
        ts::TempDir dir;
        std::string path = dir / "x.pid";
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        pid_t holder = ts::start_function([&] {
            PidFile *handle = pidfile_open(path.c_str(), 0600, nullptr);
            if (handle == nullptr || write(ready[1], "x", 1) != 1) _exit(1);
            if (write_after_ms >= 0) {
                ts::sleep_ms(write_after_ms);
                pidfile_write(handle);
            }
            pause();
        });
        close(ready[1]);
        char byte;
        ASSERT_EQ(read(ready[0], &byte, 1), 1);
        close(ready[0]);
        pid_t other = -1;
        errno = 0;
        EXPECT_EQ(pidfile_open(path.c_str(), 0600, &other), nullptr);
        EXPECT_EQ(errno, EEXIST);
        EXPECT_EQ(other, write_after_ms >= 0 ? holder : 0)
            << "holder writing after " << write_after_ms << " ms";
        kill(holder, SIGKILL);
        ts::wait_for(holder);
    }
}

// Removing takes away only the file we hold: whatever has taken the name
// since (a file renamed over it, a link) stays.
TEST(PidFile, RemoveLeavesWhatTookTheNameSince) {
    for (bool as_link : {false, true}) {
        ts::TempDir dir;
        std::string path = dir / "x.pid", other = dir / "other";
        PidFile *handle = pidfile_open(path.c_str(), 0600, nullptr);
        ASSERT_NE(handle, nullptr) << strerror(errno);
        ts::write_file(other, "precious\n");
        if (as_link)
            ASSERT_EQ(unlink(path.c_str()) == 0 && symlink(other.c_str(), path.c_str()) == 0, true);
        else
            ASSERT_EQ(rename(other.c_str(), path.c_str()), 0);
        pidfile_remove(handle);
        EXPECT_TRUE(ts::exists(path)) << (as_link ? "link" : "file") << " removed";
        EXPECT_EQ(ts::read_file(as_link ? other : path), "precious\n");
    }
}

// Two processes taking and giving back one pid file in a loop: whoever holds
// it finds its own pid at the name, never a lock on a file that lost its
// name between another's open and lock.
TEST(PidFile, HolderIsAlwaysTheFileAtTheName) {
    constexpr int ROUNDS = 3000;
    ts::TempDir dir;
    std::string path = dir / "x.pid";
    auto take_and_give_back = [path] {
        int wrong = 0;
        std::string ours = std::to_string(getpid()) + "\n";
        for (int round = 0; round < ROUNDS; ++round) {
            PidFile *handle = pidfile_open(path.c_str(), 0600, nullptr);
            if (handle == nullptr) continue;
            pidfile_write(handle);
            if (ts::read_file_or_empty(path) != ours) ++wrong;
            pidfile_remove(handle);
        }
        _exit(wrong == 0 ? 0 : 1);
    };
    pid_t first = ts::start_function(take_and_give_back), second = ts::start_function(take_and_give_back);
    EXPECT_EQ(ts::wait_for(first, 60000), 0);
    EXPECT_EQ(ts::wait_for(second, 60000), 0);
}

}  // namespace
