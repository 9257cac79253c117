// Running the command: in the detached process itself without -p and -r,
// with the chosen directory and streams, as another user, and the failures
// reported by the process that would have run it.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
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

// The shell writes its own pid ($$) to pid_out and then execs sleep, so the recorded pid is the
// very process that ends up running sleep, and /proc can be read for it after the launcher has
// returned.
TEST_P(Unsupervised, CommandBecomesTheDetachedProcess) {
    const UnsupervisedCase &c = GetParam();
    std::string in = tmp / "in", out = tmp / "out", err = tmp / "err", pid_out = tmp / "command.pid";
    ts::write_file(in, "input\n");
    std::vector<std::string> args = c.options;
    args.insert(args.end(),
                {"sh", "-c", "echo hello; echo oops >&2; echo $$ > '" + pid_out + "'; exec sleep 30"});
    // A status of 0 only says the launcher itself finished; the command's pid is learned from
    // pid_out, not from the launcher.
    ASSERT_EQ(ts::launch(ts::Launch(args).at(tmp.path()).input(in).output(out).errors(err)), 0);

    // Polled because the detached shell writes pid_out on its own schedule; read_pid_file gives 0
    // until the file holds a pid.
    ASSERT_TRUE(ts::wait_until([&] { return ts::read_pid_file(pid_out) != 0; }));
    pid_t command = ts::read_pid_file(pid_out);
    procs.track(command);
    // Both echoes run before the pid is written, so once sleep has replaced the shell, out and err
    // already hold everything the command will write.
    ASSERT_TRUE(ts::wait_exec(command, "sleep"));

    // No process stays between us (the subreaper) and the command.
    EXPECT_EQ(ts::parent_of(command), getpid());
    // Exactly one child: any intermediate process or supervisor still alive would show up here
    // next to the command.
    EXPECT_EQ(ts::children_of(getpid()), std::vector<pid_t>{command});
    // A session of its own, without a controlling terminal.
    EXPECT_EQ(ts::stat_field(command, 6), std::to_string(command));
    // Field 7 is tty_nr, which is 0 when the process has no controlling terminal.
    EXPECT_EQ(ts::stat_field(command, 7), "0");

    std::string proc = "/proc/" + std::to_string(command);
    // The launch runs in tmp (at(tmp.path())), so without -c the working directory stays tmp.
    EXPECT_EQ(ts::link_of(proc + "/cwd"), c.root_directory ? "/" : tmp.path());
    // link_of reads the /proc/<pid>/fd symlink, whose target for a redirected stream is the file's
    // path; with -f all three point at /dev/null instead of the launcher's files.
    const std::string expected_fds[3] = {c.null_streams ? "/dev/null" : in,
                                         c.null_streams ? "/dev/null" : out,
                                         c.null_streams ? "/dev/null" : err};
    for (int fd = 0; fd < 3; ++fd)
        EXPECT_EQ(ts::link_of(proc + "/fd/" + std::to_string(fd)), expected_fds[fd]) << "fd " << fd;
    // With -f nothing reaches out or err, so each reads as "" whether or not it was ever created.
    EXPECT_EQ(ts::read_file_or_empty(out), c.null_streams ? "" : "hello\n");
    EXPECT_EQ(ts::read_file_or_empty(err), c.null_streams ? "" : "oops\n");
}

// "-cf" checks that bundled short options act like separate ones; in "LastRepeatWins" a second -c
// after -f leaves both effects on, so it expects true/true. The lambda names each instance after
// its case, e.g. Daemon/Unsupervised.CommandBecomesTheDetachedProcess/Plain.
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
    // The whole argument list handed to the launcher, options and command alike.
    std::vector<std::string> args;  // "PIDFILE" is replaced by the pid file's path
    // The exact text expected on standard error; a second report or extra text makes the
    // comparison fail.
    std::string message;
    // Whether -p is given, which picks the expected exit status: 0 from the supervisor, 1 from the
    // unsupervised process.
    bool supervised;
};

void PrintTo(const CommandFailureCase &c, std::ostream *os) { *os << c.name; }

