// The one way a failed run cleans up: signal handlers that remove the file
// being written and then let the signal do what it would have done, and the
// same removal at exit for a run a fatal error ends. Everything a handler
// touches is a lock-free atomic or a sig_atomic_t, and it calls only
// async-signal-safe functions.
#include "interruption.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

static_assert(std::atomic<const char *>::is_always_lock_free);
static_assert(std::atomic<pid_t>::is_always_lock_free);
static_assert(std::atomic<int>::is_always_lock_free);

// The file being written: its name, and the directory it is relative to
// (stored before the name, read after it).
std::atomic<const char *> file_being_written{nullptr};
std::atomic<int> directory_of_file{AT_FDCWD};
std::atomic<pid_t> working_child{0};
// Files waiting for their rename, by slot: the name is stored after the
// directory and cleared first.
std::atomic<const char *> waiting_names[WAITING_FILES];
std::atomic<int> waiting_directories[WAITING_FILES];
volatile sig_atomic_t holding = 0;         // creating_file to file_created, hold to finish
volatile sig_atomic_t waiting_signal = 0;  // an interrupting signal that came meanwhile
volatile sig_atomic_t in_file = 0;         // between start_file and finish_file
volatile sig_atomic_t pipe_broke = 0;      // a SIGPIPE that came meanwhile
// While the handlers are put in place, a signal is only noted here: it is
// not yet known whether the caller ignores it.
volatile sig_atomic_t setting_up = 0;
volatile sig_atomic_t came_while_setting_up[NSIG];

constexpr int INTERRUPTING_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

// End the strip program's whole process group and reap all of it: its
// leader, and what it started, which comes to us as its parents die (the run
// is their subreaper). No member is left that could still write.
void end_group(pid_t group) {
    kill(-group, SIGKILL);
    while (waitpid(-group, nullptr, 0) > 0 || errno == EINTR) {
    }
}

// End the strip program, so that it cannot put a file back under the name
// about to be removed, then remove the file being written. Runs in a handler
// as well as in the normal flow and at exit.
void remove_file_in_work() {
    pid_t child = working_child.exchange(0);
    if (child > 0) end_group(child);
    const char *name = file_being_written.exchange(nullptr);
    if (name == nullptr) return;
    // A strip program may have left a directory there.
    int directory_fd = directory_of_file.load();
    if (unlinkat(directory_fd, name, 0) != 0 && errno == EISDIR) unlinkat(directory_fd, name, AT_REMOVEDIR);
}

// The file being written and every file still waiting for its rename.
void remove_file_being_written() {
    remove_file_in_work();
    for (int slot = 0; slot < WAITING_FILES; ++slot)
        if (const char *waiting = waiting_names[slot].exchange(nullptr))
            unlinkat(waiting_directories[slot].load(), waiting, 0);
}

// The exit of a run that a fatal error ends: whatever step failed, the file
// it was writing goes. A completed file is no longer registered by then.
void remove_at_exit() {
    int saved = errno;
    remove_file_being_written();
    errno = saved;
}

// Remove the file being written and end by signal_number's default action.
// Runs in a handler as well as in the normal flow.
[[noreturn]] void end_by(int signal_number) {
    remove_file_being_written();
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
    if (setting_up) {
        came_while_setting_up[signal_number] = 1;
        return;
    }
    if (holding) {
        waiting_signal = signal_number;
        return;
    }
    end_by(signal_number);
}

// A write past the file size limit then fails with EFBIG, and is reported
// and cleaned up as any other failed write: the signal itself would end the
// run with the file half-written and nothing said.
void on_file_too_large(int) {}

void on_broken_pipe(int signal_number) {
    if (setting_up) {
        came_while_setting_up[signal_number] = 1;
        return;
    }
    if (in_file) {
        pipe_broke = 1;
        return;
    }
    end_by(signal_number);
}

// Put handler in place for signal_number, unless the caller ignores it: one
// call that sets the handler and tells what was there, and a second only for
// an ignored signal, to ignore it again. A signal that comes in between is
// only noted (setting_up), so an ignored one is never acted on. False when
// the caller ignores it.
bool handle(int signal_number, void (*handler)(int)) {
    struct sigaction action = {};
    action.sa_handler = handler;
    action.sa_flags = SA_RESTART;
    // One handler at a time: a second signal waits until the first is done.
    sigemptyset(&action.sa_mask);
    for (int other : INTERRUPTING_SIGNALS) sigaddset(&action.sa_mask, other);
    sigaddset(&action.sa_mask, SIGPIPE);
    struct sigaction previous;
    if (sigaction(signal_number, &action, &previous) != 0) return false;
    if (previous.sa_handler != SIG_IGN) return true;
    sigaction(signal_number, &previous, nullptr);
    return false;
}

}  // namespace

void prepare_for_signals(bool with_verbose_lines) {
    atexit(remove_at_exit);
    setting_up = 1;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    bool caught[NSIG] = {};
    for (int signal_number : INTERRUPTING_SIGNALS)
        caught[signal_number] = handle(signal_number, on_interruption);
    if (with_verbose_lines) caught[SIGPIPE] = handle(SIGPIPE, on_broken_pipe);
    // Caught rather than ignored: a handler goes at exec, so the strip
    // program starts with the disposition our caller gave us.
    handle(SIGXFSZ, on_file_too_large);
    setting_up = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    // One that came meanwhile, and is not ignored, now does what it does.
    for (int signal_number = 1; signal_number < NSIG; ++signal_number)
        if (came_while_setting_up[signal_number] && caught[signal_number]) raise(signal_number);
}

void start_file() {
    in_file = 1;
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

void creating_file() {
    holding = 1;
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

void file_created(int directory_fd, const char *name) {
    directory_of_file.store(directory_fd);
    file_being_written.store(name);
    holding = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (waiting_signal != 0) end_by(waiting_signal);
}

void file_waiting(int slot, int directory_fd, const char *name) {
    // Never unregistered meanwhile: a handler sees it in one place or both,
    // and a second removal of the same name finds nothing.
    waiting_directories[slot].store(directory_fd);
    waiting_names[slot].store(name);
    file_being_written.store(nullptr);
}

void file_done_waiting(int slot) { waiting_names[slot].store(nullptr); }

void remove_file_in_progress() {
    int saved = errno;
    remove_file_in_work();
    errno = saved;
}

void child_working_on_file(pid_t child) { working_child.store(child); }

void end_strip_group() {
    // Still registered while it is ended: a signal meanwhile ends it too.
    pid_t child = working_child.load();
    if (child > 0) end_group(child);
    working_child.store(0);
}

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
