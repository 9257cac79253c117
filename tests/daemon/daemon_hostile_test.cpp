// The launcher as an administrator, an init system and an attacker would use
// it: things planted at the pid file's path, scripts that read the pid file
// the moment the launcher returns, stopped commands, a full file system, and
// the stop recipe of the manual page.
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <pwd.h>
#include <sched.h>
#include <sstream>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <tuple>

#include "daemon_fixture.h"
#include "mount.h"

namespace {

// A file as it was when looked at: its name and identity. Once removed, its
// inode number may be given to another file, which has another name.
struct FileId {
    std::string path;
    dev_t device = 0;
    ino_t inode = 0;
};

FileId id_of(const std::string &path) {
    struct stat found = ts::stat_of(path);
    char resolved[PATH_MAX];
    // /proc/PID/fd shows the name with every link resolved.
    return {realpath(path.c_str(), resolved) != nullptr ? resolved : path, found.st_dev, found.st_ino};
}

// Every process that has the file open, found through /proc/PID/fd.
std::vector<pid_t> holders_of(const FileId &file) {
    std::vector<pid_t> holders;
    if (file.path.empty()) return holders;
    for (const std::string &entry : ts::list_dir("/proc")) {
        if (entry.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string fd_dir = "/proc/" + entry + "/fd";
        for (const std::string &fd : ts::list_dir(fd_dir)) {
            std::string link = fd_dir + "/" + fd, name = ts::link_of(link);
            struct stat opened;
            bool same_name = name == file.path || name == file.path + " (deleted)";
            if (same_name && stat(link.c_str(), &opened) == 0 && opened.st_dev == file.device &&
                opened.st_ino == file.inode) {
                holders.push_back(static_cast<pid_t>(std::stol(entry)));
                break;
            }
        }
    }
    return holders;
}

std::string pids_text(const std::vector<pid_t> &pids) {
    std::string text;
    for (pid_t p : pids) text += (text.empty() ? "" : " ") + std::to_string(p);
    return text;
}

// The absolute path exec finds for name along PATH, links resolved, as
// /proc/PID/exe shows it.
std::string program_path(const std::string &name) {
    std::istringstream directories(getenv("PATH") != nullptr ? getenv("PATH") : "/usr/bin:/bin");
    std::string directory;
    while (std::getline(directories, directory, ':')) {
        std::string candidate = directory + "/" + name;
        char resolved[PATH_MAX];
        if (access(candidate.c_str(), X_OK) == 0 && realpath(candidate.c_str(), resolved) != nullptr)
            return resolved;
    }
    return "";
}

class DaemonHostile : public ts::DaemonTest {
protected:
    void TearDown() override {
        ts::DaemonTest::TearDown();
        for (int fd : open_fds) close(fd);
        if (tmpfs && tmpfs->mounted()) {
            EXPECT_TRUE(tmpfs->unmount()) << tmpfs->error();
        }
    }

    // Ends a supervisor by pid with SIGTERM; it must exit 0 with its command
    // gone, the pid file removed and no process left holding it.
    void stop_supervisor(pid_t supervisor, pid_t command, const std::string &pid_file, const FileId &file) {
        std::vector<pid_t> holders = holders_of(file);
        EXPECT_NE(std::find(holders.begin(), holders.end(), supervisor), holders.end())
            << "the supervisor does not hold the pid file; holders: " << pids_text(holders);
        ASSERT_EQ(kill(supervisor, SIGTERM), 0);
        if (command != 0) {
            EXPECT_NE(ts::wait_gone(command), -1) << "the command still runs";
        }
        EXPECT_EQ(ts::wait_gone(supervisor, 4000), 0) << "the supervisor did not end with status 0";
        EXPECT_FALSE(ts::exists(pid_file)) << "pid file left behind";
        EXPECT_TRUE(ts::wait_until([&] { return holders_of(file).empty(); }, 2000))
            << "pid file still held by " << pids_text(holders_of(file));
    }

    std::vector<int> open_fds;
    std::optional<ts::Mount> tmpfs;  // one made to be full
};

// What a path looked like, to prove that a refused launch changed nothing.
struct Snapshot {
    bool exists = false;
    struct stat status {};
    std::string contents;  // regular files
    std::string target;    // symbolic links
};

Snapshot snapshot_of(const std::string &path) {
    Snapshot s;
    if (lstat(path.c_str(), &s.status) != 0) return s;
    s.exists = true;
    if (S_ISREG(s.status.st_mode)) s.contents = ts::read_file(path);
    if (S_ISLNK(s.status.st_mode)) s.target = ts::link_of(path);
    if (S_ISDIR(s.status.st_mode))
        for (const std::string &name : ts::list_dir(path)) s.contents += name + "\n";
    return s;
}

void expect_unchanged(const Snapshot &before, const std::string &path) {
    Snapshot after = snapshot_of(path);
    ASSERT_EQ(after.exists, before.exists) << path;
    if (!before.exists) return;
    EXPECT_EQ(after.status.st_ino, before.status.st_ino) << path << ": replaced";
    EXPECT_EQ(after.status.st_mode, before.status.st_mode) << path;
    EXPECT_EQ(after.status.st_uid, before.status.st_uid) << path;
    EXPECT_EQ(after.status.st_gid, before.status.st_gid) << path;
    EXPECT_EQ(after.status.st_size, before.status.st_size) << path;
    EXPECT_EQ(after.status.st_rdev, before.status.st_rdev) << path;
    // Every process on the machine may write to a device such as /dev/null.
    if (!S_ISCHR(before.status.st_mode)) {
        EXPECT_EQ(after.status.st_mtim.tv_sec, before.status.st_mtim.tv_sec) << path;
        EXPECT_EQ(after.status.st_mtim.tv_nsec, before.status.st_mtim.tv_nsec) << path;
    }
    EXPECT_EQ(after.contents, before.contents) << path;
    EXPECT_EQ(after.target, before.target) << path;
}

// The pid file's path names something that is not a regular file: refused
// with status 2 before anything detaches, and without a change to it or to
// what a link there points at.
constexpr const char *TOO_MANY_LINKS = "Too many levels of symbolic links";  // ELOOP
constexpr const char *NO_DEVICE = "No such device or address";               // ENXIO
constexpr const char *WRONG_TYPE = "Inappropriate file type or format";      // EFTYPE

enum class Planted {
    LinkToRootOnlyFile,
    LinkToNothing,
    Fifo,
    FifoWithReader,
    Socket,
    Directory,
    DevNull,
    OtherUsersFile,  // theirs, open to all: they could write any pid into it
    HardLink,        // a second name of the root-only file
};

struct PlantedCase {
    const char *name;
    Planted planted;
    const char *reason;  // the error text the message ends in
};

void PrintTo(const PlantedCase &c, std::ostream *os) { *os << c.name; }

// The same for each file the launcher opens at a path it is given: the
// command's pid file, the log and the supervisor's pid file.
using PlantedParam = std::tuple<PlantedCase, std::string>;

class PlantedAtPidPath : public DaemonHostile, public ::testing::WithParamInterface<PlantedParam> {};

TEST_P(PlantedAtPidPath, IsRefusedUnchangedWithStatusTwo) {
    const PlantedCase &c = std::get<0>(GetParam());
    const std::string &option = std::get<1>(GetParam());
    // A folder the service account owns, as /run/svc often is (refused
    // outright for the supervisor's pid file, so that one is root's).
    std::string service_dir = tmp / "svc", pid_file = service_dir + "/svc.pid";
    std::string secret = tmp / "secret", absent = tmp / "absent";
    ASSERT_EQ(mkdir(service_dir.c_str(), 0755), 0);
    std::vector<std::string> options;
    const struct passwd *nobody = getpwnam("nobody");
    if (ts::is_root() && nobody != nullptr) {
        if (option != "-P") {
            ASSERT_EQ(chown(service_dir.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
        }
        options = {"-u", "nobody"};
    }
    ts::write_file(secret, "root only\n", 0600);

    switch (c.planted) {
    case Planted::LinkToRootOnlyFile: ASSERT_EQ(symlink(secret.c_str(), pid_file.c_str()), 0); break;
    case Planted::LinkToNothing: ASSERT_EQ(symlink(absent.c_str(), pid_file.c_str()), 0); break;
    case Planted::Fifo: ASSERT_EQ(mkfifo(pid_file.c_str(), 0644), 0); break;
    case Planted::FifoWithReader: {
        ASSERT_EQ(mkfifo(pid_file.c_str(), 0644), 0);
        int reader = open(pid_file.c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(reader, 0) << strerror(errno);
        open_fds.push_back(reader);
        break;
    }
    case Planted::Socket: {
        int listener = socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(listener, 0);
        open_fds.push_back(listener);
        struct sockaddr_un address {};
        address.sun_family = AF_UNIX;
        ASSERT_LT(pid_file.size(), sizeof address.sun_path);
        memcpy(address.sun_path, pid_file.c_str(), pid_file.size() + 1);
        ASSERT_EQ(bind(listener, reinterpret_cast<struct sockaddr *>(&address), sizeof address), 0);
        ASSERT_EQ(listen(listener, 1), 0);
        break;
    }
    case Planted::Directory: ASSERT_EQ(mkdir(pid_file.c_str(), 0755), 0); break;
    case Planted::DevNull: pid_file = "/dev/null"; break;
    case Planted::OtherUsersFile:
        if (nobody == nullptr || !ts::is_root())
            GTEST_SKIP() << "planting another user's file needs root and nobody";
        ts::write_file(pid_file, "4242\n", 0666);
        ASSERT_EQ(chown(pid_file.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
        break;
    case Planted::HardLink: ASSERT_EQ(link(secret.c_str(), pid_file.c_str()), 0); break;
    }
    std::vector<std::string> watched = {pid_file, secret, absent, service_dir};
    std::vector<Snapshot> before;
    for (const auto &path : watched) before.push_back(snapshot_of(path));

    std::string err = tmp / "err";
    options.insert(options.end(), {option, pid_file, "sleep", "30"});
    EXPECT_EQ(ts::launch(ts::Launch(options).errors(err)), 2) << "-1: the launcher hung";
    std::string what = option == "-o" ? "log file" : "pidfile";
    EXPECT_EQ(ts::read_file_or_empty(err), "daemon: " + what + " ``" + pid_file + "'': " + c.reason + "\n");
    EXPECT_TRUE(ts::children_of(getpid()).empty()) << "something detached";
    for (size_t i = 0; i < watched.size(); ++i) expect_unchanged(before[i], watched[i]);
    if (c.planted == Planted::FifoWithReader) {
        char byte;
        // Nothing to read: end of file once the launcher closed it, or nothing yet.
        EXPECT_LE(read(open_fds[0], &byte, 1), 0) << "something was written into the FIFO";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Daemon, PlantedAtPidPath,
    ::testing::Combine(
        ::testing::Values(PlantedCase{"LinkToRootOnlyFile", Planted::LinkToRootOnlyFile, TOO_MANY_LINKS},
                          PlantedCase{"LinkToNothing", Planted::LinkToNothing, TOO_MANY_LINKS},
                          PlantedCase{"FifoWithoutReader", Planted::Fifo, NO_DEVICE},
                          PlantedCase{"FifoWithReader", Planted::FifoWithReader, WRONG_TYPE},
                          PlantedCase{"Socket", Planted::Socket, NO_DEVICE},
                          PlantedCase{"Directory", Planted::Directory, "Is a directory"},
                          PlantedCase{"DevNull", Planted::DevNull, WRONG_TYPE},
                          PlantedCase{"OtherUsersFile", Planted::OtherUsersFile,
                                      "File owned by another user"},
                          PlantedCase{"HardLink", Planted::HardLink, "File has more than one link"}),
        ::testing::Values("-p", "-o", "-P")),
    [](const auto &info) {
        const std::string &option = std::get<1>(info.param);
        return std::string(std::get<0>(info.param).name) + (option == "-p"   ? ""
                                                            : option == "-o" ? "_Log"
                                                                             : "_SupervisorPidFile");
    });

// Links among the directories above the pid file are followed as ever.
struct LinkedDirectoryCase {
    const char *name;
    bool relative;  // -p names the file relative to the launcher's directory
};

void PrintTo(const LinkedDirectoryCase &c, std::ostream *os) { *os << c.name; }

class LinkedDirectory : public DaemonHostile, public ::testing::WithParamInterface<LinkedDirectoryCase> {};

TEST_P(LinkedDirectory, HoldsThePidFileAsAnyOther) {
    const LinkedDirectoryCase &c = GetParam();
    std::string real = tmp / "run", link = tmp / "var-run", pid_file = real + "/x.pid", err = tmp / "err";
    ASSERT_EQ(mkdir(real.c_str(), 0755), 0);
    ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
    std::string named = c.relative ? "var-run/x.pid" : link + "/x.pid";
    ASSERT_EQ(ts::launch(ts::Launch({"-p", named, "sleep", "30"}).errors(err).at(tmp.path())), 0)
        << ts::read_file_or_empty(err);
    pid_t command, supervisor;
    ASSERT_NO_FATAL_FAILURE(find_supervised(pid_file, "sleep", command, supervisor));
    EXPECT_EQ(ts::run({"flock", "-n", pid_file, "true"}).status, 1) << "pid file not locked";
    EXPECT_EQ(ts::link_of(link), real) << "the link was replaced";
    stop_supervisor(supervisor, command, pid_file, id_of(pid_file));
}

INSTANTIATE_TEST_SUITE_P(Daemon, LinkedDirectory,
                         ::testing::Values(LinkedDirectoryCase{"Absolute", false},
                                           LinkedDirectoryCase{"Relative", true}),
                         [](const auto &info) { return std::string(info.param.name); });

// With -p the launcher returns only once the first command's pid is in the
// file and the command has been executed: a script may read the file and
// signal that pid at once.
struct ReadyCase {
    const char *name;
    std::vector<std::string> options;  // before "-p PIDFILE"
    bool needs_root;                   // -u nobody
};

void PrintTo(const ReadyCase &c, std::ostream *os) { *os << c.name; }

class ReadyOnReturn : public DaemonHostile, public ::testing::WithParamInterface<ReadyCase> {};

TEST_P(ReadyOnReturn, PidFileNamesTheExecutedCommand) {
    const ReadyCase &c = GetParam();
    if (c.needs_root && !ts::is_root()) GTEST_SKIP() << "running the command as nobody needs root";
    if (c.needs_root && getpwnam("nobody") == nullptr) GTEST_SKIP() << "no account named nobody";
    const std::string sleep_path = program_path("sleep");
    ASSERT_FALSE(sleep_path.empty()) << "no sleep along PATH";
    std::string pid_file = tmp / "x.pid", err = tmp / "err";
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"-p", pid_file, "sleep", "30"});

    constexpr int LAUNCHES = 50;
    for (int launch = 0; launch < LAUNCHES; ++launch) {
        SCOPED_TRACE("launch " + std::to_string(launch));
        ASSERT_EQ(ts::launch(ts::Launch(args).errors(err)), 0) << ts::read_file_or_empty(err);
        // Read at once, as `daemon -p f cmd && kill -0 "$(cat f)"` would.
        pid_t command = ts::read_pid_file(pid_file);
        std::string executed = command != 0 ? ts::link_of("/proc/" + std::to_string(command) + "/exe") : "";
        pid_t supervisor = only_detached();
        procs.track(command);
        ASSERT_NE(command, 0) << "pid file \"" << ts::read_file_or_empty(pid_file)
                              << "\" when the launcher returned";
        EXPECT_EQ(executed, sleep_path) << "the command had not been executed when the launcher returned";
        EXPECT_TRUE(ts::running(command));
        EXPECT_EQ(ts::parent_of(command), supervisor);
        ASSERT_NE(supervisor, 0);
        EXPECT_EQ(ts::read_file_or_empty(err), "");
        ASSERT_NO_FATAL_FAILURE(stop_supervisor(supervisor, command, pid_file, id_of(pid_file)));
        if (HasFailure()) break;
    }
}

INSTANTIATE_TEST_SUITE_P(Daemon, ReadyOnReturn,
                         ::testing::Values(ReadyCase{"Plain", {}, false},
                                           ReadyCase{"AsAnotherUser", {"-u", "nobody"}, true},
                                           ReadyCase{"NullStreams", {"-f"}, false},
                                           ReadyCase{"RootDirectory", {"-c"}, false},
                                           ReadyCase{"Restarting", {"-r"}, false},
                                           ReadyCase{"All", {"-c", "-f", "-r", "-u", "nobody"}, true}),
                         [](const auto &info) { return std::string(info.param.name); });

// A first command that cannot start has reported why by the time the
// launcher returns.
struct FailedStartCase {
    const char *name;
    std::vector<std::string> args;  // "PIDFILE" is replaced by the pid file's path
    std::string message;
};

void PrintTo(const FailedStartCase &c, std::ostream *os) { *os << c.name; }

class FailedStartOnReturn : public DaemonHostile, public ::testing::WithParamInterface<FailedStartCase> {};

TEST_P(FailedStartOnReturn, HasBeenReported) {
    const FailedStartCase &c = GetParam();
    std::string pid_file = tmp / "x.pid", err = tmp / "err";
    std::vector<std::string> args = ts::with_pid_file(c.args, pid_file);
    ASSERT_EQ(ts::launch(ts::Launch(args).errors(err)), 0);
    EXPECT_EQ(ts::read_file_or_empty(err), c.message) << "when the launcher returned";
    pid_t supervisor = only_detached();
    ASSERT_NE(supervisor, 0);
    EXPECT_EQ(ts::wait_gone(supervisor), 0);
    EXPECT_FALSE(ts::exists(pid_file));
    EXPECT_TRUE(ts::children_of(getpid()).empty()) << "something still runs";
}

INSTANTIATE_TEST_SUITE_P(
    Daemon, FailedStartOnReturn,
    ::testing::Values(
        FailedStartCase{"MissingCommand",
                        {"-p", "PIDFILE", "no-such-command-here"},
                        "daemon: no-such-command-here: No such file or directory\n"},
        FailedStartCase{"UnknownUser",
                        {"-p", "PIDFILE", "-u", "no_such_user_here", "true"},
                        "daemon: unknown user: no_such_user_here\n"},
        FailedStartCase{"UnknownUserId",
                        {"-p", "PIDFILE", "-u", "4000000000", "true"},
                        "daemon: unknown user: 4000000000: no account has that name or user id\n"},
        FailedStartCase{"UnknownUserIdOutOfRange",
                        {"-p", "PIDFILE", "-u", "99999999999999999999", "true"},
                        "daemon: unknown user: 99999999999999999999: no account has that name or "
                        "user id\n"}),
    [](const auto &info) { return std::string(info.param.name); });

// The launcher waits for the command's exec at most, never for the command
// itself: the descriptor it waits on is not passed on to the command.
struct NoWaitCase {
    const char *name;
    std::vector<std::string> options;  // "PIDFILE" is replaced by the pid file's path
};

void PrintTo(const NoWaitCase &c, std::ostream *os) { *os << c.name; }

class CommandNotAwaited : public DaemonHostile, public ::testing::WithParamInterface<NoWaitCase> {};

TEST_P(CommandNotAwaited, LauncherReturnsWhileTheCommandWaits) {
    const NoWaitCase &c = GetParam();
    std::string pid_file = tmp / "x.pid", err = tmp / "err", started = tmp / "started", go = tmp / "go";
    // The command blocks until this test opens the FIFO, after the launcher
    // has returned.
    ASSERT_EQ(mkfifo(go.c_str(), 0600), 0);
    std::vector<std::string> args = ts::with_pid_file(c.options, pid_file);
    args.insert(args.end(), {"sh", "-c", "cat '" + go + "' > '" + started + "'; exec sleep 30"});
    ASSERT_EQ(ts::launch(ts::Launch(args).errors(err)), 0)
        << "-1: the launcher waited for the command to go on";
    pid_t supervisor = only_detached();
    ASSERT_NE(supervisor, 0);
    bool with_pid_file = ts::exists(pid_file);
    FileId file = with_pid_file ? id_of(pid_file) : FileId{};

    int writer = open(go.c_str(), O_WRONLY);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(write(writer, "go\n", 3), 3);
    close(writer);
    EXPECT_TRUE(ts::wait_until([&] { return ts::read_file_or_empty(started) == "go\n"; }));
    std::vector<pid_t> commands = ts::children_of(supervisor);
    ASSERT_EQ(commands.size(), 1u);
    if (with_pid_file) {
        EXPECT_EQ(ts::read_pid_file(pid_file), commands[0]);
        stop_supervisor(supervisor, commands[0], pid_file, file);
    } else {
        ASSERT_EQ(kill(supervisor, SIGTERM), 0);
        EXPECT_NE(ts::wait_gone(commands[0]), -1) << "the command still runs";
        EXPECT_EQ(ts::wait_gone(supervisor), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Daemon, CommandNotAwaited,
                         ::testing::Values(NoWaitCase{"WithPidFile", {"-p", "PIDFILE"}},
                                           NoWaitCase{"WithoutPidFile", {"-r"}}),
                         [](const auto &info) { return std::string(info.param.name); });

// The launcher's options before "-p PIDFILE", for the cases run under a
// supervisor that starts its command once and under one that restarts it.
struct SupervisorCase {
    const char *name;
    std::vector<std::string> options;
};

void PrintTo(const SupervisorCase &c, std::ostream *os) { *os << c.name; }

// SIGTERM to the supervisor ends a command that someone has stopped.

class StoppedCommand : public DaemonHostile, public ::testing::WithParamInterface<SupervisorCase> {};

TEST_P(StoppedCommand, EndsOnSigtermToTheSupervisor) {
    const SupervisorCase &c = GetParam();
    std::string pid_file = tmp / "x.pid", err = tmp / "err";
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"-p", pid_file, "sleep", "30"});
    ASSERT_EQ(ts::launch(ts::Launch(args).errors(err)), 0) << ts::read_file_or_empty(err);
    pid_t command, supervisor;
    ASSERT_NO_FATAL_FAILURE(find_supervised(pid_file, "sleep", command, supervisor));
    FileId file = id_of(pid_file);
    ASSERT_EQ(kill(command, SIGSTOP), 0);
    ASSERT_TRUE(ts::wait_until([&] { return ts::state_of(command) == 'T'; }));
    stop_supervisor(supervisor, command, pid_file, file);
    EXPECT_TRUE(ts::children_of(getpid()).empty()) << "a command was started again";
}

INSTANTIATE_TEST_SUITE_P(Daemon, StoppedCommand,
                         ::testing::Values(SupervisorCase{"Once", {}}, SupervisorCase{"Restarting", {"-r"}}),
                         [](const auto &info) { return std::string(info.param.name); });

// A pid file on a full file system: the launcher says why the file stays
// empty, on the command's standard error, and the command runs all the same.

class PidFileOnFullFileSystem : public DaemonHostile, public ::testing::WithParamInterface<SupervisorCase> {};

TEST_P(PidFileOnFullFileSystem, WarnsAndRunsTheCommand) {
    const SupervisorCase &c = GetParam();
    if (!ts::is_root()) GTEST_SKIP() << "mounting a tmpfs needs root";
    std::string small = tmp / "small";
    ASSERT_EQ(mkdir(small.c_str(), 0755), 0);
    tmpfs.emplace(small, "tmpfs", "size=64k,mode=0755", "", MS_NOSUID | MS_NODEV);
    if (!tmpfs->mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << tmpfs->error();
    {
        int filler = open((small + "/filler").c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(filler, 0);
        std::string block(4096, 'x');
        while (write(filler, block.data(), block.size()) > 0) {
        }
        EXPECT_EQ(errno, ENOSPC);
        close(filler);
    }
    std::string pid_file = small + "/x.pid", out = tmp / "out", err = tmp / "err";
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"-p", pid_file, "sh", "-c", "echo running; exec sleep 30"});
    ASSERT_EQ(ts::launch(ts::Launch(args).errors(err)), 0) << ts::read_file_or_empty(err);
    EXPECT_EQ(ts::read_file_or_empty(err), "daemon: pidfile_write: No space left on device\n")
        << "when the launcher returned";

    pid_t supervisor = only_detached();
    ASSERT_NE(supervisor, 0);
    std::vector<pid_t> commands = ts::children_of(supervisor);
    ASSERT_EQ(commands.size(), 1u);
    procs.track(commands[0]);
    EXPECT_TRUE(ts::wait_exec(commands[0], "sleep")) << "the command did not run";
    EXPECT_EQ(ts::read_file_or_empty(pid_file), "");
    EXPECT_EQ(ts::run({"flock", "-n", pid_file, "true"}).status, 1) << "pid file not locked";
    stop_supervisor(supervisor, commands[0], pid_file, id_of(pid_file));
}

INSTANTIATE_TEST_SUITE_P(Daemon, PidFileOnFullFileSystem,
                         ::testing::Values(SupervisorCase{"Once", {}}, SupervisorCase{"Restarting", {"-r"}}),
                         [](const auto &info) { return std::string(info.param.name); });

// A log on a full file system loses lines, never the service: the
// supervisor keeps reading, so the command never waits, it warns once, and
// the log takes lines again once there is room.
TEST_F(DaemonHostile, LogOnFullFileSystemLosesLinesNotTheService) {
    if (!ts::is_root()) GTEST_SKIP() << "mounting a tmpfs needs root";
    std::string small = tmp / "small", filler = small + "/filler";
    ASSERT_EQ(mkdir(small.c_str(), 0755), 0);
    tmpfs.emplace(small, "tmpfs", "size=64k,mode=0755", "", MS_NOSUID | MS_NODEV);
    if (!tmpfs->mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << tmpfs->error();
    std::string log = small + "/log", pid_file = tmp / "x.pid", err = tmp / "err", done = tmp / "done",
                go = tmp / "go";
    ts::write_file(log, "");
    ASSERT_EQ(chmod(log.c_str(), 0600), 0);
    {
        int fd = open(filler.c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        std::string block(4096, 'x');
        while (write(fd, block.data(), block.size()) > 0) {
        }
        close(fd);
    }
    // Far more than a pipe holds, then a line once there is room again.
    std::string script = "seq 200000; echo > '" + done + "'; while [ ! -e '" + go +
                         "' ]; do sleep 0.05; done; echo after; exec sleep 30";
    ASSERT_EQ(ts::launch(ts::Launch({"-o", log, "-p", pid_file, "sh", "-c", script}).errors(err)), 0);
    pid_t supervisor = ts::parent_of(ts::read_pid_file(pid_file));
    procs.track(supervisor);
    EXPECT_TRUE(ts::wait_until([&] { return ts::exists(done); }, 10000)) << "the command was held up";
    EXPECT_TRUE(ts::running(supervisor));
    EXPECT_EQ(ts::read_file_or_empty(err), "daemon: log file ``log'': No space left on device\n");
    ASSERT_EQ(unlink(filler.c_str()), 0);
    ts::write_file(go, "");
    EXPECT_TRUE(ts::wait_until([&] {
        std::string text = ts::read_file_or_empty(log);
        return text.size() >= 6 && text.compare(text.size() - 6, 6, "after\n") == 0;
    })) << "the log took no line once there was room";
    EXPECT_EQ(ts::lines_of(ts::read_file_or_empty(err)).size(), 1u);
    stop_supervisor(supervisor, ts::read_pid_file(pid_file), pid_file, id_of(pid_file));
}

// Each child writes its pid before it switches user, so that a child that
// cannot switch is still named: the file holds the newest child's pid and a
// second launcher reports it.
TEST_F(DaemonHostile, PidIsWrittenBeforeTheUserSwitch) {
    std::string pid_file = tmp / "x.pid", err = tmp / "err", second_err = tmp / "second";
    const std::string message = "daemon: unknown user: no_such_user";
    ASSERT_EQ(ts::launch(ts::Launch({"-r", "-p", pid_file, "-u", "no_such_user", "true"}).errors(err)), 0);
    pid_t supervisor = only_detached();
    ASSERT_NE(supervisor, 0);
    FileId file = id_of(pid_file);
    // Three children have failed by now, each naming the account asked for.
    std::vector<std::string> reports;
    ASSERT_TRUE(ts::wait_until(
        [&] {
            reports = ts::lines_of(ts::read_file_or_empty(err));
            return reports.size() >= 3;
        },
        6000))
        << ts::read_file_or_empty(err);
    for (const std::string &report : reports) EXPECT_EQ(report, message);

    // The title names the newest child; between restarts the file names the same.
    pid_t named = 0;
    std::string seen_title;
    EXPECT_TRUE(ts::wait_until(
        [&] {
            named = ts::read_pid_file(pid_file);
            seen_title = ts::cmdline_of(supervisor);
            return named != 0 && seen_title == "daemon: true[" + std::to_string(named) + "]";
        },
        4000))
        << "pid file \"" << ts::read_file_or_empty(pid_file) << "\", title \"" << seen_title << "\"";

    // A restart may come between two reads: try until a report is bracketed
    // by two equal reads of the file.
    bool reported = false;
    std::string last_report;
    for (int attempt = 0; attempt < 5 && !reported; ++attempt) {
        pid_t before = ts::read_pid_file(pid_file);
        ASSERT_EQ(ts::launch(ts::Launch({"-p", pid_file, "true"}).errors(second_err)), 3);
        last_report = ts::read_file_or_empty(second_err);
        pid_t after = ts::read_pid_file(pid_file);
        reported = before != 0 && before == after &&
                   last_report == "daemon: process already running, pid: " + std::to_string(before) + "\n";
    }
    EXPECT_TRUE(reported) << "last report \"" << last_report << "\"";
    stop_supervisor(supervisor, 0, pid_file, file);
}

// The stop recipe of the manual page, run as printed there, ends a restarting
// supervisor through its own pid file at any moment: while the command runs,
// after it has ended and while the supervisor waits to start it again.
std::string stop_recipe_from_manual(const std::string &pid_file) {
    std::ifstream page(std::string(SOURCE_DIR) + "/daemon/daemon.8");
    std::string line, recipe;
    bool after_stop_text = false, in_example = false;
    while (std::getline(page, line)) {
        if (line.rfind("Stop ", 0) == 0) after_stop_text = true;
        if (after_stop_text && line == ".EX") {
            in_example = true;
        } else if (in_example && line == ".EE") {
            break;
        } else if (in_example) {
            recipe += line + "\n";
        }
    }
    // Roff's escapes, as the page shows them.
    for (const auto &[escape, shown] : std::vector<std::pair<std::string, std::string>>{
             {"\\-", "-"}, {"\\(aq", "'"}, {"\\(dq", "\""}, {"\\e", "\\"}, {"\\(ti", "~"}}) {
        for (size_t at = recipe.find(escape); at != std::string::npos; at = recipe.find(escape, at))
            recipe.replace(at, escape.size(), shown);
    }
    const std::string example_path = "/run/worker.daemon.pid";
    for (size_t at = recipe.find(example_path); at != std::string::npos; at = recipe.find(example_path, at))
        recipe.replace(at, example_path.size(), pid_file);
    return recipe;
}

TEST_F(DaemonHostile, StopRecipeOfTheManualEndsTheSupervisorAtEveryMoment) {
    std::string pid_file = tmp / "worker.pid", supervisor_file = tmp / "worker.daemon.pid", err = tmp / "err";
    std::string recipe = stop_recipe_from_manual(supervisor_file);
    ASSERT_NE(recipe.find(supervisor_file), std::string::npos)
        << "no stop recipe in the manual page: " << recipe;

    // Moments spread over one run and pause: the command exits at once and
    // is started again one second later.
    for (int delay_ms = 0; delay_ms <= 1400; delay_ms += 200) {
        SCOPED_TRACE("recipe run " + std::to_string(delay_ms) + " ms after the launcher returned");
        ASSERT_EQ(ts::launch(ts::Launch({"-r", "-p", pid_file, "-P", supervisor_file, "true"}).errors(err)),
                  0)
            << ts::read_file_or_empty(err);
        pid_t supervisor = only_detached();
        ASSERT_NE(supervisor, 0);
        EXPECT_EQ(ts::read_pid_file(supervisor_file), supervisor);
        FileId file = id_of(pid_file);
        ts::sleep_ms(delay_ms);
        std::vector<pid_t> holders = holders_of(file);
        EXPECT_NE(std::find(holders.begin(), holders.end(), supervisor), holders.end())
            << "the supervisor does not hold the pid file; holders: " << pids_text(holders);
        ts::RunResult stopped = ts::run({"/bin/sh", "-c", recipe});
        EXPECT_EQ(stopped.status, 0) << recipe << stopped.err;
        // At once, also in the pause: no further command is started.
        EXPECT_EQ(ts::wait_gone(supervisor, 500), 0) << "the supervisor was not stopped";
        EXPECT_FALSE(ts::exists(pid_file)) << "pid file left behind";
        EXPECT_FALSE(ts::exists(supervisor_file)) << "supervisor's pid file left behind";
        EXPECT_TRUE(ts::wait_until([&] { return holders_of(file).empty(); }, 2000))
            << "pid file still held by " << pids_text(holders_of(file));
        EXPECT_TRUE(ts::children_of(getpid()).empty()) << "something still runs";
        if (HasFailure()) break;
    }
}

// The recipe reads the supervisor's pid file as root. Were its directory
// writable by the service's account, that account could swap the file for
// one naming any process between whatever checks a recipe makes and its
// read, and have root signal that process. So such a directory is refused
// for -P, and nothing runs.
enum class OpenDirectory { ServiceAccounts, OpenToAll, StickyOpenToAll, BelowServiceAccounts };

struct OpenDirectoryCase {
    const char *name;
    OpenDirectory directory;
    bool needs_root;
};

void PrintTo(const OpenDirectoryCase &c, std::ostream *os) { *os << c.name; }

class SupervisorPidFileWhereOthersWrite : public DaemonHostile,
                                          public ::testing::WithParamInterface<OpenDirectoryCase> {};

TEST_P(SupervisorPidFileWhereOthersWrite, IsRefused) {
    const OpenDirectoryCase &c = GetParam();
    const struct passwd *nobody = getpwnam("nobody");
    if (c.needs_root && (!ts::is_root() || nobody == nullptr))
        GTEST_SKIP() << "a directory of another account needs root and nobody";
    std::string above = tmp / "above", run_dir = above + "/run", pid_file = run_dir + "/worker.pid",
                supervisor_file = run_dir + "/worker.daemon.pid", err = tmp / "err";
    ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
    ASSERT_EQ(mkdir(above.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(run_dir.c_str(), 0755), 0);
    switch (c.directory) {
    case OpenDirectory::ServiceAccounts:
        ASSERT_EQ(chown(run_dir.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
        break;
    case OpenDirectory::OpenToAll: ASSERT_EQ(chmod(run_dir.c_str(), 0777), 0); break;
    case OpenDirectory::StickyOpenToAll: ASSERT_EQ(chmod(run_dir.c_str(), 01777), 0); break;
    case OpenDirectory::BelowServiceAccounts:
        ASSERT_EQ(chown(above.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
        break;
    }
    EXPECT_EQ(
        ts::launch(ts::Launch({"-r", "-p", pid_file, "-P", supervisor_file, "sleep", "30"}).errors(err)), 2);
    EXPECT_EQ(ts::read_file_or_empty(err),
              "daemon: pidfile ``" + supervisor_file +
                  "'': another user can write its directory or one above it, and "
                  "could put another pid in its place\n");
    EXPECT_FALSE(ts::exists(supervisor_file));
    EXPECT_FALSE(ts::exists(pid_file));
    EXPECT_TRUE(ts::children_of(getpid()).empty()) << "something detached";
}

INSTANTIATE_TEST_SUITE_P(
    Daemon, SupervisorPidFileWhereOthersWrite,
    ::testing::Values(OpenDirectoryCase{"ServiceAccounts", OpenDirectory::ServiceAccounts, true},
                      OpenDirectoryCase{"OpenToAll", OpenDirectory::OpenToAll, false},
                      OpenDirectoryCase{"StickyOpenToAll", OpenDirectory::StickyOpenToAll, false},
                      OpenDirectoryCase{"BelowServiceAccounts", OpenDirectory::BelowServiceAccounts, true}),
    [](const auto &info) { return std::string(info.param.name); });

// With -p, a launch whose detached side fails before the command could start
// (detaching, the first fork) is no success: the launcher exits 1 with a
// message that names the step, and no pid file stays.
enum class Obstacle { DevNullNotADevice, ProcessLimit };

struct NothingStartedCase {
    const char *name;
    std::vector<std::string> options;  // before "-p PIDFILE"
    Obstacle obstacle;
    std::string message;
};

void PrintTo(const NothingStartedCase &c, std::ostream *os) { *os << c.name; }

class NothingStarted : public DaemonHostile, public ::testing::WithParamInterface<NothingStartedCase> {};

TEST_P(NothingStarted, LauncherExitsOneNamingTheStep) {
    const NothingStartedCase &c = GetParam();
    if (!ts::is_root()) GTEST_SKIP() << "mounts and process limits of another account need root";
    uid_t service = ts::spare_uid();
    std::string run_dir = tmp / "run", pid_file = run_dir + "/x.pid", fake_null = tmp / "null",
                err = tmp / "err";
    ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
    ASSERT_EQ(mkdir(run_dir.c_str(), 0755), 0);
    ASSERT_EQ(chown(run_dir.c_str(), service, service), 0);
    ts::write_file(fake_null, "");
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"-p", pid_file, "sleep", "30"});
    ts::Launch request(args);
    if (c.obstacle == Obstacle::DevNullNotADevice) {
        request.before_exec = [fake_null] {
            if (unshare(CLONE_NEWNS) != 0 ||
                mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount(fake_null.c_str(), "/dev/null", nullptr, MS_BIND, nullptr) != 0)
                _exit(123);
        };
    } else {
        // The launcher and the detached process fit, the command does not.
        request.before_exec = ts::become_user(service, 2);
#ifdef SANITIZED_BUILD
        // The leak check at exit needs a process of its own, which the limit forbids.
        request.env_set = {"LSAN_OPTIONS=detect_leaks=0"};
#endif
    }
    EXPECT_EQ(ts::launch(request.errors(err)), 1);
    EXPECT_EQ(ts::read_file_or_empty(err), c.message);
    EXPECT_FALSE(ts::exists(pid_file)) << "pid file left behind";
    EXPECT_EQ(ts::read_file_or_empty(fake_null), "");
    for (pid_t detached : ts::children_of(getpid())) EXPECT_EQ(ts::wait_gone(detached), 1);
    EXPECT_TRUE(ts::children_of(getpid()).empty()) << "something runs";
}

INSTANTIATE_TEST_SUITE_P(
    Daemon, NothingStarted,
    ::testing::Values(NothingStartedCase{"DevNullNotADevice",
                                         {"-f"},
                                         Obstacle::DevNullNotADevice,
                                         "daemon: /dev/null: Inappropriate file type or format\n"},
                      NothingStartedCase{"FirstForkUnderProcessLimit",
                                         {},
                                         Obstacle::ProcessLimit,
                                         "daemon: fork: Resource temporarily unavailable\n"},
                      NothingStartedCase{"FirstForkOfRestartingUnderProcessLimit",
                                         {"-r"},
                                         Obstacle::ProcessLimit,
                                         "daemon: fork: Resource temporarily unavailable\n"}),
    [](const auto &info) { return std::string(info.param.name); });

// A command that has made itself root again cannot be signalled by an
// ordinary user's supervisor: SIGTERM is refused, and the supervisor says so
// and goes on supervising until the command ends, without restarting it.
class UnsignallableCommand : public DaemonHostile, public ::testing::WithParamInterface<SupervisorCase> {};

TEST_P(UnsignallableCommand, StaysSupervisedUntilItEnds) {
    const SupervisorCase &c = GetParam();
    std::string setpriv = program_path("setpriv");
    if (!ts::is_root() || setpriv.empty()) GTEST_SKIP() << "needs root and setpriv (util-linux)";
    uid_t service = ts::spare_uid();
    std::string run_dir = tmp / "run", pid_file = run_dir + "/x.pid", err = tmp / "err";
    std::string root_again = tmp / "root-again";
    ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
    ASSERT_EQ(mkdir(run_dir.c_str(), 0755), 0);
    ASSERT_EQ(chown(run_dir.c_str(), service, service), 0);
    ts::write_file(root_again, ts::read_file(setpriv), 04755);
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"-p", pid_file, root_again, "--reuid=0", "sleep", "30"});
    ts::Launch request(args);
    request.before_exec = ts::become_user(service);
    ASSERT_EQ(ts::launch(request.errors(err)), 0) << ts::read_file_or_empty(err);
    pid_t command, supervisor;
    ASSERT_NO_FATAL_FAILURE(find_supervised(pid_file, "sleep", command, supervisor));
    if (ts::status_field(command, "Uid") != "0\t0\t0\t0")
        GTEST_SKIP() << "a set-user-id program does not run as root here (a nosuid mount?)";

    ASSERT_EQ(kill(supervisor, SIGTERM), 0);
    EXPECT_TRUE(ts::wait_until([&] {
        return ts::read_file_or_empty(err) == "daemon: kill: Operation not permitted\n";
    })) << ts::read_file_or_empty(err);
    EXPECT_FALSE(ts::wait_until([&] { return !ts::running(supervisor); }, 300)) << "the supervisor gave up";
    EXPECT_EQ(ts::read_pid_file(pid_file), command);

    ASSERT_EQ(kill(command, SIGKILL), 0);
    EXPECT_EQ(ts::wait_gone(supervisor, 4000), 0);
    EXPECT_FALSE(ts::exists(pid_file)) << "pid file left behind";
    EXPECT_TRUE(ts::children_of(getpid()).empty()) << "the command was started again";
}

INSTANTIATE_TEST_SUITE_P(Daemon, UnsignallableCommand,
                         ::testing::Values(SupervisorCase{"Once", {}}, SupervisorCase{"Restarting", {"-r"}}),
                         [](const auto &info) { return std::string(info.param.name); });

// As process 1 of a pid namespace the launcher's own exit would end the
// namespace and the command with it: it refuses before the pid file exists.
TEST_F(DaemonHostile, RefusesToBeProcessOneOfAPidNamespace) {
    if (!ts::is_root() || !ts::have_program("unshare")) GTEST_SKIP() << "needs root and unshare (util-linux)";
    std::string pid_file = tmp / "x.pid";
    ts::RunResult result = ts::run(
        {"unshare", "--pid", "--fork", "--mount-proc", ts::daemon_bin, "-p", pid_file, "sleep", "30"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err,
              "daemon: refusing to run as process 1: detaching would end its pid namespace, and the "
              "command with it\n");
    EXPECT_FALSE(ts::exists(pid_file));
}

}  // namespace
