// The installer interrupted by the signals a user or a service manager sends
// (SIGINT, SIGTERM, SIGHUP) in the middle of a large copy, and a program
// replaced with -S while other processes read and run it.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fault_helpers.h"

namespace {

// Size of the file being written in dir: the temporary with -S, else the
// target once it is no longer the old file (of old_size bytes); -1 when none.
long size_being_written(const std::string &dir, bool safe, long old_size) {
    struct stat st;
    if (safe) {
        for (const auto &name : ts::temporaries(dir))
            if (stat((dir + "/" + name).c_str(), &st) == 0) return st.st_size;
        return -1;
    }
    if (stat((dir + "/target").c_str(), &st) != 0 || st.st_size == old_size) return -1;
    return st.st_size;
}

// Interrupted at any moment of the copy, the run leaves the old target or
// (without -S, where the old one is gone first) nothing at all, never a part
// of the new file, and no temporary; it ends by the signal it was sent.
TEST(Signals, InterruptedCopyLeavesTheOldTargetOrNothing) {
    ts::TempDir temp;
    const std::string old_contents = ts::random_bytes(1 << 20, 21);
    const long new_size = 16 << 20;
    const std::string new_contents = ts::random_bytes(new_size, 22);
    const std::string source = temp / "source";
    ts::write_file(source, new_contents);
    const std::string dir = temp / "dest", target = dir + "/target";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);

    for (bool safe : {false, true}) {
        for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
            // The signal is sent once the file being written has reached an
            // eighth, a half and seven eighths of its size; a run that
            // finishes first is tried again, up to a hundred times, as on a
            // busy machine the last eighth often passes unseen.
            for (int eighths : {1, 4, 7}) {
                SCOPED_TRACE(std::string(safe ? "-S, " : "") + strsignal(signal_number) + ", at " +
                             std::to_string(eighths) + "/8 of the copy");
                bool struck = false;
                for (int attempt = 0; attempt < 100 && !struck; ++attempt) {
                    ts::write_file(target, old_contents);
                    ino_t old_inode = ts::stat_of(target).st_ino;
                    pid_t pid = ts::start_install(safe ? std::vector<std::string>{"-S", source, target}
                                                       : std::vector<std::string>{source, target});
                    ASSERT_GT(pid, 0);
                    // Until the size is reached or the run has ended.
                    for (;;) {
                        long size = size_being_written(dir, safe, static_cast<long>(old_contents.size()));
                        if (size >= new_size * eighths / 8 && size < new_size) break;
                        siginfo_t info = {};
                        if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                            info.si_pid == pid)
                            break;
                    }
                    kill(pid, signal_number);
                    int status = ts::wait_for(pid);
                    if (status == 0) {
                        EXPECT_TRUE(ts::read_file(target) == new_contents);
                    } else {
                        ASSERT_EQ(status, ts::killed_by(signal_number))
                            << "the run ends by the signal it was sent";
                        struck = true;
                        if (safe) {
                            // Only the rename, the very last step, makes it the new file.
                            std::string now = ts::read_file(target);
                            EXPECT_TRUE(now == old_contents || now == new_contents)
                                << "the target holds " << now.size() << " bytes of neither version";
                            if (now == old_contents) {
                                EXPECT_EQ(ts::stat_of(target).st_ino, old_inode);
                            }
                        } else if (ts::exists(target)) {
                            std::string now = ts::read_file(target);
                            EXPECT_TRUE(now == new_contents)
                                << now.size() << " bytes of the new file are left at the target's name";
                        }
                    }
                    EXPECT_EQ(ts::unexpected_entries(dir, {"target"}), std::vector<std::string>{});
                    for (const auto &name : ts::temporaries(dir)) unlink((dir + "/" + name).c_str());
                }
                EXPECT_TRUE(struck) << "the signal never struck during the copy";
            }
        }
    }
}

// Whether the process pid is gone: not even a zombie of it is left. One still
// there is killed, so that it outlives no test.
bool gone(pid_t pid) {
    if (kill(pid, 0) != 0 && errno == ESRCH) return true;
    kill(pid, SIGKILL);
    return false;
}

