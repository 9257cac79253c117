// The supervisor that stays behind with -p or -r: pid file and title, the
// ways supervision ends, restarts, stopped commands and the OOM score.
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <map>
#include <pwd.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "daemon_fixture.h"

namespace {

// Builds the supervisor's expected process title; for name "sleep" and command 4242 it gives
// "daemon: sleep[4242]", which cmdline_of must return.
std::string title(const std::string &name, pid_t command) {
    return "daemon: " + name + "[" + std::to_string(command) + "]";
}

// The three ways supervision can end: SIGTERM to the supervisor, SIGKILL to the command, or the
// command exiting by itself.
enum class Ending { TermToSupervisor, CommandKilled, CommandExits };

struct EndCase {
    const char *name;
    std::vector<std::string> options;  // before "-p PIDFILE"
    bool relative_pid_file;            // -p names the file relative to the launcher's directory
    // Chooses both the command to run and how the test ends it.
    Ending ending;
};

void PrintTo(const EndCase &c, std::ostream *os) { *os << c.name; }

class SupervisionEnd : public ts::DaemonTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(SupervisionEnd, RemovesPidFileAndExitsZero) {
    const EndCase &c = GetParam();
    // With -c, both the command and the supervisor are expected to work in "/" rather than tmp.
    bool root_directory = std::find(c.options.begin(), c.options.end(), "-c") != c.options.end();
    std::string pid_file = tmp / "x.pid", stop = tmp / "stop";
    std::vector<std::string> args = c.options;
    args.push_back("-p");
    // The relative "x.pid" is taken against tmp, where the launcher runs. Under -c the
    // supervisor's own cwd is "/", so the final removal checks that the name is still resolved in
    // the launcher's directory.
    args.push_back(c.relative_pid_file ? "x.pid" : pid_file);
    std::string name = "sleep";
    if (c.ending == Ending::CommandExits) {
        name = "sh";
        // The shell polls every 0.02 s for the stop file, so it exits only once the test writes
        // it; the supervised name is then "sh".
        args.insert(args.end(), {"sh", "-c", "while [ ! -e '" + stop + "' ]; do sleep 0.02; done"});
    } else {
        args.push_back("sleep");
        args.push_back("30");
    }
    ASSERT_EQ(ts::launch(ts::Launch(args).at(tmp.path())), 0);
    pid_t command, supervisor;
    ASSERT_NO_FATAL_FAILURE(find_supervised(pid_file, name, command, supervisor));

    EXPECT_EQ(ts::read_file_or_empty(pid_file), std::to_string(command) + "\n");
    // Masking with 07777 drops the file-type bits, leaving the permissions and special bits, which
    // must be exactly 0600.
    EXPECT_EQ(ts::stat_of(pid_file).st_mode & 07777, 0600u);
    // Polled because the supervisor retitles itself some time after starting the command.
    EXPECT_TRUE(ts::wait_until([&] { return ts::cmdline_of(supervisor) == title(name, command); }))
        << "title \"" << ts::cmdline_of(supervisor) << "\"";
    // flock -n exits 1 when it cannot take the lock at once, so 1 shows the supervisor holds it; 0
    // would mean the file is unlocked.
    EXPECT_EQ(ts::run({"flock", "-n", pid_file, "true"}).status, 1) << "pid file not locked";
    std::string fd_dir = "/proc/" + std::to_string(command) + "/fd";
    // No open descriptor of the command may lead to the pid file or its directory.
    for (const auto &fd : ts::list_dir(fd_dir)) {
        std::string target = ts::link_of(fd_dir + "/" + fd);
        EXPECT_NE(target, pid_file) << "the command inherited the pid file as fd " << fd;
        EXPECT_NE(target, tmp.path()) << "the command inherited the pid file's directory as fd " << fd;
    }
    EXPECT_EQ(ts::link_of("/proc/" + std::to_string(command) + "/cwd"), root_directory ? "/" : tmp.path());
    EXPECT_EQ(ts::link_of("/proc/" + std::to_string(supervisor) + "/cwd"), root_directory ? "/" : tmp.path());