class CommandFailure : public ts::DaemonTest, public ::testing::WithParamInterface<CommandFailureCase> {};

TEST_P(CommandFailure, IsReportedByTheDetachedSide) {
    const CommandFailureCase &c = GetParam();
    std::string pid_file = tmp / "x.pid", err = tmp / "err";
    // with_pid_file swaps each "PIDFILE" placeholder for pid_file; cases without it pass through
    // unchanged.
    std::vector<std::string> args = ts::with_pid_file(c.args, pid_file);
    ASSERT_EQ(ts::launch(ts::Launch(args).at(tmp.path()).errors(err)), 0);
    // only_detached returns 0 when no detached process is found, hence the check that follows.
    pid_t detached = only_detached();
    ASSERT_NE(detached, 0);
    // wait_gone yields the exit status of the process it waited for: 1 where the detached process
    // itself failed to run the command, 0 where a supervisor reported the child's failure.
    EXPECT_EQ(ts::wait_gone(detached), c.supervised ? 0 : 1);
    // Polled because standard error may still be written after the process is gone from view; on
    // failure the actual text is printed.
    EXPECT_TRUE(ts::wait_until([&] { return ts::read_file_or_empty(err) == c.message; }))
        << ts::read_file_or_empty(err);
    // Unsupervised cases never ask for a pid file; supervised ones must have removed theirs after
    // the failure.
    EXPECT_FALSE(ts::exists(pid_file));
}

// "MissingPath" is reported with the path exactly as given, and with -c it is not resolved against
// "/". The unknown-user cases fail before any exec, so "true" never runs.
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
    // An empty pw_shell is replaced by /bin/sh, the SHELL value the command is then expected to
    // get.
    std::string home = pw->pw_dir, shell = *pw->pw_shell ? pw->pw_shell : "/bin/sh";
    // getgrouplist returns -1 when the account has more than 64 groups, which fails the assertion;
    // on success ngroups holds the real count.
    std::vector<gid_t> groups(64);
    int ngroups = static_cast<int>(groups.size());
    ASSERT_GE(getgrouplist("nobody", gid, groups.data(), &ngroups), 0);
    groups.resize(static_cast<size_t>(ngroups));
    std::sort(groups.begin(), groups.end());
    // Sorted and without duplicates, so the list can be compared with the kernel's Groups line in
    // that order.
    groups.erase(std::unique(groups.begin(), groups.end()), groups.end());

    // By name, and by user id where no account has that id as its name.
    for (const std::string &user : {std::string("nobody"), std::to_string(uid)}) {
        SCOPED_TRACE("-u " + user);
        // The pid file sits in a folder only root may write: it is written before
        // the switch of user.
        std::string pid_file = tmp / "user.pid";
        ASSERT_EQ(ts::launch(ts::Launch({"-u", user, "-p", pid_file, "sleep", "30"}).at(tmp.path())), 0);
        pid_t command, supervisor;
        // find_supervised takes the command's pid from the pid file and its supervisor as that
        // pid's parent, failing fatally if either is missing.
        ASSERT_NO_FATAL_FAILURE(find_supervised(pid_file, "sleep", command, supervisor));

        std::string u = std::to_string(uid), g = std::to_string(gid);
        // The Uid line holds the real, effective, saved and filesystem ids separated by tabs; all
        // four must be the account's, or the command could switch back to root.
        EXPECT_EQ(ts::status_field(command, "Uid"), u + "\t" + u + "\t" + u + "\t" + u);
        EXPECT_EQ(ts::status_field(command, "Gid"), g + "\t" + g + "\t" + g + "\t" + g);
        std::string expected_groups;
        for (gid_t x : groups) expected_groups += (expected_groups.empty() ? "" : " ") + std::to_string(x);
        EXPECT_EQ(ts::status_field(command, "Groups"), expected_groups);
        for (const auto &[name, value] : std::vector<std::pair<std::string, std::string>>{
                 {"USER", "nobody"}, {"LOGNAME", "nobody"}, {"HOME", home}, {"SHELL", shell}}) {
            bool found = false;
            // found tells an unset variable apart from one set to an empty value.
            EXPECT_EQ(ts::env_of(command, name, &found), value) << name;
            EXPECT_TRUE(found) << name;
        }
        // The supervisor keeps its own identity so that it can remove the pid file.
        EXPECT_EQ(ts::status_field(supervisor, "Uid"), "0\t0\t0\t0");
        // Removing the pid file from a root-only folder needs the supervisor's root identity,
        // checked just above.
        ASSERT_EQ(kill(supervisor, SIGTERM), 0);
        EXPECT_EQ(ts::wait_gone(supervisor), 0);
        EXPECT_FALSE(ts::exists(pid_file));
    }
}