// A signal while the strip program works on the file ends the run by that
// very signal, not by an exit status of 128 + N, which a shell or make takes
// for another ending; the file being written is gone, an old target stays.
// The strip program is a script running a tool: that child is ended and
// reaped with it, as is one the script leaves behind when it exits by itself
// (signal 0), which could otherwise still write into the installed file.
// That run's caller ignores SIGCHLD, which must not keep the run from
// waiting for the strip program.
TEST(Signals, InterruptedStripEndsTheRunByTheSignal) {
    ts::TempDir temp;
    const std::string source = temp / "source", target = temp / "target", marker = temp / "stripping";
    const std::string tool_pid = temp / "tool.pid", leave = temp / "leave";
    ts::write_file(source, ts::random_bytes(64 << 10, 23));
    const std::string strip = temp / "strip";
    ts::write_file(strip,
                   "#!/bin/sh\nsleep 30 >/dev/null 2>&1 &\necho $! > '" + tool_pid + "'\n: > '" + marker +
                       "'\n[ -e '" + leave + "' ] && exit 0\nwait\n",
                   0755);
    ts::StartOptions options;
    options.env_set = {"STRIPBIN=" + strip};
    for (bool safe : {false, true}) {
        for (int signal_number : {SIGINT, SIGTERM, SIGHUP, 0}) {
            SCOPED_TRACE(std::string(safe ? "-S, " : "") +
                         (signal_number != 0 ? strsignal(signal_number) : "no signal"));
            unlink(marker.c_str());
            unlink(target.c_str());
            options.before_exec = nullptr;
            if (signal_number == 0) {
                ts::write_file(leave, "");
                options.before_exec = [] { signal(SIGCHLD, SIG_IGN); };
            } else {
                unlink(leave.c_str());
            }
            if (safe) ts::write_file(target, "old\n");
            pid_t pid = ts::start_install(safe ? std::vector<std::string>{"-S", "-s", source, target}
                                               : std::vector<std::string>{"-s", source, target},
                                          options);
            ASSERT_GT(pid, 0);
            ASSERT_TRUE(ts::wait_until([&] { return ts::exists(marker); }, 10000))
                << "the strip never started";
            if (signal_number != 0) kill(pid, signal_number);
            EXPECT_EQ(ts::wait_for(pid, 10000), signal_number != 0 ? ts::killed_by(signal_number) : 0);
            EXPECT_TRUE(gone(std::stoi(ts::read_file(tool_pid))))
                << "the strip program's child is left running";
            if (signal_number == 0)
                EXPECT_TRUE(ts::read_file(target) == ts::read_file(source));
            else if (safe)
                EXPECT_EQ(ts::read_file(target), "old\n");
            else
                EXPECT_FALSE(ts::exists(target));
            EXPECT_EQ(ts::temporaries(temp.path()), std::vector<std::string>{});
        }
    }
}

