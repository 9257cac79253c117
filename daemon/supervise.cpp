// The supervisor: one child at a time, SIGTERM passed on to it, restarted on
// request when it ends by itself, the pid file removed when supervision ends.
//
// It lives as long as the service, so the loop allocates nothing and keeps its
// state on the stack; both signals stay blocked and are fetched one at a time.
#include "supervise.h"

#include <csignal>
#include <cstdlib>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "exit_status.h"
#include "memory_protection.h"
#include "messages.h"
#include "pidfile.h"
#include "proc_title.h"

namespace {

// Never runs, as SIGCHLD stays blocked; it is installed only because a
// signal whose action is "default" may be discarded instead of kept pending.
void note_child_event(int) {}

enum class ChildOutcome { EndedByItself, EndedAfterTerm, SupervisionFailed };

// True once the child has exited or been killed, and reaped. A SIGCHLD on its
// own proves nothing: a traced child reports its stops, and anyone may send one.
bool child_has_ended(pid_t child) {
    for (;;) {
        int status;
        pid_t found = waitpid(child, &status, WNOHANG);
        if (found == child) return WIFEXITED(status) || WIFSIGNALED(status);
        if (found == 0) return false;
        if (errno == EINTR) continue;
        // Nothing left to wait for: the child is gone all the same.
        warn("waitpid");
        return true;
    }
}

// Wait for the signals in watched until the child has ended or waiting fails.
ChildOutcome watch_child(pid_t child, const sigset_t *watched) {
    bool term_forwarded = false;
    for (;;) {
        int number;
        int failure = sigwait(watched, &number);
        if (failure != 0) {
            errno = failure;
            warn("sigwaitinfo");
            return ChildOutcome::SupervisionFailed;
        }
        switch (number) {
        case SIGTERM:
            // Passed on at once; the child's end is still awaited.
            // A stopped child would keep the SIGTERM pending for ever.
            if (kill(child, SIGTERM) == -1 || kill(child, SIGCONT) == -1) {
                warn("kill");
                return ChildOutcome::SupervisionFailed;
            }
            term_forwarded = true;
            break;
        case SIGCHLD:
            if (!child_has_ended(child)) break;
            return term_forwarded ? ChildOutcome::EndedAfterTerm : ChildOutcome::EndedByItself;
        default: warnx("sigwaitinfo: invalid signal: %d", number); return ChildOutcome::SupervisionFailed;
        }
    }
}

[[noreturn]] void end_supervision(PidFile *pid_file) {
    pidfile_remove(pid_file);
    exit(EXIT_SUCCESS);
}

}  // namespace

void supervise(const DaemonOptions &options, char **command) {
    if (signal(SIGTERM, SIG_DFL) == SIG_ERR) err(EXIT_LAUNCH_FAILED, "signal");
    // Stops and continues of the child raise no SIGCHLD: only its end matters.
    struct sigaction child_action {};
    child_action.sa_handler = note_child_event;
    sigemptyset(&child_action.sa_mask);
    child_action.sa_flags = SA_NOCLDSTOP;
    if (sigaction(SIGCHLD, &child_action, nullptr) == -1) err(EXIT_LAUNCH_FAILED, "signal");

    sigset_t watched;
    sigemptyset(&watched);
    sigaddset(&watched, SIGTERM);
    sigaddset(&watched, SIGCHLD);
    sigset_t launcher_mask;
    if (sigprocmask(SIG_SETMASK, &watched, &launcher_mask) == -1) err(EXIT_LAUNCH_FAILED, "sigprocmask");

    protect_from_oom();

    int release_fd = options.launcher_release_fd;
    for (;;) {
        pid_t child = fork();
        if (child == -1) {
            int fork_error = errno;
            pidfile_remove(options.pid_file);
            errc(EXIT_LAUNCH_FAILED, fork_error, "fork");
        }
        if (child == 0) {
            if (sigprocmask(SIG_SETMASK, &launcher_mask, nullptr) == -1)
                err(EXIT_LAUNCH_FAILED, "sigprocmask");
            // The command must be as killable as it would be without us.
            restore_oom_score();
            return;
        }

        // Only the first child holds the launching process back.
        if (release_fd != -1) {
            close(release_fd);
            release_fd = -1;
        }
        setproctitle("%s[%d]", command[0], static_cast<int>(child));
        if (watch_child(child, &watched) != ChildOutcome::EndedByItself || !options.restart_on_exit)
            end_supervision(options.pid_file);
        // Signals that come during the pause stay pending for the next child.
        sleep(1);
    }
}
