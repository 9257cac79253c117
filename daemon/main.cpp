// daemon: detach from the terminal and run a command, optionally supervised.
#include <cstring>
#include <unistd.h>

#include "daemon_options.h"
#include "detach.h"
#include "exit_status.h"
#include "messages.h"
#include "pidfile.h"
#include "print_usage.h"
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

// Fills options from argv and returns the index of the command's name.
int parse_options(int argc, char **argv, DaemonOptions *options) {
    // getopt names the program in its own diagnostics; let it use ours.
    argv[0] = const_cast<char *>(program_name());
    bool ended_by_dashes = false;
    for (;;) {
        int before = optind;
        // "+": stop at the first operand, so the command keeps its options.
        int option = getopt(argc, argv, "+cfp:ru:");
        if (option == -1) {
            // Only a "--" moves optind when scanning ends.
            ended_by_dashes = optind != before;
            break;
        }
        switch (option) {
        case 'c': options->keep_directory = 0; break;
        case 'f': options->keep_streams = 0; break;
        case 'p': options->pid_file_path = optarg; break;
        case 'r': options->restart_on_exit = true; break;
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
    report_to_launcher(options.launcher_release_fd);
    errc(EXIT_LAUNCH_FAILED, failure, "%s", step);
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

    // Taken while still attached, so that a refusal reaches the terminal.
    if (options.pid_file_path != nullptr) {
        pid_t other_pid = 0;
        options.pid_file = pidfile_open(options.pid_file_path, 0600, &other_pid);
        if (options.pid_file == nullptr) {
            // A holder that has not written its pid yet is named as such,
            // never as pid 0, which a script would go on to signal.
            if (errno == EEXIST && other_pid == 0)
                errx(EXIT_ALREADY_RUNNING, "process already running, pid not yet known");
            if (errno == EEXIST)
                errx(EXIT_ALREADY_RUNNING, "process already running, pid: %d", static_cast<int>(other_pid));
            err(EXIT_PID_FILE_FAILED, "pidfile ``%s''", options.pid_file_path);
        }
    }

    // With a pid file, whoever started us may read it as soon as we return:
    // the launching process waits until the first command has its pid
    // recorded and has been executed, or has failed to start.
    int *release_fd = options.pid_file != nullptr ? &options.launcher_release_fd : nullptr;
    const char *failed_step = nullptr;
    if (detach(options.keep_directory, options.keep_streams, release_fd, &failed_step) == -1)
        fail_launch(options, failed_step);

    if (options.pid_file_path != nullptr || options.restart_on_exit) supervise(options, command);
    run_command(options.pid_file, options.switch_user ? options.run_as_user : nullptr, command);
}
