// The supervisor: one child at a time, SIGTERM passed on to it (or to its
// process group with -t), restarted on request when it ends by itself after
// a pause that grows with -R, its output copied to the log with -o, and the
// pid files removed when supervision ends.
//
// It lives as long as the service, so the loop allocates nothing and keeps its
// state on the stack; its signals stay blocked and are fetched one at a time.
#include "supervise.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "detach.h"
#include "exit_status.h"
#include "memory_protection.h"
#include "messages.h"
#include "output_log.h"
#include "pidfile.h"
#include "proc_title.h"

namespace {

// A child that lived at least this long was running, not failing: the next
// pause before a restart is one second again.
constexpr long STEADY_CHILD_MS = 10 * 1000;
// While a stop under -t waits for the rest of the group, it looks this often.
constexpr long GROUP_CHECK_MS = 50;

// Never runs, as SIGCHLD stays blocked; it is installed only because a
// signal whose action is "default" may be discarded instead of kept pending.
void note_child_event(int) {}

enum class ChildOutcome { EndedByItself, EndedAfterTerm, SupervisionFailed };

struct Supervisor {
    const DaemonOptions *options;
    sigset_t watched;    // SIGTERM, SIGCHLD, and SIGHUP with -o
    int signal_fd = -1;  // with -o: the watched signals, read beside the pipe
    OutputLog log;       // closed without -o
};

timespec now() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t;
}

timespec after(timespec t, long ms) {
    t.tv_sec += ms / 1000;
    t.tv_nsec += (ms % 1000) * 1000000;
    if (t.tv_nsec >= 1000000000) {
        t.tv_sec++;
        t.tv_nsec -= 1000000000;
    }
    return t;
}

timespec after_ms(long ms) { return after(now(), ms); }