    switch (c.ending) {
    case Ending::TermToSupervisor: ASSERT_EQ(kill(supervisor, SIGTERM), 0); break;
    case Ending::CommandKilled: ASSERT_EQ(kill(command, SIGKILL), 0); break;
    case Ending::CommandExits: ts::write_file(stop, ""); break;
    }
    // For TermToSupervisor the command ends only if the supervisor passes the termination on.
    EXPECT_NE(ts::wait_gone(command), -1) << "the command still runs";
    EXPECT_EQ(ts::wait_gone(supervisor, 4000), 0) << "the supervisor did not end with status 0";
    EXPECT_FALSE(ts::exists(pid_file)) << "pid file left behind";
    // None of these cases may restart: the only -r case ends through the supervisor's SIGTERM, so
    // afterwards no child of the test may remain.
    EXPECT_TRUE(ts::children_of(getpid()).empty()) << "a command was started again";
}

INSTANTIATE_TEST_SUITE_P(
    Daemon, SupervisionEnd,
    ::testing::Values(EndCase{"TermToSupervisor", {}, false, Ending::TermToSupervisor},
                      EndCase{"TermToRestartingSupervisor", {"-r"}, false, Ending::TermToSupervisor},
                      EndCase{"CommandKilled", {}, false, Ending::CommandKilled},
                      EndCase{"CommandExits", {"-f"}, false, Ending::CommandExits},
                      EndCase{"RootDirectoryRelativePidFileTerm", {"-c"}, true, Ending::TermToSupervisor},
                      EndCase{"RootDirectoryRelativePidFileExit", {"-c", "-f"}, true, Ending::CommandExits},
                      EndCase{"RelativePidFileKilled", {}, true, Ending::CommandKilled}),
    [](const auto &info) { return std::string(info.param.name); });

// Started with its standard streams closed, the launcher gets the lowest
// descriptors for the pid file and its directory; pointing the streams at
// /dev/null (-f) must not take the file or its lock away.
using DaemonClosedStreams = ts::DaemonTest;

TEST_F(DaemonClosedStreams, PidFileKeepsItsLockAndIsRemoved) {
    std::string pid_file = tmp / "x.pid";
    // without_streams starts the launcher with descriptors 0–2 closed, so the pid file and its
    // directory are opened on the lowest free numbers, inside the range -f redirects.
    ASSERT_EQ(ts::launch(ts::Launch({"-f", "-p", pid_file, "sleep", "30"}).without_streams()), 0);
    pid_t command, supervisor;
    ASSERT_NO_FATAL_FAILURE(find_supervised(pid_file, "sleep", command, supervisor));
    // The lock check runs after -f has redirected 0–2; a lock held through one of those numbers
    // would have been lost with it.
    EXPECT_EQ(ts::run({"flock", "-n", pid_file, "true"}).status, 1) << "pid file not locked";
    for (int fd = 0; fd < 3; ++fd)
        EXPECT_EQ(ts::link_of("/proc/" + std::to_string(command) + "/fd/" + std::to_string(fd)), "/dev/null")
            << "fd " << fd;

    ASSERT_EQ(kill(supervisor, SIGTERM), 0);
    EXPECT_NE(ts::wait_gone(command), -1) << "the command still runs";
    EXPECT_EQ(ts::wait_gone(supervisor, 4000), 0);
    EXPECT_FALSE(ts::exists(pid_file)) << "pid file left behind";
}

// Started with the standard streams closed, the command still finds them
// taken: the files it opens get descriptors of their own, and what it writes
// to standard output and error never lands in them.
struct ClosedStreamsCase {
    const char *name;
    // Options before the awk command; cases with "PIDFILE" are supervised.
    std::vector<std::string> options;  // "PIDFILE" is replaced by the pid file's path
};

void PrintTo(const ClosedStreamsCase &c, std::ostream *os) { *os << c.name; }

class CommandFilesWithClosedStreams : public ts::DaemonTest,
                                      public ::testing::WithParamInterface<ClosedStreamsCase> {};

TEST_P(CommandFilesWithClosedStreams, GetNoneOfItsOutput) {
    std::vector<std::string> args = ts::with_pid_file(GetParam().options, tmp / "x.pid");
    // awk opens a, b and c first, then writes "out" to standard output and "err" to standard
    // error. Had file a been given descriptor 1, it would read "a\nout\n" instead of "a\n".
    args.insert(args.end(), {"awk",
                             "BEGIN { print \"a\" > \"a\"; print \"b\" > \"b\"; print \"c\" > \"c\"; "
                             "print \"out\"; print \"err\" > \"/dev/stderr\" }"});
    ASSERT_EQ(ts::launch(ts::Launch(args).at(tmp.path()).without_streams()), 0);
    pid_t detached = only_detached();
    ASSERT_NE(detached, 0);
    // awk exits 0, and in the supervised case the supervisor then exits 0 too.
    EXPECT_EQ(ts::wait_gone(detached), 0);
    for (const std::string name : {"a", "b", "c"})
        EXPECT_EQ(ts::read_file_or_empty(tmp / name), name + "\n") << "file " << name;
}

INSTANTIATE_TEST_SUITE_P(Daemon, CommandFilesWithClosedStreams,
                         ::testing::Values(ClosedStreamsCase{"Unsupervised", {}},
                                           ClosedStreamsCase{"Supervised", {"-p", "PIDFILE"}}),
                         [](const auto &info) { return std::string(info.param.name); });

using DaemonRestart = ts::DaemonTest;

// The starts a command logged as "PID UPTIME" lines.
struct Start {
    // Pid of that start, one per process.
    pid_t pid;
    // Seconds of system uptime read from /proc/uptime when the child started.
    double uptime;
};

// Reads pairs until one fails to parse; a last line cut off after its pid is dropped rather than
// stored half-filled.
std::vector<Start> read_starts(const std::string &path) {
    std::vector<Start> starts;
    std::istringstream lines(ts::read_file_or_empty(path));
    Start s;
    while (lines >> s.pid >> s.uptime) starts.push_back(s);
    return starts;
}

// Counts the children in state 'Z', ended but not yet reaped by their parent.
size_t zombie_children(pid_t parent) {
    size_t zombies = 0;
    for (pid_t child : ts::children_of(parent))
        if (ts::state_of(child) == 'Z') ++zombies;
    return zombies;
}

TEST_F(DaemonRestart, RestartsAboutEverySecondAndReapsEachChild) {
    std::string pid_file = tmp / "x.pid", starts_file = tmp / "starts";
    // Each child logs its pid and start time and exits at once, so every gap between starts is the
    // restart delay alone.
    std::string script = "read up rest < /proc/uptime; echo \"$$ $up\" >> '" + starts_file + "'";
    ASSERT_EQ(ts::launch(ts::Launch({"-r", "-p", pid_file, "sh", "-c", script})), 0);
    pid_t supervisor = only_detached();
    ASSERT_NE(supervisor, 0);

    // Four starts within 9 s, then the gaps between them are checked.
    ASSERT_TRUE(ts::wait_until([&] { return read_starts(starts_file).size() >= 4; }, 9000))
        << ts::read_file_or_empty(starts_file);
    std::vector<Start> starts = read_starts(starts_file);
    for (size_t i = 1; i < starts.size(); ++i) {
        double gap = starts[i].uptime - starts[i - 1].uptime;
        // A one-second delay is expected; the bounds of 0.7 and 3.0 leave room for scheduling.
        EXPECT_GE(gap, 0.7) << "start " << i;
        EXPECT_LE(gap, 3.0) << "start " << i;
        // A reused pid would mean the same process was counted twice.
        for (size_t j = 0; j < i; ++j) EXPECT_NE(starts[i].pid, starts[j].pid) << "pid used twice";
    }
    // One zombie is tolerated: the child that has just exited may not be reaped yet when /proc is
    // read.
    EXPECT_LE(zombie_children(supervisor), 1u) << "ended children are left unreaped";
    EXPECT_TRUE(ts::running(supervisor));

    // Between two starts the pid file and the title name the newest child.
    pid_t newest = 0;
    std::string seen_title;
    // Polled for up to 4 s because the log line is written before the child exits, and the pid
    // file or title may still name it while the next one is starting.
    EXPECT_TRUE(ts::wait_until(
        [&] {
            std::vector<Start> now = read_starts(starts_file);
            newest = now.back().pid;
            seen_title = ts::cmdline_of(supervisor);
            return ts::read_pid_file(pid_file) == newest && seen_title == title("sh", newest);
        },
        4000))
        << "newest " << newest << ", pid file \"" << ts::read_file_or_empty(pid_file) << "\", title \""
        << seen_title << "\"";
}

TEST_F(DaemonRestart, WithoutPidFileTouchesNoPidFile) {
    std::string work = tmp / "work", starts_file = work + "/starts";
    ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
    ASSERT_EQ(ts::launch(ts::Launch({"-r", "sh", "-c", "echo $$ >> starts"}).at(work)), 0);
    pid_t supervisor = only_detached();
    ASSERT_NE(supervisor, 0);
    auto lines = [&] {
        std::string text = ts::read_file_or_empty(starts_file);
        // Counts complete lines only, so a partly written one does not count.
        return std::count(text.begin(), text.end(), '\n');
    };
    ASSERT_TRUE(ts::wait_until([&] { return lines() >= 2; }, 5000)) << ts::read_file_or_empty(starts_file);
    // Nothing but the command's own log may appear in the working directory or in tmp: no pid file
    // and no leftover.
    EXPECT_EQ(ts::list_dir(work), std::vector<std::string>{"starts"});
    EXPECT_EQ(ts::list_dir(tmp.path()), std::vector<std::string>{"work"});
    EXPECT_TRUE(ts::running(supervisor));
    // rfind(prefix, 0) == 0 checks that the title starts with "daemon: sh[".
    EXPECT_EQ(ts::cmdline_of(supervisor).rfind("daemon: sh[", 0), 0u) << ts::cmdline_of(supervisor);
}

TEST_F(DaemonRestart, CommandThatCannotRunIsStartedAgain) {
    std::string pid_file = tmp / "x.pid", err = tmp / "err";
    const std::string message = "daemon: no-such-command-here: No such file or directory\n";
    ASSERT_EQ(ts::launch(ts::Launch({"-r", "-p", pid_file, "no-such-command-here"}).errors(err)), 0);
    pid_t supervisor = only_detached();
    ASSERT_NE(supervisor, 0);
    ASSERT_TRUE(
        ts::wait_until([&] { return ts::read_file_or_empty(err).size() >= 2 * message.size(); }, 5000))
        << ts::read_file_or_empty(err);
    std::string reports = ts::read_file_or_empty(err);
    // Each full message-sized chunk must equal the message, so two reports are never merged or
    // cut; a partial chunk at the end is not compared.
    for (size_t at = 0; at + message.size() <= reports.size(); at += message.size())
        EXPECT_EQ(reports.substr(at, message.size()), message);
    EXPECT_TRUE(ts::running(supervisor));
    // Even while every exec fails, the pid file keeps naming the latest child.
    EXPECT_NE(ts::read_pid_file(pid_file), 0) << "pid file holds no child's pid";
}

// Every child is started as the first was: the account's identity and login
// settings, the same environment and arguments, and no error on the way.
TEST_F(DaemonRestart, EveryChildRunsAsTheAccountLikeTheFirst) {
    if (!ts::is_root()) GTEST_SKIP() << "running the command as another account needs root";
    const struct passwd *account = getpwnam("nobody");
    if (account == nullptr) GTEST_SKIP() << "no account named nobody";
    std::string log_dir = tmp / "log", log = log_dir + "/children", err = tmp / "err",
                pid_file = tmp / "x.pid";
    // tmp is made traversable so that nobody can reach the log directory inside it.
    ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
    ASSERT_EQ(mkdir(log_dir.c_str(), 0777), 0);
    // chmod after mkdir because the process umask may have taken bits from 0777; nobody must be
    // able to append to the log.
    ASSERT_EQ(chmod(log_dir.c_str(), 0777), 0);
    // Each child logs its ids, groups, umask, PATH, HOME, $0 and arguments, then its whole
    // environment sorted onto one line. With "one two" as one argument, $* gives "one two three"
    // and $0 is "zero".
    const std::string script =
        "echo \"$(id -u) $(id -g) $(id -G) $(umask) $PATH $HOME $0 $*|$(env | sort | "
        "tr '\\n' ' ')\" >> " +
        log;
    ts::Launch request(
        {"-p", pid_file, "-r", "-u", "nobody", "/bin/sh", "-c", script, "zero", "one two", "three"});
    ASSERT_EQ(ts::launch(request.errors(err)), 0) << ts::read_file_or_empty(err);
    // The pid file names the command; its parent is the supervisor, which the fixture is told
    // about.
    procs.track(ts::parent_of(ts::read_pid_file(pid_file)));
    std::vector<std::string> children;
    ASSERT_TRUE(ts::wait_until(
        [&] {
            children = ts::lines_of(ts::read_file_or_empty(log));
            return children.size() >= 3;
        },
        8000))
        << "children so far: " << children.size() << "; errors: " << ts::read_file_or_empty(err);
    // The line must start with the account's uid and gid, which come first in what each child
    // logs.
    std::string identity = std::to_string(account->pw_uid) + " " + std::to_string(account->pw_gid) + " ";
    EXPECT_EQ(children[0].rfind(identity, 0), 0u) << children[0];
    EXPECT_NE(children[0].find(" " + std::string(account->pw_dir) + " zero one two three|"),
              std::string::npos)
        << children[0];
    // Children two and three must match the first byte for byte: identity, mask, PATH, arguments
    // and the sorted environment alike.
    for (size_t i = 1; i < 3; ++i) EXPECT_EQ(children[i], children[0]) << "child " << i + 1;
    // The shared error file must stay empty across every start.
    EXPECT_EQ(ts::lines_of(ts::read_file_or_empty(err)), std::vector<std::string>{});
}

// The pid file is rewritten at every restart while scripts read it: each
// read finds exactly one pid, never an empty file or a stale tail.
TEST_F(DaemonRestart, PidFileAlwaysHoldsOnePid) {
    std::string pid_file = tmp / "x.pid", starts = tmp / "starts";
    // Pids of different lengths: the file is rewritten over a longer one too.
    ASSERT_EQ(ts::launch(ts::Launch({"-p", pid_file, "-r", "sh", "-c", "echo $$ >> " + starts})), 0);
    // The supervisor, as the parent of the command named in the pid file, is handed to the
    // fixture.
    procs.track(ts::parent_of(ts::read_pid_file(pid_file)));
    long reads = 0, empty = 0, other = 0;
    std::string odd;
    // Reads as fast as possible until four children have logged, catching the file in the middle
    // of rewrites.
    while (ts::lines_of(ts::read_file_or_empty(starts)).size() < 4) {
        int fd = open(pid_file.c_str(), O_RDONLY);
        // The file may never be missing, even for an instant between restarts.
        ASSERT_NE(fd, -1) << "the pid file went away";
        char text[64];
        // A single read of up to 64 bytes, as a script reading the file would do.
        ssize_t length = read(fd, text, sizeof text);
        close(fd);
        ++reads;
        std::string content(text, length > 0 ? static_cast<size_t>(length) : 0);
        std::istringstream words(content);
        std::string word, extra;
        words >> word >> extra;
        if (content.empty()) {
            ++empty;
        } else if (word.empty() || word.find_first_not_of("0123456789") != std::string::npos ||
                   !extra.empty() || content.find('\n') != word.size()) {
            ++other;
            odd = content;
        }
    }
    EXPECT_EQ(empty, 0) << "of " << reads << " reads";
    EXPECT_EQ(other, 0) << "of " << reads << " reads, for example \"" << odd << "\"";
}

// A restart whose fork fails under a momentary process limit is tried again
// a second later: the service comes back and the pid file stays meanwhile,
// also when the warning goes into a pipe whose reader has gone.
class FailedForkOfARestart : public ts::DaemonTest, public ::testing::WithParamInterface<bool> {};

TEST_P(FailedForkOfARestart, IsTriedAgain) {
    bool errors_into_dead_pipe = GetParam();
    if (!ts::is_root()) GTEST_SKIP() << "setting another account's process limit needs root";
    // spare_uid supplies an account id of its own for the service, so that the process limit
    // counts only the service's processes.
    uid_t service = ts::spare_uid();
    std::string run_dir = tmp / "run", pid_file = run_dir + "/x.pid", err = tmp / "err";
    ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
    ASSERT_EQ(mkdir(run_dir.c_str(), 0755), 0);
    // The run directory belongs to the service, so the supervisor, running under that id, can
    // write and remove the pid file there.
    ASSERT_EQ(chown(run_dir.c_str(), service, service), 0);
    // Launcher, supervisor and command fit; supervisor and two others do not.
    ts::Launch request({"-r", "-p", pid_file, "sleep", "30"});
    // become_user runs the launcher under the service id; the 3 matches the count in the comment
    // above.
    request.before_exec = ts::become_user(service, 3);
    int errors_pipe[2];
    ASSERT_EQ(pipe2(errors_pipe, O_CLOEXEC), 0);
    // Standard error goes to the write end of a pipe; closing both ends after the launch leaves
    // the daemon writing into a pipe with no reader.
    if (errors_into_dead_pipe) request.stream_fds[2] = errors_pipe[1];
    ASSERT_EQ(ts::launch(request.errors(err)), 0) << ts::read_file_or_empty(err);
    close(errors_pipe[0]);
    close(errors_pipe[1]);
    pid_t command, supervisor;
    ASSERT_NO_FATAL_FAILURE(find_supervised(pid_file, "sleep", command, supervisor));

    std::vector<pid_t> blockers;
    // Two processes switch to the service id and pause, taking up its remaining process slots.
    for (int i = 0; i < 2; ++i) {
        blockers.push_back(ts::start_function([&] {
            if (setgid(service) != 0 || setuid(service) != 0) _exit(1);
            pause();
        }));
        procs.track(blockers.back());
    }
    std::string service_uids = std::to_string(service) + "\t" + std::to_string(service) + "\t" +
                               std::to_string(service) + "\t" + std::to_string(service);
    // Waits until each blocker has taken the service id, so both slots are really in use before
    // the command is killed.
    for (pid_t b : blockers)
        ASSERT_TRUE(ts::wait_until([&] { return ts::status_field(b, "Uid") == service_uids; }));
    // Killing the command makes the supervisor restart, and with the slots taken that restart's
    // fork fails.
    ASSERT_EQ(kill(command, SIGKILL), 0);
    const std::string warning = "daemon: fork: Resource temporarily unavailable\n";
    // Into the pipe, the warning's write raises SIGPIPE, held pending when it cannot kill.
    auto warned = [&] {
        // SigPnd is the hex mask of pending signals, where SIGPIPE is bit SIGPIPE-1. The leading
        // "0" keeps stoull from failing on an empty field, and a supervisor already gone also ends
        // the wait, so the check after it reports that.
        return errors_into_dead_pipe
                   ? (std::stoull("0" + ts::status_field(supervisor, "SigPnd"), nullptr, 16) &
                      (1ull << (SIGPIPE - 1))) != 0 ||
                         !ts::running(supervisor)
                   : ts::read_file_or_empty(err).find(warning) != std::string::npos;
    };
    ASSERT_TRUE(ts::wait_until(warned)) << ts::read_file_or_empty(err);
    EXPECT_TRUE(ts::running(supervisor)) << "the supervisor gave up";
    EXPECT_TRUE(ts::exists(pid_file));

    // Killing and reaping the blockers frees their slots, so the next retry can fork.
    for (pid_t b : blockers) {
        kill(b, SIGKILL);
        ts::wait_for(b);
    }
    pid_t restarted = 0;
    // A restart must come within 4 s: the pid file names a new pid whose parent is the supervisor.
    EXPECT_TRUE(ts::wait_until(
        [&] {
            restarted = ts::read_pid_file(pid_file);
            return restarted != 0 && restarted != command && ts::parent_of(restarted) == supervisor;
        },
        4000))
        << "the service did not come back; pid file \"" << ts::read_file_or_empty(pid_file) << "\"";
    procs.track(restarted);
    ASSERT_EQ(kill(supervisor, SIGTERM), 0);
    EXPECT_EQ(ts::wait_gone(supervisor, 4000), 0);
    EXPECT_FALSE(ts::exists(pid_file));
}

INSTANTIATE_TEST_SUITE_P(DaemonRestart, FailedForkOfARestart, ::testing::Values(false, true),
                         [](const auto &info) {
                             // Labels the two instances by where standard error goes.
                             return info.param ? "ErrorsIntoPipeWithoutReader" : "ErrorsIntoFile";
                         });

// A child that is stopped has not ended: the supervisor neither removes the
// pid file and exits nor starts a second copy, and after it continues it is
// still the command being supervised.
TEST_F(DaemonRestart, StoppedCommandIsStillSupervised) {
    // One supervised sleep, once without -r and once with it.
    struct Run {
        std::string pid_file;
        std::vector<std::string> options;
        pid_t command = 0, supervisor = 0;
    };
    // Both runs are checked side by side, since stopping must trigger neither the end of
    // supervision nor a restart.
    std::vector<Run> runs = {{tmp / "once.pid", {}}, {tmp / "again.pid", {"-r"}}};
    for (Run &r : runs) {
        std::vector<std::string> args = r.options;
        args.insert(args.end(), {"-p", r.pid_file, "sleep", "30"});
        ASSERT_EQ(ts::launch(ts::Launch(args)), 0);
        ASSERT_NO_FATAL_FAILURE(find_supervised(r.pid_file, "sleep", r.command, r.supervisor));
    }
    // A run is unchanged while its supervisor lives, the pid file still names the same command and
    // that command is its only child.
    auto unchanged = [&](const Run &r) {
        return ts::running(r.supervisor) && ts::read_pid_file(r.pid_file) == r.command &&
               ts::children_of(r.supervisor) == std::vector<pid_t>{r.command};
    };
    auto all_unchanged = [&] { return unchanged(runs[0]) && unchanged(runs[1]); };

    for (Run &r : runs) ASSERT_EQ(kill(r.command, SIGSTOP), 0);
    // 'T' is the stopped state, so the signal has taken effect before the check begins.
    for (Run &r : runs) ASSERT_TRUE(ts::wait_until([&] { return ts::state_of(r.command) == 'T'; }));
    // Longer than the restart delay, so that a restart would show.
    EXPECT_FALSE(ts::wait_until([&] { return !all_unchanged(); }, 1500))
        << "once: " << unchanged(runs[0]) << ", again: " << unchanged(runs[1]);

    for (Run &r : runs) ASSERT_EQ(kill(r.command, SIGCONT), 0);
    for (Run &r : runs) ASSERT_TRUE(ts::wait_until([&] { return ts::state_of(r.command) != 'T'; }));
    // A short window after continuing, to catch a supervisor that acts on the continue event.
    EXPECT_FALSE(ts::wait_until([&] { return !all_unchanged(); }, 300));
    for (Run &r : runs) {
        EXPECT_TRUE(ts::running(r.command));
        EXPECT_EQ(ts::cmdline_of(r.supervisor), title("sleep", r.command));
    }

    // A termination request still reaches that same command.
    for (Run &r : runs) ASSERT_EQ(kill(r.supervisor, SIGTERM), 0);
    for (Run &r : runs) {
        // The stopped-then-continued process is still the one the supervisor ends.
        EXPECT_NE(ts::wait_gone(r.command), -1) << r.pid_file << ": the continued command was not ended";
        EXPECT_EQ(ts::wait_gone(r.supervisor, 4000), 0) << r.pid_file;
        EXPECT_FALSE(ts::exists(r.pid_file));
    }
}

// The supervisor asks to be spared by the out-of-memory killer; the command
// must run with the score the launcher was started with.
using DaemonOomScore = ts::DaemonTest;

TEST_F(DaemonOomScore, CommandKeepsLaunchersScore) {
    std::string pid_file = tmp / "x.pid", restart_pid_file = tmp / "r.pid", unsupervised = tmp / "u.pid";
    // oom_score(300) gives the launcher a score adjustment of 300, which each kind of command is
    // checked to inherit: supervised, restarting and unsupervised.
    ASSERT_EQ(ts::launch(ts::Launch({"-p", pid_file, "sleep", "30"}).oom_score(300)), 0);
    ASSERT_EQ(ts::launch(ts::Launch({"-r", "-p", restart_pid_file, "sleep", "30"}).oom_score(300)), 0);
    ASSERT_EQ(ts::launch(
                  ts::Launch({"sh", "-c", "echo $$ > '" + unsupervised + "'; exec sleep 30"}).oom_score(300)),
              0);
    // For both supervised launches the command must read back "300\n", whatever score the
    // supervisor set for itself.
    for (const std::string &file : {pid_file, restart_pid_file}) {
        pid_t command, supervisor;
        ASSERT_NO_FATAL_FAILURE(find_supervised(file, "sleep", command, supervisor));
        EXPECT_EQ(ts::read_file_or_empty("/proc/" + std::to_string(command) + "/oom_score_adj"), "300\n")
            << file;
    }
    ASSERT_TRUE(ts::wait_until([&] { return ts::read_pid_file(unsupervised) != 0; }));
    pid_t command = ts::read_pid_file(unsupervised);
    procs.track(command);
    // Read only after the shell has exec'd sleep, so the score seen is that of the command's final
    // image.
    ASSERT_TRUE(ts::wait_exec(command, "sleep"));
    EXPECT_EQ(ts::read_file_or_empty("/proc/" + std::to_string(command) + "/oom_score_adj"), "300\n");
}

TEST_F(DaemonOomScore, ProtectedSupervisorDoesNotPassProtectionOn) {
    std::string pid_file = tmp / "x.pid";
    ASSERT_EQ(ts::launch(ts::Launch({"-p", pid_file, "sleep", "30"}).oom_score(300)), 0);
    pid_t command, supervisor;
    ASSERT_NO_FATAL_FAILURE(find_supervised(pid_file, "sleep", command, supervisor));
    std::string supervisor_score =
        ts::read_file_or_empty("/proc/" + std::to_string(supervisor) + "/oom_score_adj");
    // Checked before the skip below, so the command's score is tested whether or not the
    // supervisor could protect itself.
    EXPECT_EQ(ts::read_file_or_empty("/proc/" + std::to_string(command) + "/oom_score_adj"), "300\n");
    // -1000 is the lowest adjustment and exempts a process from the OOM killer; only if the
    // supervisor reached it can passing it on be told apart from 300.
    if (supervisor_score != "-1000\n")
        GTEST_SKIP()
            << "the supervisor could not lower its score (it has "
            << supervisor_score.substr(0, supervisor_score.size() - 1)
            << "; lowering needs CAP_SYS_RESOURCE), so a protection passed on to the command cannot be told "
               "apart from the launcher's own score";
}

}  // namespace

