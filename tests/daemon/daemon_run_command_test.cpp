// Running the command: in the detached process itself without -p and -r,
// with the chosen directory and streams, as another user, and the failures
// reported by the process that would have run it.
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

#include "daemon_fixture.h"

namespace {

struct UnsupervisedCase {
    const char *name;
    std::vector<std::string> options;
    bool root_directory;  // -c
    bool null_streams;    // -f
};

void PrintTo(const UnsupervisedCase &c, std::ostream *os) { *os << c.name; }

class Unsupervised : public ts::DaemonTest, public ::testing::WithParamInterface<UnsupervisedCase> {};

TEST_P(Unsupervised, CommandBecomesTheDetachedProcess) {
    const UnsupervisedCase &c = GetParam();
    std::string in = tmp / "in", out = tmp / "out", err = tmp / "err", pid_out = tmp / "command.pid";
    ts::write_file(in, "input\n");
    std::vector<std::string> args = c.options;
    args.insert(args.end(),
                {"sh", "-c", "echo hello; echo oops >&2; echo $$ > '" + pid_out + "'; exec sleep 30"});
    ASSERT_EQ(ts::launch(ts::Launch(args).at(tmp.path()).input(in).output(out).errors(err)), 0);

    ASSERT_TRUE(ts::wait_until([&] { return ts::read_pid_file(pid_out) != 0; }));
    pid_t command = ts::read_pid_file(pid_out);
    procs.track(command);
    ASSERT_TRUE(ts::wait_exec(command, "sleep"));

    // No process stays between us (the subreaper) and the command.
    EXPECT_EQ(ts::parent_of(command), getpid());
    EXPECT_EQ(ts::children_of(getpid()), std::vector<pid_t>{command});
    // A session of its own, without a controlling terminal.
    EXPECT_EQ(ts::stat_field(command, 6), std::to_string(command));
    EXPECT_EQ(ts::stat_field(command, 7), "0");

    std::string proc = "/proc/" + std::to_string(command);
    EXPECT_EQ(ts::link_of(proc + "/cwd"), c.root_directory ? "/" : tmp.path());
    const std::string expected_fds[3] = {c.null_streams ? "/dev/null" : in,
                                         c.null_streams ? "/dev/null" : out,
                                         c.null_streams ? "/dev/null" : err};
    for (int fd = 0; fd < 3; ++fd)
        EXPECT_EQ(ts::link_of(proc + "/fd/" + std::to_string(fd)), expected_fds[fd]) << "fd " << fd;
    EXPECT_EQ(ts::read_file_or_empty(out), c.null_streams ? "" : "hello\n");
    EXPECT_EQ(ts::read_file_or_empty(err), c.null_streams ? "" : "oops\n");
}

INSTANTIATE_TEST_SUITE_P(Daemon, Unsupervised,
                         ::testing::Values(UnsupervisedCase{"Plain", {}, false, false},
                                           UnsupervisedCase{"RootDirectory", {"-c"}, true, false},
                                           UnsupervisedCase{"NullStreams", {"-f"}, false, true},
                                           UnsupervisedCase{"Both", {"-cf"}, true, true},
                                           UnsupervisedCase{
                                               "LastRepeatWins", {"-c", "-f", "-c"}, true, true}),
                         [](const auto &info) { return std::string(info.param.name); });

// Failures after detaching are reported on the inherited standard error by
// the process that would have run the command. Unsupervised it exits 1;
// supervised, the supervisor removes the pid file and exits 0.
struct CommandFailureCase {
    const char *name;
    std::vector<std::string> args;  // "PIDFILE" is replaced by the pid file's path
    std::string message;
    bool supervised;
};

void PrintTo(const CommandFailureCase &c, std::ostream *os) { *os << c.name; }

class CommandFailure : public ts::DaemonTest, public ::testing::WithParamInterface<CommandFailureCase> {};

TEST_P(CommandFailure, IsReportedByTheDetachedSide) {
    const CommandFailureCase &c = GetParam();
    std::string pid_file = tmp / "x.pid", err = tmp / "err";
    std::vector<std::string> args = ts::with_pid_file(c.args, pid_file);
    ASSERT_EQ(ts::launch(ts::Launch(args).at(tmp.path()).errors(err)), 0);
    pid_t detached = only_detached();
    ASSERT_NE(detached, 0);
    EXPECT_EQ(ts::wait_gone(detached), c.supervised ? 0 : 1);
    EXPECT_TRUE(ts::wait_until([&] { return ts::read_file_or_empty(err) == c.message; }))
        << ts::read_file_or_empty(err);
    EXPECT_FALSE(ts::exists(pid_file));
}

INSTANTIATE_TEST_SUITE_P(
    Daemon, CommandFailure,
    ::testing::Values(CommandFailureCase{"MissingCommand",
                                         {"no-such-command-here", "x"},
                                         "daemon: no-such-command-here: No such file or directory\n",
                                         false},
                      CommandFailureCase{"MissingPath",
                                         {"-c", "/nonexistent/prog"},
                                         "daemon: /nonexistent/prog: No such file or directory\n",
                                         false},
                      CommandFailureCase{"MissingCommandSupervised",
                                         {"-p", "PIDFILE", "no-such-command-here"},
                                         "daemon: no-such-command-here: No such file or directory\n",
                                         true},
                      CommandFailureCase{"UnknownUser",
                                         {"-u", "no_such_user_here", "true"},
                                         "daemon: unknown user: no_such_user_here\n",
                                         false},
                      CommandFailureCase{"UnknownUserSupervised",
                                         {"-p", "PIDFILE", "-u", "no_such_user_here", "true"},
                                         "daemon: unknown user: no_such_user_here\n",
                                         true}),
    [](const auto &info) { return std::string(info.param.name); });

using DaemonUser = ts::DaemonTest;

TEST_F(DaemonUser, RunsCommandWithAccountIdentityAndEnvironment) {
    if (!ts::is_root()) GTEST_SKIP() << "switching to another account needs root";
    struct passwd *pw = getpwnam("nobody");
    if (!pw) GTEST_SKIP() << "no account named nobody on this machine";
    uid_t uid = pw->pw_uid;
    gid_t gid = pw->pw_gid;
    std::string home = pw->pw_dir, shell = *pw->pw_shell ? pw->pw_shell : "/bin/sh";
    std::vector<gid_t> groups(64);
    int ngroups = static_cast<int>(groups.size());
    ASSERT_GE(getgrouplist("nobody", gid, groups.data(), &ngroups), 0);
    groups.resize(static_cast<size_t>(ngroups));
    std::sort(groups.begin(), groups.end());
    groups.erase(std::unique(groups.begin(), groups.end()), groups.end());

    // The pid file sits in a folder only root may write: it is written before
    // the switch of user.
    std::string pid_file = tmp / "user.pid";
    ASSERT_EQ(ts::launch(ts::Launch({"-u", "nobody", "-p", pid_file, "sleep", "30"}).at(tmp.path())), 0);
    pid_t command, supervisor;
    ASSERT_NO_FATAL_FAILURE(find_supervised(pid_file, "sleep", command, supervisor));

    std::string u = std::to_string(uid), g = std::to_string(gid);
    EXPECT_EQ(ts::status_field(command, "Uid"), u + "\t" + u + "\t" + u + "\t" + u);
    EXPECT_EQ(ts::status_field(command, "Gid"), g + "\t" + g + "\t" + g + "\t" + g);
    std::string expected_groups;
    for (gid_t x : groups) expected_groups += (expected_groups.empty() ? "" : " ") + std::to_string(x);
    EXPECT_EQ(ts::status_field(command, "Groups"), expected_groups);
    for (const auto &[name, value] : std::vector<std::pair<std::string, std::string>>{
             {"USER", "nobody"}, {"LOGNAME", "nobody"}, {"HOME", home}, {"SHELL", shell}}) {
        bool found = false;
        EXPECT_EQ(ts::env_of(command, name, &found), value) << name;
        EXPECT_TRUE(found) << name;
    }
    // The supervisor keeps its own identity so that it can remove the pid file.
    EXPECT_EQ(ts::status_field(supervisor, "Uid"), "0\t0\t0\t0");
    ASSERT_EQ(kill(supervisor, SIGTERM), 0);
    EXPECT_EQ(ts::wait_gone(supervisor), 0);
    EXPECT_FALSE(ts::exists(pid_file));
}

}  // namespace