// A file size limit below the source's size (ulimit -f, SIGXFSZ at its
// default) is a write that fails: reported as "File too large" with status
// 71, and the file being written removed, never a run ended by the signal
// with a cut file left. Below and above the size the kernel copies.
TEST(Signals, FileSizeLimitIsAFailedWrite) {
    ts::TempDir temp;
    const std::string dir = temp / "dest", target = dir + "/target";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    const std::vector<std::string> limited = {"/bin/sh", "-c", "ulimit -f 64 && exec \"$0\" \"$@\""};
    const struct {
        const char *label;
        std::vector<std::string> options;
        size_t size;
        bool old_target;
        bool old_kept;  // through a temporary: the old target stays
        std::vector<std::string> left;
    } cases[] = {
        {"new target", {}, 100000, false, false, {}},
        {"in place", {}, 100000, true, false, {}},
        {"-S", {"-S"}, 100000, true, true, {"target"}},
        {"-S -b, copied by the kernel", {"-S", "-b"}, size_t(16) << 20, true, true, {"target"}},
        {"-b, copied by the kernel", {"-b"}, size_t(16) << 20, true, false, {"target.old"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        ts::sh("rm -f '" + dir + "'/*");
        ts::write_file(temp / "source", ts::random_bytes(c.size, 31));
        if (c.old_target) ts::write_file(target, "old\n");
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {temp / "source", target});
        ts::RunResult r = ts::install(args, {}, limited);
        EXPECT_EQ(r.status, 71);
        std::string written = c.old_kept ? dir + "/INS@XXXX" : target;
        EXPECT_EQ(ts::mask_temporaries(r.err), "install: " + written + ": File too large\n");
        EXPECT_EQ(ts::list_dir(dir), c.left);
        if (c.old_kept) {
            EXPECT_EQ(ts::read_file(target), "old\n");
        }
    }
}

// A child that repeats an action on path until it is told to stop (SIGUSR1)
// and then writes "attempts failures first-error" to report.
pid_t repeat_in_child(const std::string &report, bool as_nobody, uid_t uid, gid_t gid,
                      const std::function<int()> &attempt) {
    return ts::start_function([&] {
        static volatile sig_atomic_t stop = 0;
        signal(SIGUSR1, [](int) { stop = 1; });
        // Opened before the switch to nobody, who may not write there.
        FILE *out = fopen(report.c_str(), "w");
        if (out == nullptr) _exit(4);
        if (as_nobody &&
            (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0))
            _exit(3);
        long attempts = 0, failures = 0;
        int first_error = 0;
        while (!stop) {
            ++attempts;
            int error = attempt();
            if (error != 0) {
                ++failures;
                if (first_error == 0) first_error = error;
            }
        }
        fprintf(out, "%ld %ld %d\n", attempts, failures, first_error);
        fclose(out);
    });
}

struct Counts {
    long attempts = 0, failures = 0;
    int first_error = 0;
};

Counts counts_of(const std::string &report) {
    Counts counts;
    FILE *in = fopen(report.c_str(), "r");
    if (in == nullptr) {
        ADD_FAILURE() << "no report " << report;
        return counts;
    }
    if (fscanf(in, "%ld %ld %d", &counts.attempts, &counts.failures, &counts.first_error) != 3)
        ADD_FAILURE() << "unreadable report " << report;
    fclose(in);
    return counts;
}

// With -S the target is at every moment the old program or the new one, each
// with its final owner and mode and not open for writing: another user can
// always read it and it can always be run.
TEST(SafeReplacement, ReadersAndRunsNeverFail) {
    if (!ts::is_root()) GTEST_SKIP() << "reading as another user needs root";
    struct passwd *nobody = getpwnam("nobody");
    if (nobody == nullptr) GTEST_SKIP() << "no account named nobody";
    const uid_t uid = nobody->pw_uid;
    const gid_t gid = nobody->pw_gid;

    ts::TempDir temp;
    ASSERT_EQ(chmod(temp.path().c_str(), 0755), 0);
    // Two versions of a real program, made large by bytes after its end, so
    // that each replacement takes a while.
    std::string program = ts::read_file("/bin/true");
    ASSERT_FALSE(program.empty());
    const std::string versions[2] = {temp / "v1", temp / "v2"};
    ts::write_file(versions[0], program + ts::random_bytes(8 << 20, 31), 0644);
    ts::write_file(versions[1], program + ts::random_bytes(8 << 20, 32), 0644);
    const std::string target = temp / "prog";
    ASSERT_EQ(ts::install({"-m", "755", versions[0], target}).status, 0);

    const std::string read_report = temp / "read.report", run_report = temp / "run.report";
    pid_t reader = repeat_in_child(read_report, true, uid, gid, [&] {
        int fd = open(target.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return errno;
        char head[4];
        ssize_t got = read(fd, head, sizeof head);
        int error = got == 4 && memcmp(head,
                                       "\x7f"
                                       "ELF",
                                       4) == 0
                        ? 0
                        : (got < 0 ? errno : EIO);
        close(fd);
        return error;
    });
    pid_t runner = repeat_in_child(run_report, false, 0, 0, [&] {
        // A failed exec ends the child with 100 + errno; an ending by a
        // signal counts as a failure without a reason.
        int status = ts::wait_for(ts::start_function([&] {
            execl(target.c_str(), target.c_str(), static_cast<char *>(nullptr));
            _exit(errno == 0 ? 126 : 100 + errno);
        }));
        if (status == 0) return 0;
        return status > 100 && status < 256 ? status - 100 : -1;
    });
    ASSERT_GT(reader, 0);
    ASSERT_GT(runner, 0);

    for (int round = 0; round < 12; ++round) {
        ts::RunResult r = ts::install({"-S", "-m", "755", versions[(round + 1) % 2], target});
        ASSERT_EQ(r.status, 0) << "round " << round << ": " << r.err;
    }
    kill(reader, SIGUSR1);
    kill(runner, SIGUSR1);
    ASSERT_EQ(ts::wait_for(reader), 0);
    ASSERT_EQ(ts::wait_for(runner), 0);
    Counts reads = counts_of(read_report), runs = counts_of(run_report);
    std::printf("%ld reads, %ld runs during 12 replacements\n", reads.attempts, runs.attempts);
    EXPECT_GT(reads.attempts, 0);
    EXPECT_GT(runs.attempts, 0);
    EXPECT_EQ(reads.failures, 0) << "first error: " << strerror(reads.first_error);
    EXPECT_EQ(runs.failures, 0) << "first error: "
                                << (runs.first_error > 0 ? strerror(runs.first_error) : "status");
    EXPECT_EQ(ts::temporaries(temp.path()), std::vector<std::string>{});
}

// A failed owner change with -S leaves the old target as it was and no
// temporary: the change is made before the temporary takes its place.
TEST(SafeReplacement, FailedOwnerChangeLeavesTheOldTarget) {
    if (!ts::is_root()) GTEST_SKIP() << "needs to run the installer as nobody";
    if (!ts::have_program("setpriv")) GTEST_SKIP() << "setpriv (util-linux) is not installed";
    struct passwd *nobody = getpwnam("nobody");
    if (nobody == nullptr) GTEST_SKIP() << "no account named nobody";
    ts::TempDir temp;
    ASSERT_EQ(chmod(temp.path().c_str(), 0755), 0);
    std::string dir = temp / "out";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    ASSERT_EQ(chown(dir.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    ts::write_file(temp / "source", "new\n", 0644);
    std::string target = dir + "/target";
    ts::write_file(target, "old\n", 0644);
    ASSERT_EQ(chown(target.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    ino_t before = ts::stat_of(target).st_ino;
    std::vector<std::string> as_nobody = {"setpriv", "--reuid=" + std::to_string(nobody->pw_uid),
                                          "--regid=" + std::to_string(nobody->pw_gid), "--clear-groups"};
    ts::RunResult r = ts::install({"-S", "-o", "root", temp / "source", target}, {}, as_nobody);
    EXPECT_EQ(r.status, 71);
    EXPECT_EQ(r.err, "install: " + target + ": chown/chgrp: " + strerror(EPERM) + "\n");
    EXPECT_EQ(ts::read_file(target), "old\n");
    EXPECT_EQ(ts::stat_of(target).st_ino, before);
    EXPECT_EQ(ts::list_dir(dir), std::vector<std::string>{"target"});
}

}  // namespace
