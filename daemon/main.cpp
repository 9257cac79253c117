// daemon: detach from the terminal and run a command, optionally supervised.
#include <cstring>
#include <unistd.h>

#include "daemon_options.h"
#include "detach.h"
#include "exit_status.h"
#include "messages.h"
#include "pidfile.h"
#include "print_usage.h"
#include "private_directory.h"
#include "proc_title.h"
#include "run_command.h"
#include "standard_output.h"
#include "supervise.h"

namespace {

void keep_user_name(const char *name, DaemonOptions *options) {
    size_t length = strlen(name);
    // No account can have a longer name.
    if (length >= sizeof options->run_as_user) errx(EXIT_LAUNCH_FAILED, "unknown user: %s", name);
    memcpy(options->run_as_user, name, length + 1);
    options->switch_user = true;
}

// A path the supervisor needs long after the arguments have been written over.
void keep_path(const char *path, char (&kept)[PATH_MAX], const char *what) {
    size_t length = strlen(path);
    if (length >= sizeof kept) errc(EXIT_PID_FILE_FAILED, ENAMETOOLONG, "%s ``%s''", what, path);
    memcpy(kept, path, length + 1);
}

// The longest pause or stop timeout accepted, some eleven days: enough for
// any service, and far from overflowing a count of milliseconds.
constexpr unsigned long MAX_SECONDS = 1000000;

int parse_seconds(const char *text, char option) {
    unsigned long seconds = 0;
    bool valid = *text != '\0';
    for (const char *digit = text; valid && *digit != '\0'; digit++) {
        valid = *digit >= '0' && *digit <= '9';
        seconds = seconds * 10 + static_cast<unsigned long>(*digit - '0');
        valid = valid && seconds <= MAX_SECONDS;
    }
    if (!valid || seconds == 0) {
        warnx("-%c: not a whole number of seconds from 1 to %lu: %s", option, MAX_SECONDS, text);
        print_usage();
    }
    return static_cast<int>(seconds);
}

// Fills options from argv and returns the index of the command's name.
int parse_options(int argc, char **argv, DaemonOptions *options) {
    // getopt names the program in its own diagnostics; let it use ours.
    argv[0] = const_cast<char *>(program_name());
    bool ended_by_dashes = false;
    for (;;) {
        int before = optind;
        // "+": stop at the first operand, so the command keeps its options.
        int option = getopt(argc, argv, "+cfo:p:P:rR:t:u:");
        if (option == -1) {
            // Only a "--" moves optind when scanning ends.
            ended_by_dashes = optind != before;
            break;
        }
        switch (option) {
        case 'c': options->keep_directory = 0; break;
        case 'f': options->keep_streams = 0; break;
        case 'o': keep_path(optarg, options->output_path, "log file"); break;
        case 'p': options->pid_file_path = optarg; break;
        case 'P': keep_path(optarg, options->supervisor_pid_path, "pidfile"); break;
        case 'r': options->restart_on_exit = true; break;
        case 'R': options->restart_delay_cap = parse_seconds(optarg, 'R'); break;
        case 't': options->stop_timeout = parse_seconds(optarg, 't'); break;
        case 'u': keep_user_name(optarg, options); break;
        default: print_usage();
        }
    }
    if (optind >= argc) print_usage();
    // getopt takes a lone "-" for an operand; here it is an option letter we
    // do not have. After "--" it is a command name like any other.
    if (!ended_by_dashes && strcmp(argv[optind], "-") == 0) print_usage();
    return optind;
}

// The launcher exits once it has detached, and process 1 of a pid namespace
// takes every other process of the namespace with it when it exits: the
// command would be killed before it had run.
void refuse_process_one() {
    if (getpid() == 1)
        errx(EXIT_LAUNCH_FAILED,
             "refusing to run as process 1: detaching would end its pid namespace, "
             "and the command with it");
}

// A failed detach, in the calling process or in the detached one: the pid
// file locked for a command that will never run goes, and a report from the
// detached side goes to the caller waiting with -p.
[[noreturn]] void fail_launch(const DaemonOptions &options, const char *step) {
    int failure = errno;
    pidfile_remove(options.pid_file);
    pidfile_remove(options.supervisor_pid_file);
    report_to_launcher(options.launcher_release_fd);
    errc(EXIT_LAUNCH_FAILED, failure, "%s", step);
}

// The pid file at path, locked, or the end of the launch with status 2 or 3;
// a pid file taken before it is given up first.
PidFile *take_pid_file(const char *path, PidFile *taken_before) {
    pid_t other_pid = 0;
    PidFile *handle = pidfile_open(path, 0600, &other_pid);
    if (handle != nullptr) return handle;
    int failure = errno;
    pidfile_remove(taken_before);
    // A holder that has not written its pid yet is named as such, never as
    // pid 0, which a script would go on to signal.
    if (failure == EEXIST && other_pid == 0)
        errx(EXIT_ALREADY_RUNNING, "process already running, pid not yet known");
    if (failure == EEXIST)
        errx(EXIT_ALREADY_RUNNING, "process already running, pid: %d", static_cast<int>(other_pid));
    errc(EXIT_PID_FILE_FAILED, failure, "pidfile ``%s''", path);
}

// The log (-o), the supervisor's pid file (-P) and the command's (-p), taken
// in that order while still attached, so that a refusal reaches the terminal.
void take_files(DaemonOptions *options) {
    if (options->output_path[0] != '\0' && output_log_open(options->output_path, &options->log) == -1)
        err(EXIT_PID_FILE_FAILED, "log file ``%s''", options->output_path);
    if (options->supervisor_pid_path[0] != '\0') {
        // Its stop recipe reads it as whoever stops the service, often root.
        if (others_can_replace(options->supervisor_pid_path))
            errx(EXIT_PID_FILE_FAILED,
                 "pidfile ``%s'': another user can write its directory or one above it, and could put "
                 "another pid in its place",
                 options->supervisor_pid_path);
        options->supervisor_pid_file = take_pid_file(options->supervisor_pid_path, nullptr);
    }
    if (options->pid_file_path != nullptr)
        options->pid_file = take_pid_file(options->pid_file_path, options->supervisor_pid_file);
}

bool supervised(const DaemonOptions &options) {
    return options.pid_file_path != nullptr || options.restart_on_exit || options.output_path[0] != '\0' ||
           options.supervisor_pid_path[0] != '\0' || options.stop_timeout != 0;
}

}  // namespace

int main(int argc, char **argv) {
    proctitle_init(argc, argv);
    if (argc < 1) print_usage();
    set_program_name(argv[0]);
    // A closed 0, 1 or 2 would be taken by the pid file, or by the command's
    // first files, which would then receive its output.
    if (open_standard_descriptors() != 0) err(EXIT_LAUNCH_FAILED, "/dev/null");

    DaemonOptions options;
    char **command = argv + parse_options(argc, argv, &options);
    refuse_process_one();

    take_files(&options);

    // With a pid file, whoever started us may read it as soon as we return:
    // the launching process waits until the first command has its pid
    // recorded and has been executed, or has failed to start.
    bool pid_files = options.pid_file != nullptr || options.supervisor_pid_file != nullptr;
    int *release_fd = pid_files ? &options.launcher_release_fd : nullptr;
    const char *failed_step = nullptr;
    if (detach(options.keep_directory, options.keep_streams, release_fd, &failed_step) == -1)
        fail_launch(options, failed_step);

    if (supervised(options)) supervise(options, command);
    run_command(options.pid_file, options.switch_user ? options.run_as_user : nullptr, command);
}