// With -u the other account gets no descriptor of root's but the output
// streams, and no terminal to read root's typing from; without -u the
// command keeps what the launcher had.
struct HandOverCase {
    // Case name used for the test's label.
    const char *name;
    // Options placed before "-p PIDFILE sleep 30".
    std::vector<std::string> options;
    // Whether the options switch the command to another account and so should strip its inherited
    // descriptors.
    bool another_user;
};

void PrintTo(const HandOverCase &c, std::ostream *os) { *os << c.name; }

// The pty master is kept as a member so that TearDown closes it even when an assertion ends the
// test early.
class DescriptorsHandedOver : public ts::DaemonTest, public ::testing::WithParamInterface<HandOverCase> {
protected:
    void TearDown() override {
        ts::DaemonTest::TearDown();
        // -1 means the test was skipped before the terminal was opened.
        if (terminal != -1) close(terminal);
    }
    int terminal = -1;
};

TEST_P(DescriptorsHandedOver, OnlyTheOutputStreamsReachAnotherUser) {
    const HandOverCase &c = GetParam();
    if (c.another_user && !ts::is_root()) GTEST_SKIP() << "switching to another account needs root";
    // O_NOCTTY keeps the pty from becoming the test's controlling terminal; O_CLOEXEC keeps the
    // master out of every launched process.
    terminal = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(terminal, 0);
    // grantpt and unlockpt are required before the slave side can be opened by the path ptsname
    // returns.
    ASSERT_EQ(grantpt(terminal), 0);
    ASSERT_EQ(unlockpt(terminal), 0);
    std::string terminal_path = ptsname(terminal), secret = tmp / "secret", out = tmp / "out",
                err = tmp / "err";
    // Mode 0600 makes the file readable only by its owner, the way a root-only file would be.
    ts::write_file(secret, "root only\n", 0600);
    std::string pid_file = tmp / "x.pid";
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"-p", pid_file, "sleep", "30"});
    ts::Launch request(args);
    request.input(terminal_path).output(out).errors(err);
    // As root's `exec 7</etc/shadow` would leave it.
    request.before_exec = [secret] {
        int fd = open(secret.c_str(), O_RDONLY);
        if (fd < 0 || dup2(fd, 7) != 7) _exit(123);
    };
    ASSERT_EQ(ts::launch(request), 0) << ts::read_file_or_empty(err);
    pid_t command, supervisor;
    ASSERT_NO_FATAL_FAILURE(find_supervised(pid_file, "sleep", command, supervisor));

    std::string fd_dir = "/proc/" + std::to_string(command) + "/fd/";
    // With -u, standard input moves off the terminal to /dev/null, while standard output and error
    // stay on the launcher's files.
    EXPECT_EQ(ts::link_of(fd_dir + "0"), c.another_user ? "/dev/null" : terminal_path);
    EXPECT_EQ(ts::link_of(fd_dir + "1"), out);
    EXPECT_EQ(ts::link_of(fd_dir + "2"), err);
    // link_of gives "" for a descriptor that is not open, so with -u descriptor 7 must have been
    // closed.
    EXPECT_EQ(ts::link_of(fd_dir + "7"), c.another_user ? "" : secret);
}

