// The installer's signal handling and its last check of standard output,
// driven directly in child processes: a file registered as being written is
// removed by SIGINT, SIGTERM and SIGHUP, which then end the process as
// before; SIGPIPE waits until the file is complete.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

#include "interruption.h"
#include "messages.h"
#include "output_check.h"
#include "standard_output.h"
#include "test_support.h"

namespace {

// Run body in a child with standard output and error on pipes, its signals
// as the installer finds them when run from a shell; ignored_signal, when not
// 0, is ignored before anything else, as a caller such as nohup would.
ts::RunResult in_child(const std::function<void()> &body, int ignored_signal = 0) {
    ts::FunctionOptions options;
    options.default_signals = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};
    if (ignored_signal != 0) options.ignored_signals = {ignored_signal};
    return ts::run_function(
        [&] {
            set_program_name("install");
            body();
        },
        options);
}

void create(const std::string &path) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) _exit(20);
    if (write(fd, "part", 4) != 4) _exit(21);
    close(fd);
}

// In the child: the installer's state in the middle of writing path, the
// file created and registered as the one being written.
void writing(const std::string &path) {
    prepare_for_signals(true);
    start_file();
    creating_file();
    create(path);
    file_created(AT_FDCWD, path.c_str());
}

// A write into a pipe nobody reads: the first write raises SIGPIPE.
void write_into_closed_pipe() {
    int fds[2];
    if (pipe(fds) != 0) _exit(22);
    close(fds[0]);
    ssize_t written = write(fds[1], "x", 1);
    if (written != -1 || errno != EPIPE) _exit(23);
    close(fds[1]);
}

TEST(Interruption, SignalsRemoveTheFileBeingWrittenAndEndTheRun) {
    ts::TempDir dir;
    const std::string path = dir / "target";
    auto signalled_while_writing = [&](int signal_number) -> std::function<void()> {
        return [&path, signal_number] {
            writing(path);
            raise(signal_number);
            _exit(30);
        };
    };
    const struct {
        const char *label;
        int signal_number;
        std::function<void()> body;
        int ignored;
        int status;
        bool file_left;
    } cases[] = {
        {"SIGINT while writing", SIGINT, signalled_while_writing(SIGINT), 0, ts::killed_by(SIGINT), false},
        {"SIGTERM while writing", SIGTERM, signalled_while_writing(SIGTERM), 0, ts::killed_by(SIGTERM),
         false},
        {"SIGHUP while writing", SIGHUP, signalled_while_writing(SIGHUP), 0, ts::killed_by(SIGHUP), false},
        {"SIGTERM during the creation waits for the registration", SIGTERM,
         [&] {
             prepare_for_signals(true);
             start_file();
             creating_file();
             raise(SIGTERM);
             create(path);  // still alive here: the signal waits
             file_created(AT_FDCWD, path.c_str());
             _exit(30);
         },
         0, ts::killed_by(SIGTERM), false},
        {"SIGINT after the file is complete removes nothing", SIGINT,
         [&] {
             writing(path);
             finish_file();
             raise(SIGINT);
             _exit(30);
         },
         0, ts::killed_by(SIGINT), true},
        {"SIGTERM while the file takes its place waits until it is finished", SIGTERM,
         [&] {
             writing(path);
             hold_interruptions();
             raise(SIGTERM);
             forget_file();  // renamed into place: still alive here
             finish_file();
             _exit(30);
         },
         0, ts::killed_by(SIGTERM), true},
        {"SIGINT outside any file acts as before", SIGINT,
         [&] {
             create(path);
             prepare_for_signals(true);
             raise(SIGINT);
             _exit(30);
         },
         0, ts::killed_by(SIGINT), true},
        {"an ignored SIGHUP stays ignored", SIGHUP,
         [&] {
             writing(path);
             raise(SIGHUP);
             finish_file();
             _exit(0);
         },
         SIGHUP, 0, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        unlink(path.c_str());
        ts::RunResult outcome = in_child(c.body, c.ignored);
        EXPECT_EQ(outcome.status, c.status) << outcome.err;
        EXPECT_EQ(ts::exists(path), c.file_left);
        EXPECT_EQ(ts::temporaries(dir.path()).size(), 0u);
    }
}

// The strip program, still running on the file, is ended first: it could
// otherwise put its result back under the name just removed. It leads a
// process group of its own, as the installer starts it.
TEST(Interruption, StripProgramIsEndedBeforeTheFileIsRemoved) {
    ts::TempDir dir;
    const std::string path = dir / "target";
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal_number));
        ts::RunResult outcome = in_child([&] {
            writing(path);
            ts::FunctionOptions strip_program;
            strip_program.ignored_signals = {SIGINT, SIGTERM, SIGHUP};
            pid_t child = ts::start_function(
                [&] {
                    setpgid(0, 0);
                    sleep(1);
                    create(path);
                },
                strip_program);
            setpgid(child, child);  // either of the two calls comes first
            child_working_on_file(child);
            raise(signal_number);
            _exit(30);
        });
        EXPECT_EQ(outcome.status, ts::killed_by(signal_number)) << outcome.err;
        // Long enough for a strip program left running to have come back.
        ts::sleep_ms(1300);
        EXPECT_FALSE(ts::exists(path));
    }
}

