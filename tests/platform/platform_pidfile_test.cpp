// Pid files land where their path names them, relative or absolute, and are
// removed from there even after the process has changed its directory.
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

}  // namespace