namespace {

// With -o every child's output streams end up in the log, copied by the
// supervisor in whole lines: across restarts, a rotation by SIGHUP and a
// line longer than any buffer, none is lost, split or out of order.
using DaemonOutputLog = ts::DaemonTest;

// What the log shows of one child, built up as its lines are read in order.
struct LoggedChild {
    pid_t pid = 0;
    std::map<std::string, int> next;  // stream -> the number its next line must have
    // Count of 70,000-byte lines seen; each child must write exactly one.
    int long_lines = 0;
    // Set on the child's "out end" line; no other child may appear in the log before it.
    bool ended = false;
};

TEST_F(DaemonOutputLog, KeepsEveryLineAcrossRestartsAndRotation) {
    std::string log = tmp / "log", rotated = tmp / "log.1", flag = tmp / "rotated", pid_file = tmp / "x.pid";
    // Lines each child writes per stream; only the first goes on past this until the flag exists.
    constexpr int LINES = 300;
    // The first child writes until the log has been rotated; each child also
    // writes one line of 70,000 bytes, longer than the supervisor's buffer.
    const std::string script = "n=0; while [ $n -lt " + std::to_string(LINES) + " ] || [ ! -e '" + flag +
                               "' ]; do echo \"$$ out $n\"; echo \"$$ err $n\" >&2; "
                               "[ $n -eq 100 ] && printf '%s long %070000d\\n' $$ 0; n=$((n+1)); done; "
                               "echo \"$$ out end\"";
    // -o sends every child's standard output and error into log through the supervisor.
    ASSERT_EQ(ts::launch(ts::Launch({"-o", log, "-r", "-p", pid_file, "sh", "-c", script})), 0);
    pid_t first = ts::read_pid_file(pid_file), supervisor = ts::parent_of(first);
    procs.track(supervisor);
    // The log must be created with mode 0600.
    EXPECT_EQ(ts::stat_of(log).st_mode & 07777, 0600u);
    // Rotation waits until 200 lines are logged, so the first child is still writing when it
    // happens.
    ASSERT_TRUE(ts::wait_until([&] { return ts::lines_of(ts::read_file_or_empty(log)).size() >= 200; }));
    // After the rename the supervisor keeps writing into log.1 through its open descriptor until
    // SIGHUP makes it open log again.
    ASSERT_EQ(rename(log.c_str(), rotated.c_str()), 0);
    ASSERT_EQ(kill(supervisor, SIGHUP), 0);
    ASSERT_TRUE(ts::wait_until([&] { return ts::exists(log); })) << "the log was not opened again";
    // The flag lets the first child finish; later children see it from the start and stop after
    // LINES lines.
    ts::write_file(flag, "");
    // Counts "out end" lines across both files: one per child that has finished.
    auto ends = [&] {
        std::string all = ts::read_file_or_empty(rotated) + ts::read_file_or_empty(log);
        size_t count = 0;
        for (size_t at = all.find(" out end\n"); at != std::string::npos; at = all.find(" out end\n", at + 1))
            ++count;
        return count;
    };
    ASSERT_TRUE(ts::wait_until([&] { return ends() >= 3; }, 10000)) << "children ended: " << ends();
    ASSERT_EQ(kill(supervisor, SIGTERM), 0);
    EXPECT_EQ(ts::wait_gone(supervisor), 0);
    EXPECT_TRUE(ts::running(supervisor) == false);

    std::vector<std::string> before_rotation = ts::lines_of(ts::read_file_or_empty(rotated));
    std::vector<std::string> lines = before_rotation, after = ts::lines_of(ts::read_file_or_empty(log));
    // Rotated text first, then the new log, giving one stream in write order.
    lines.insert(lines.end(), after.begin(), after.end());
    ASSERT_FALSE(before_rotation.empty());
    ASSERT_FALSE(after.empty()) << "nothing was written after the rotation";
    std::vector<LoggedChild> children;
    const std::string long_tail = " long " + std::string(70000, '0');
    for (const std::string &line : lines) {
        std::istringstream words(line);
        pid_t pid = 0;
        std::string stream, number;
        words >> pid >> stream >> number;
        // A new pid starts a new child, and the previous child must already have logged its end,
        // so two children never interleave.
        if (children.empty() || children.back().pid != pid) {
            ASSERT_TRUE(children.empty() || children.back().ended)
                << "child " << pid << " wrote before child " << children.back().pid << " had ended";
            children.push_back(LoggedChild{pid, {}, 0, false});
        }
        LoggedChild &child = children.back();
        // The long line must come through whole: the pid, " long " and 70,000 zeros on a single
        // line.
        if (line == std::to_string(pid) + long_tail) {
            ++child.long_lines;
        } else if (stream == "out" && number == "end" && line == std::to_string(pid) + " out end") {
            child.ended = true;
        } else {
            // Each stream's lines must be numbered 0, 1, 2… without a gap or repeat; out and err
            // may interleave with each other, but neither may be reordered.
            ASSERT_TRUE((stream == "out" || stream == "err") &&
                        line == std::to_string(pid) + " " + stream + " " + std::to_string(child.next[stream]))
                << "line \"" << line.substr(0, 80) << "\", expected number " << child.next[stream] << " of "
                << stream;
            ++child.next[stream];
        }
    }
    ASSERT_GE(children.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE("child " + std::to_string(i + 1));
        EXPECT_TRUE(children[i].ended);
        EXPECT_EQ(children[i].long_lines, 1);
        for (const std::string stream : {"out", "err"}) {
            if (i == 0) {
                // The first child ran until the flag appeared, so each stream has at least LINES
                // lines; the later ones have exactly LINES.
                EXPECT_GE(children[i].next[stream], LINES);
            } else {
                EXPECT_EQ(children[i].next[stream], LINES);
            }
        }
    }
    EXPECT_EQ(children[0].pid, first);
    // rfind(prefix, 0) finds the prefix only at the start; the first line after the rotation must
    // still be the first child's.
    EXPECT_NE(after.front().rfind(std::to_string(first) + " ", 0), std::string::npos)
        << "the rotation did not come while the first child wrote";
}

// -t: the child leads a process group of its own, SIGTERM goes to the whole
// group, and SIGKILL follows when anything of it is left after the timeout.
// Without -t, SIGTERM reaches the command alone.
struct StopCase {
    const char *name;
    // Either "-t 2" or nothing.
    std::vector<std::string> options;
    std::string script;  // writes the pid of another member of the service to "member"
    // Only without -t does the member outlive the stop, since SIGTERM then reaches the command
    // alone.
    bool member_survives;
};

void PrintTo(const StopCase &c, std::ostream *os) { *os << c.name; }

class GroupStop : public ts::DaemonTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(GroupStop, EndsTheServiceWithinTheTimeout) {
    const StopCase &c = GetParam();
    std::string pid_file = tmp / "x.pid", member_file = tmp / "member";
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"-p", pid_file, "sh", "-c", c.script});
    ASSERT_EQ(ts::launch(ts::Launch(args).at(tmp.path())), 0);
    pid_t command, supervisor;
    ASSERT_NO_FATAL_FAILURE(find_supervised(pid_file, "sleep", command, supervisor));
    // The script writes the member's pid to member_file in tmp, where the launch runs.
    ASSERT_TRUE(ts::wait_until([&] { return ts::read_pid_file(member_file) != 0; }));
    pid_t member = ts::read_pid_file(member_file);
    procs.track(member);
    // Once the member runs sleep, the shell's trap setting is already in effect for it.
    ASSERT_TRUE(ts::wait_exec(member, "sleep"));
    bool grouped = !c.options.empty();
    // Field 5 of /proc/<pid>/stat is the process group: with -t it equals the command's pid,
    // otherwise the command shares the supervisor's group.
    EXPECT_EQ(ts::stat_field(command, 5), grouped ? std::to_string(command) : ts::stat_field(supervisor, 5))
        << "process group";

    auto asked = std::chrono::steady_clock::now();
    ASSERT_EQ(kill(supervisor, SIGTERM), 0);
    // The supervisor must end with status 0 within 4 s, including a -t timeout of 2 s.
    EXPECT_EQ(ts::wait_gone(supervisor, 4000), 0);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
    EXPECT_FALSE(ts::running(command));
    EXPECT_EQ(ts::running(member), c.member_survives);
    EXPECT_FALSE(ts::exists(pid_file));
    // Something ignores SIGTERM in every case with -t 2: the group is killed
    // after two seconds, and not before.
    if (grouped) {
        EXPECT_GE(took, 1.9);
        EXPECT_LE(took, 3.0);
    }
}