TEST(Interruption, BrokenPipeWaitsUntilTheFileIsComplete) {
    ts::TempDir dir;
    const std::string path = dir / "target";
    const std::string marker = dir / "completed";
    const struct {
        const char *label;
        std::function<void()> body;
        int ignored;
        int status;
        bool completed;  // the work after the broken pipe was done
        bool file_left;
    } cases[] = {
        {"SIGPIPE in a file ends the run after it",
         [&] {
             writing(path);
             write_into_closed_pipe();
             create(marker);
             finish_file();
             _exit(30);
         },
         0, ts::killed_by(SIGPIPE), true, true},
        {"SIGPIPE outside a file ends the run at once",
         [&] {
             prepare_for_signals(true);
             write_into_closed_pipe();
             create(marker);
             _exit(30);
         },
         0, ts::killed_by(SIGPIPE), false, false},
        {"an ignored SIGPIPE stays ignored",
         [&] {
             prepare_for_signals(true);
             start_file();
             write_into_closed_pipe();
             finish_file();
             create(marker);
             _exit(0);
         },
         SIGPIPE, 0, true, false},
        {"an interruption after a broken pipe still removes the file",
         [&] {
             writing(path);
             write_into_closed_pipe();
             raise(SIGINT);
             create(marker);
             _exit(30);
         },
         0, ts::killed_by(SIGINT), false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        unlink(path.c_str());
        unlink(marker.c_str());
        ts::RunResult outcome = in_child(c.body, c.ignored);
        EXPECT_EQ(outcome.status, c.status) << outcome.err;
        EXPECT_EQ(ts::exists(marker), c.completed);
        EXPECT_EQ(ts::exists(path), c.file_left) << "a file completed before SIGPIPE ended the run stays";
    }
}

TEST(OutputCheck, FailedVerboseWriteEndsWithIoError) {
    ts::TempDir dir;
    const std::string log = dir / "log";
    const struct {
        const char *label;
        std::function<void()> stdout_setup;
        int status;
        std::string err;
    } cases[] = {
        {"full device",
         [] {
             int fd = open("/dev/full", O_WRONLY);
             dup2(fd, STDOUT_FILENO);
         },
         74, std::string("install: stdout: ") + strerror(ENOSPC) + "\n"},
        {"closed pipe with SIGPIPE ignored",
         [] {
             signal(SIGPIPE, SIG_IGN);
             int fds[2];
             if (pipe(fds) != 0) _exit(5);
             close(fds[0]);
             dup2(fds[1], STDOUT_FILENO);
         },
         74, std::string("install: stdout: ") + strerror(EPIPE) + "\n"},
        {"closed pipe at the final flush",
         [] {
             int fds[2];
             if (pipe(fds) != 0) _exit(5);
             close(fds[0]);
             dup2(fds[1], STDOUT_FILENO);
         },
         ts::killed_by(SIGPIPE), ""},
        {"a file takes every line",
         [&] {
             int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
             dup2(fd, STDOUT_FILENO);
         },
         0, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        ts::RunResult outcome = in_child([&] {
            c.stdout_setup();
            prepare_for_signals(true);
            // A few lines stay in the buffer: only the final flush writes them.
            for (int i = 0; i < 3; ++i) print_output("install: f%d -> d/f%d\n", i, i);
            exit_checking_output();
        });
        EXPECT_EQ(outcome.status, c.status);
        EXPECT_EQ(outcome.err, c.err);
    }
    EXPECT_EQ(ts::read_file(log), "install: f0 -> d/f0\ninstall: f1 -> d/f1\ninstall: f2 -> d/f2\n");
}

}  // namespace
