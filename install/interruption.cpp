// Signal handlers that clean up after themselves and then let the signal do
// what it would have done. Everything a handler touches is a lock-free atomic
// or a sig_atomic_t, and it calls only async-signal-safe functions.
#include "interruption.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

namespace {

static_assert(std::atomic<const char *>::is_always_lock_free);
static_assert(std::atomic<pid_t>::is_always_lock_free);

std::atomic<const char *> file_being_written{nullptr};
std::atomic<pid_t> working_child{0};
volatile sig_atomic_t holding = 0;         // creating_file to file_created, hold to finish
volatile sig_atomic_t waiting_signal = 0;  // an interrupting signal that came meanwhile
volatile sig_atomic_t in_file = 0;         // between start_file and finish_file
volatile sig_atomic_t pipe_broke = 0;      // a SIGPIPE that came meanwhile

constexpr int INTERRUPTING_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

// Remove the file being written and end by signal_number's default action.
// Runs in a handler as well as in the normal flow.
[[noreturn]] void end_by(int signal_number) {
    pid_t child = working_child.load();
    if (child > 0) {
        kill(child, SIGKILL);
        while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    const char *path = file_being_written.load();
    if (path != nullptr) unlink(path);
    struct sigaction default_action = {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    sigaction(signal_number, &default_action, nullptr);
    // Inside its handler the signal is blocked: let it through at once.
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal_number);
    raise(signal_number);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    _exit(128 + signal_number);  // only when something still holds it back
}

void on_interruption(int signal_number) {
    if (holding) {
        waiting_signal = signal_number;
        return;
    }
    end_by(signal_number);
}

void on_broken_pipe(int signal_number) {
    if (in_file) {
        pipe_broke = 1;
        return;
    }
    end_by(signal_number);
}

// Install handler for signal_number unless the caller ignores it.
void handle(int signal_number, void (*handler)(int)) {
    struct sigaction action = {};
    action.sa_handler = handler;
    action.sa_flags = SA_RESTART;
    // One handler at a time: a second signal waits until the first is done.
    sigemptyset(&action.sa_mask);
    for (int other : INTERRUPTING_SIGNALS) sigaddset(&action.sa_mask, other);
    sigaddset(&action.sa_mask, SIGPIPE);
    // Asked before anything is changed, so that an ignored signal is never
    // caught even for a moment.
    struct sigaction previous;
    if (sigaction(signal_number, nullptr, &previous) != 0 || previous.sa_handler == SIG_IGN) return;
    sigaction(signal_number, &action, nullptr);
}

}  // namespace

void prepare_for_signals(bool with_verbose_lines) {
    for (int signal_number : INTERRUPTING_SIGNALS) handle(signal_number, on_interruption);
    if (with_verbose_lines) handle(SIGPIPE, on_broken_pipe);
}

void start_file() {
    in_file = 1;
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

void creating_file() {
    holding = 1;
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

void file_created(const char *path) {
    file_being_written.store(path);
    holding = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (waiting_signal != 0) end_by(waiting_signal);
}

void child_working_on_file(pid_t child) { working_child.store(child); }

void forget_file() { file_being_written.store(nullptr); }

void hold_interruptions() {
    holding = 1;
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

void finish_file() {
    file_being_written.store(nullptr);
    in_file = 0;
    holding = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (waiting_signal != 0) end_by(waiting_signal);
    if (pipe_broke) end_by(SIGPIPE);
}