// With trap '' TERM the ignored signal carries over through exec: in the first case the exec'd
// sleep 31 and the background sleep both ignore it; in the second only the subshell's sleep does.
// In each -t case something is left for SIGKILL.
INSTANTIATE_TEST_SUITE_P(
    Daemon, GroupStop,
    ::testing::Values(StopCase{"CommandIgnoresTerm",
                               {"-t", "2"},
                               "trap '' TERM; sleep 30 & echo $! > member; exec sleep 31",
                               false},
                      StopCase{"ChildIgnoresTerm",
                               {"-t", "2"},
                               "(trap '' TERM; exec sleep 30) & echo $! > member; exec sleep 31",
                               false},
                      StopCase{"WithoutTimeoutOnlyTheCommand",
                               {},
                               "(trap '' TERM; exec sleep 30) & echo $! > member; exec sleep 31",
                               true}),
    [](const auto &info) { return std::string(info.param.name); });

// -R: the pause before a restart doubles after each child that lived less
// than ten seconds, up to the cap, and is one second again after a child
// that lived longer; SIGTERM during a pause ends supervision at once.
TEST_F(DaemonRestart, BacksOffAndResetsAfterASteadyChild) {
    std::string pid_file = tmp / "x.pid", starts_file = tmp / "starts", steady = tmp / "steady";
    // The fifth child lives ten seconds.
    std::string script = "read up rest < /proc/uptime; echo \"$$ $up\" >> '" + starts_file + "'; if [ -e '" +
                         steady + "' ]; then rm '" + steady + "'; sleep 10; fi";
    // -R 4 caps the restart pause at four seconds.
    ASSERT_EQ(ts::launch(ts::Launch({"-r", "-R", "4", "-p", pid_file, "sh", "-c", script})), 0);
    pid_t supervisor = only_detached();
    ASSERT_NE(supervisor, 0);
    // Four starts take about 1 + 2 + 4 s.
    ASSERT_TRUE(ts::wait_until([&] { return read_starts(starts_file).size() >= 4; }, 12000));
    // Written after four starts, so the fifth child finds the file, and each later child finds
    // none.
    ts::write_file(steady, "");
    // The fifth child's 10 s plus the pauses around it fit within 25 s.
    ASSERT_TRUE(ts::wait_until([&] { return read_starts(starts_file).size() >= 7; }, 25000))
        << ts::read_file_or_empty(starts_file);
    // Well inside the pause of four seconds that follows the seventh start.
    ts::sleep_ms(500);
    auto asked = std::chrono::steady_clock::now();
    ASSERT_EQ(kill(supervisor, SIGTERM), 0);
    EXPECT_EQ(ts::wait_gone(supervisor, 4000), 0);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
    // The pause before an eighth start lasts 4 s; ending within 0.5 s shows SIGTERM cut it short.
    EXPECT_LE(took, 0.5) << "the pause was not cut short";
    EXPECT_FALSE(ts::exists(pid_file));

    std::vector<Start> starts = read_starts(starts_file);
    // Seven starts means the cut-short pause started no child.
    ASSERT_EQ(starts.size(), 7u) << "a child was started after the stop";
    // Delays 1, 2, 4, 4 (the cap), the steady child's ten seconds and a
    // delay of 1, then 2 again.
    const double expected[] = {1, 2, 4, 4, 11, 2};
    for (size_t i = 1; i < starts.size(); ++i) {
        double gap = starts[i].uptime - starts[i - 1].uptime;
        EXPECT_GE(gap, expected[i - 1] - 0.1) << "before start " << i + 1;
        // The tolerance is 0.1 s below and 0.8 s above, to allow for the shell's start-up and
        // scheduling.
        EXPECT_LE(gap, expected[i - 1] + 0.8) << "before start " << i + 1;
    }
}

}  // namespace
