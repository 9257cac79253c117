// The supervisor: one child at a time, SIGTERM passed on to it, restarted on
// request when it ends by itself, the pid file removed when supervision ends.
//
// It lives as long as the service, so the loop allocates nothing and keeps its
// state on the stack; both signals stay blocked and are fetched one at a time.
#include "supervise.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "detach.h"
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
//
// The two warnings below name sigwaitinfo although the call is sigwait: they
// keep the text they have always had, which log filters and scripts match.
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
            // A child we may not signal (one that made itself root again)
            // is still ours to watch: its pid file stays until it ends, and
            // as a stop was asked for, it is not started again.
            if (kill(child, SIGTERM) == -1 || kill(child, SIGCONT) == -1) warn("kill");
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

// Ends a supervisor that has not started its first command: with -p the
// launching process still waits, and the report goes to it, so that it
// exits 1 instead of 0.
[[noreturn]] void fail_before_first_child(int release_fd, const char *step) {
    report_to_launcher(release_fd);
    err(EXIT_LAUNCH_FAILED, "%s", step);
}

// After a failed fork of a restart: the usual pause, cut short by SIGTERM,
// which ends supervision as there is no child to pass it on to. SIGCHLD
// stays pending. True when SIGTERM came.
bool term_during_retry_pause() {
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    struct timespec pause = {1, 0};
    for (;;) {
        int number = sigtimedwait(&term, nullptr, &pause);
        if (number == SIGTERM) return true;
        // EINTR cannot restart the pause where it stopped; a shorter wait is no harm.
        if (number == -1 && errno == EINTR) continue;
        return false;
    }
}

}  // namespace

void supervise(const DaemonOptions &options, char **command) {
    int release_fd = options.launcher_release_fd;
    if (signal(SIGTERM, SIG_DFL) == SIG_ERR) fail_before_first_child(release_fd, "signal");
    // Stops and continues of the child raise no SIGCHLD: only its end matters.
    struct sigaction child_action {};
    child_action.sa_handler = note_child_event;
    sigemptyset(&child_action.sa_mask);
    child_action.sa_flags = SA_NOCLDSTOP;
    if (sigaction(SIGCHLD, &child_action, nullptr) == -1) fail_before_first_child(release_fd, "signal");

    sigset_t watched;
    sigemptyset(&watched);
    sigaddset(&watched, SIGTERM);
    sigaddset(&watched, SIGCHLD);
    // A warning written into a pipe nobody reads any more (a launch from a
    // pipeline or a session that has ended) must not end the service: with
    // SIGPIPE blocked the write just fails. Children get the launcher's mask.
    sigset_t blocked = watched;
    sigaddset(&blocked, SIGPIPE);
    sigset_t launcher_mask;
    if (sigprocmask(SIG_SETMASK, &blocked, &launcher_mask) == -1)
        fail_before_first_child(release_fd, "sigprocmask");

    bool restarting = false;
    for (;;) {
        pid_t child = fork();
        if (child == -1 && restarting) {
            // A momentary process limit must not end a service for good.
            warn("fork");
            if (term_during_retry_pause()) end_supervision(options.pid_file);
            continue;
        }
        if (child == -1) {
            int fork_error = errno;
            pidfile_remove(options.pid_file);
            errno = fork_error;
            fail_before_first_child(release_fd, "fork");
        }
        if (child == 0) {
            if (sigprocmask(SIG_SETMASK, &launcher_mask, nullptr) == -1)
                err(EXIT_LAUNCH_FAILED, "sigprocmask");
            // The command must be as killable as it would be without us.
            // The first child was forked before the score was lowered and
            // has nothing to put back, so its way to the exec stays short.
            restore_oom_score();
            return;
        }

        // The supervisor lowers its score while the first child heads for
        // its exec, and is protected by the time the launching process
        // returns; later children inherit the lowered score and put it back.
        if (!restarting) protect_from_oom();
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
        restarting = true;
    }
}