bool before(const timespec &a, const timespec &b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// Milliseconds until deadline, rounded up so that a wait never ends early; 0 once passed.
long ms_until(const timespec &deadline) {
    timespec t = now();
    if (!before(t, deadline)) return 0;
    long ns = (deadline.tv_sec - t.tv_sec) * 1000000000L + (deadline.tv_nsec - t.tv_nsec);
    return (ns + 999999) / 1000000;
}

// The next watched signal; 0 when the deadline (if any) passes first; -1
// when waiting fails, warned. With -o the child's output is copied meanwhile.
//
// The warnings name sigwaitinfo whatever the call: they keep the text they
// have always had, which log filters and scripts match.
int next_signal(Supervisor *s, const timespec *deadline) {
    for (;;) {
        int number = 0;
        if (s->signal_fd == -1 && deadline == nullptr) {
            int failure = sigwait(&s->watched, &number);
            if (failure == 0) return number;
            errno = failure;
        } else if (s->signal_fd == -1) {
            long ms = ms_until(*deadline);
            timespec left = {ms / 1000, (ms % 1000) * 1000000};
            number = sigtimedwait(&s->watched, nullptr, &left);
            if (number > 0) return number;
            if (errno == EAGAIN) return 0;
        } else {
            pollfd ready[2] = {{s->signal_fd, POLLIN, 0}, {s->log.pipe_read, POLLIN, 0}};
            int count = poll(ready, 2, deadline == nullptr ? -1 : static_cast<int>(ms_until(*deadline)));
            if (count == 0) return 0;
            if (count > 0 && ready[0].revents != 0) {
                signalfd_siginfo info;
                ssize_t got = read(s->signal_fd, &info, sizeof info);
                if (got == sizeof info) return static_cast<int>(info.ssi_signo);
                if (got != -1 || errno == EAGAIN) continue;
            } else if (count > 0) {
                output_log_forward(&s->log);
                continue;
            }
        }
        if (errno == EINTR) continue;
        warn("sigwaitinfo");
        return -1;
    }
}

// Reaps every child that has ended (with -t, orphans of the service are
// ours too). True once `child` is among them, or nothing is left to wait for.
// A SIGCHLD on its own proves nothing: a traced child reports its stops, and
// anyone may send one.
bool reap_children(pid_t child) {
    bool ended = false;
    for (;;) {
        int status;
        pid_t found = waitpid(-1, &status, WNOHANG);
        if (found > 0) {
            if (found == child && (WIFEXITED(status) || WIFSIGNALED(status))) ended = true;
            continue;
        }
        if (found == 0) return ended;
        if (errno == EINTR) continue;
        // Nothing left to wait for: the child is gone all the same.
        if (!ended && child != 0) warn("waitpid");
        return true;
    }
}

bool group_left(pid_t group) { return kill(-group, 0) == 0 || errno == EPERM; }

// SIGTERM to the child, or to its whole group with -t. A stopped process
// would keep the SIGTERM pending for ever, hence SIGCONT. A child we may not
// signal (one that made itself root again) is still ours to watch.
void pass_on_term(const Supervisor &s, pid_t child) {
    pid_t target = s.options->stop_timeout != 0 ? -child : child;
    if (kill(target, SIGTERM) == -1 || kill(target, SIGCONT) == -1) warn("kill");
}

// Wait for the signals until the child has ended (after SIGTERM with -t:
// until its whole group has, or else has been killed) or waiting fails.
ChildOutcome watch_child(Supervisor *s, pid_t child) {
    bool term_forwarded = false, child_ended = false;
    int timeout = s->options->stop_timeout;
    timespec kill_at{};
    for (;;) {
        // A stop under -t looks at the group now and then: its members need not be our children.
        bool stopping = term_forwarded && timeout != 0;
        timespec check_at = after_ms(GROUP_CHECK_MS);
        if (stopping && before(kill_at, check_at)) check_at = kill_at;
        int number = next_signal(s, stopping ? &check_at : nullptr);
        if (number == -1) return ChildOutcome::SupervisionFailed;
        if (number == 0) {
            reap_children(0);
            if (child_ended && !group_left(child)) return ChildOutcome::EndedAfterTerm;
            if (before(now(), kill_at)) continue;
            // The time given has passed: nothing of the group may stay.
            kill(-child, SIGKILL);
            while (!child_ended) child_ended = waitpid(child, nullptr, 0) == child || errno != EINTR;
            reap_children(0);
            return ChildOutcome::EndedAfterTerm;
        }
        switch (number) {
        case SIGTERM:
            pass_on_term(*s, child);
            if (!term_forwarded && timeout != 0) kill_at = after_ms(timeout * 1000L);
            term_forwarded = true;
            break;
        case SIGCHLD:
            if (reap_children(child)) child_ended = true;
            if (!child_ended) break;
            if (!term_forwarded) return ChildOutcome::EndedByItself;
            if (timeout == 0 || !group_left(child)) return ChildOutcome::EndedAfterTerm;
            break;
        case SIGHUP: output_log_reopen(&s->log); break;
        default: warnx("sigwaitinfo: invalid signal: %d", number); return ChildOutcome::SupervisionFailed;
        }
    }
}

// The pause before a restart (or before another try of a failed fork).
// True when it ended in a SIGTERM, or in a failure to wait: either ends
// supervision at once, as there is no child to pass a request on to.
bool stopped_during_pause(Supervisor *s, int seconds) {
    timespec end = after_ms(seconds * 1000L);
    for (;;) {
        switch (next_signal(s, &end)) {
        case 0: return false;
        case SIGCHLD: reap_children(0); break;
        case SIGHUP: output_log_reopen(&s->log); break;
        default: return true;
        }
    }
}

[[noreturn]] void end_supervision(Supervisor *s) {
    if (s->log.fd != -1) output_log_drain(&s->log);
    pidfile_remove(s->options->pid_file);
    pidfile_remove(s->options->supervisor_pid_file);
    exit(EXIT_SUCCESS);
}

// Ends a supervisor that has not started its first command: with a pid file
// the launching process still waits, and the report goes to it, so that it
// exits 1 instead of 0.
[[noreturn]] void fail_before_first_child(int release_fd, const char *step) {
    report_to_launcher(release_fd);
    err(EXIT_LAUNCH_FAILED, "%s", step);
}

// Signals, the log's pipe, the group reaper: everything before the first fork.
void set_up(Supervisor *s, sigset_t *launcher_mask) {
    const DaemonOptions &options = *s->options;
    int release_fd = options.launcher_release_fd;
    if (signal(SIGTERM, SIG_DFL) == SIG_ERR) fail_before_first_child(release_fd, "signal");
    // Stops and continues of the child raise no SIGCHLD: only its end matters.
    struct sigaction child_action {};
    child_action.sa_handler = note_child_event;
    sigemptyset(&child_action.sa_mask);
    child_action.sa_flags = SA_NOCLDSTOP;
    if (sigaction(SIGCHLD, &child_action, nullptr) == -1) fail_before_first_child(release_fd, "signal");

    sigemptyset(&s->watched);
    sigaddset(&s->watched, SIGTERM);
    sigaddset(&s->watched, SIGCHLD);
    // With a log, SIGHUP asks for it to be opened again; without, it keeps
    // the action it had.
    if (s->log.fd != -1) sigaddset(&s->watched, SIGHUP);
    // A warning written into a pipe nobody reads any more (a launch from a
    // pipeline or a session that has ended) must not end the service: with
    // SIGPIPE blocked the write just fails. Children get the launcher's mask.
    sigset_t blocked = s->watched;
    sigaddset(&blocked, SIGPIPE);
    if (sigprocmask(SIG_SETMASK, &blocked, launcher_mask) == -1)
        fail_before_first_child(release_fd, "sigprocmask");

    if (s->log.fd != -1) {
        if (output_log_make_pipe(&s->log) == -1) fail_before_first_child(release_fd, "pipe");
        s->signal_fd = signalfd(-1, &s->watched, SFD_CLOEXEC | SFD_NONBLOCK);
        if (s->signal_fd == -1) fail_before_first_child(release_fd, "signalfd");
    }
    // What the child's group leaves behind when the child ends comes to us,
    // to be reaped and counted while a stop waits for the group.
    if (options.stop_timeout != 0 && prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
        fail_before_first_child(release_fd, "prctl");
    // Written before the first child is forked, so before the launcher returns.
    if (pidfile_write(options.supervisor_pid_file) == -1) warn("pidfile_write");
}

}  // namespace

void supervise(const DaemonOptions &options, char **command) {
    Supervisor s;
    s.options = &options;
    s.log = options.log;
    sigset_t launcher_mask;
    set_up(&s, &launcher_mask);

    int release_fd = options.launcher_release_fd;
    bool restarting = false;
    int delay = 1;
    for (;;) {
        timespec started = now();
        pid_t child = fork();
        if (child == -1 && restarting) {
            // A momentary process limit must not end a service for good.
            warn("fork");
            if (stopped_during_pause(&s, 1)) end_supervision(&s);
            continue;
        }
        if (child == -1) {
            int fork_error = errno;
            pidfile_remove(options.pid_file);
            pidfile_remove(options.supervisor_pid_file);
            errno = fork_error;
            fail_before_first_child(release_fd, "fork");
        }
        if (child == 0) {
            if (sigprocmask(SIG_SETMASK, &launcher_mask, nullptr) == -1)
                err(EXIT_LAUNCH_FAILED, "sigprocmask");
            // With -t the child leads a group of its own, which a stop ends whole.
            if (options.stop_timeout != 0 && setpgid(0, 0) == -1) err(EXIT_LAUNCH_FAILED, "setpgid");
            if (s.log.fd != -1 && output_log_attach(s.log) == -1) err(EXIT_LAUNCH_FAILED, "dup2");
            // The command must be as killable as it would be without us.
            // The first child was forked before the score was lowered and
            // has nothing to put back, so its way to the exec stays short.
            restore_oom_score();
            return;
        }
        // Also here, so that the group exists before any SIGTERM is passed
        // on; a child that has already done it (and run its exec) refuses.
        if (options.stop_timeout != 0) setpgid(child, child);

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
        ChildOutcome outcome = watch_child(&s, child);
        // What the child wrote before it ended is in the log before the next one starts.
        if (s.log.fd != -1) output_log_drain(&s.log);
        if (outcome != ChildOutcome::EndedByItself || !options.restart_on_exit) end_supervision(&s);

        // Quick failures wait longer each time, up to the cap of -R (one
        // second without it); a child that ran steadily starts afresh.
        if (!before(now(), after(started, STEADY_CHILD_MS))) delay = 1;
        if (stopped_during_pause(&s, delay)) end_supervision(&s);
        delay = delay * 2 > options.restart_delay_cap ? options.restart_delay_cap : delay * 2;
        restarting = true;
    }
}