INSTANTIATE_TEST_SUITE_P(Daemon, DescriptorsHandedOver,
                         ::testing::Values(HandOverCase{"AnotherUser", {"-u", "nobody"}, true},
                                           HandOverCase{"SameUser", {}, false}),
                         [](const auto &info) { return std::string(info.param.name); });

// With -u, PATH and the file creation mask come from login.defs as a Linux
// login takes them, with its defaults where the file says nothing; each case
// runs with its own login.defs bound over the system's in a private mount
// namespace.
struct LoginDefsCase {
    const char *name;
    // Account passed to -u, which also selects ENV_SUPATH (root) or ENV_PATH (others).
    const char *user;
    // Full text of the login.defs bound over the system's file.
    std::string login_defs;
    // path is $PATH as echoed; mask is the four-digit octal that the shell's umask prints.
    std::string path, mask;  // as the command sees them
};

void PrintTo(const LoginDefsCase &c, std::ostream *os) { *os << c.name; }

class LoginDefs : public ts::DaemonTest, public ::testing::WithParamInterface<LoginDefsCase> {};

TEST_P(LoginDefs, GivePathAndMask) {
    const LoginDefsCase &c = GetParam();
    if (!ts::is_root()) GTEST_SKIP() << "binding a file over /etc/login.defs needs root";
    std::string login_defs = tmp / "login.defs", out = tmp / "out";
    ts::write_file(login_defs, c.login_defs);
    // The shell prints $PATH, then its umask, so the output has exactly two lines.
    ts::Launch request({"-u", c.user, "/bin/sh", "-c", "echo \"$PATH\"; umask"});
    request.output(out);
    // The launcher's umask 077 differs from both 0022 and 0027, so a mask that was merely
    // inherited would show in those cases.
    request.umask = 077;
    // Runs in the launcher's process before exec: a new mount namespace, / made recursively
    // private so the bind does not reach the host, then the test file bound over /etc/login.defs;
    // the daemon inherits that namespace. Exit status 123 marks a failed setup.
    request.before_exec = [login_defs] {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(login_defs.c_str(), "/etc/login.defs", nullptr, MS_BIND, nullptr) != 0)
            _exit(123);
    };
    ASSERT_EQ(ts::launch(request), 0);
    pid_t detached = only_detached();
    // The shell exits 0 after printing, so a status of 0 shows the detached process ran it to the
    // end.
    EXPECT_EQ(ts::wait_gone(detached), 0);
    EXPECT_EQ(ts::read_file_or_empty(out), c.path + "\n" + c.mask + "\n");
}

// One entry is separated by a tab, the other by two spaces; both must parse. ENV_SUPATH gives
// root's PATH and ENV_PATH everyone else's, both with the "PATH=" prefix.
const std::string ENTRIES =
    "ENV_SUPATH\tPATH=/opt/root:/usr/bin:/bin\nENV_PATH  PATH=/opt/user:/usr/bin:/bin\nUMASK 027\n";

// "BareListLastWins" gives the list without "PATH=", with leading blanks and a trailing "#
// comment", and expects the later entry to win; "UMASK 9" is not taken over 0077. "Defaults" sets
// only unrelated keys, and an empty file for root yields the longer sbin PATH.
INSTANTIATE_TEST_SUITE_P(
    Daemon, LoginDefs,
    ::testing::Values(LoginDefsCase{"Entries", "nobody", ENTRIES, "/opt/user:/usr/bin:/bin", "0027"},
                      LoginDefsCase{"EntriesForRoot", "root", ENTRIES, "/opt/root:/usr/bin:/bin", "0027"},
                      LoginDefsCase{
                          "BareListLastWins", "nobody",
                          "ENV_PATH /first\n  ENV_PATH /usr/bin:/bin # comment\nUMASK 0077\nUMASK 9\n",
                          "/usr/bin:/bin", "0077"},
                      LoginDefsCase{"Defaults", "nobody", "# nothing set\nMAIL_DIR /var/mail\n",
                                    "/usr/local/bin:/usr/bin:/bin", "0022"},
                      LoginDefsCase{"DefaultsForRoot", "root", "",
                                    "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "0022"}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
