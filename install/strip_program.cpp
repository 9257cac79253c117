// Starting the strip program with posix_spawnp: none of our code runs in the
// child, so neither our buffered output nor our clean-up at exit can run
// there.
#include "strip_program.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <sysexits.h>

#include "interruption.h"
#include "messages.h"
#include "printable_name.h"

extern char **environ;

namespace {

// What the strip program starts must be ours to wait for when it is ended:
// the run becomes the subreaper of its descendants, once. And a SIGCHLD our
// caller ignored would have the kernel reap the children before we could
// wait for them (and the strip program would inherit it): it is restored.
void prepare_to_wait_for_descendants() {
    static bool prepared = false;
    if (prepared) return;
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    signal(SIGCHLD, SIG_DFL);
    prepared = true;
}

// Start program on path in a process group of its own, register it as
// working on the file being written. Interrupting signals are held
// meanwhile, so that none strikes between the start and the registration
// (the child would live on and could put a file back under the name just
// removed); the child starts with the signal mask we had. Its pid, or the
// run ends.
pid_t start_strip_program(const char *program, const char *path) {
    // A name starting with "-" would be read as an option. The path was
    // opened, so it fits within PATH_MAX.
    char relative[PATH_MAX + 2];
    if (path[0] == '-' &&
        snprintf(relative, sizeof relative, "./%s", path) < static_cast<int>(sizeof relative))
        path = relative;
    char *arguments[] = {const_cast<char *>(program), const_cast<char *>(path), nullptr};
    sigset_t interrupting, previous;
    sigemptyset(&interrupting);
    sigaddset(&interrupting, SIGINT);
    sigaddset(&interrupting, SIGTERM);
    sigaddset(&interrupting, SIGHUP);
    sigprocmask(SIG_BLOCK, &interrupting, &previous);
    posix_spawnattr_t attributes;
    int error = posix_spawnattr_init(&attributes);
    if (error == 0) error = posix_spawnattr_setsigmask(&attributes, &previous);
    // Group 0: the child leads a group of its own, which can be ended whole.
    if (error == 0) error = posix_spawnattr_setpgroup(&attributes, 0);
    if (error == 0)
        error = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
    pid_t child = 0;
    if (error == 0) error = posix_spawnp(&child, program, nullptr, &attributes, arguments, environ);
    posix_spawnattr_destroy(&attributes);
    if (error == 0) child_working_on_file(child);
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    if (error == 0) return child;
    // posix_spawnp reports a failed exec and a failed process creation alike;
    // only the latter is a shortage worth trying again later.
    if (error == EAGAIN || error == ENOMEM) errc(EX_TEMPFAIL, error, "fork");
    errc(EX_SOFTWARE, error, "exec(%s)", printable_name(program));
}

// How the child ended, taken without reaping it: until its group has been
// ended, its pid stays that group's. The run ends when it cannot be had.
siginfo_t wait_for_strip_program(pid_t child) {
    siginfo_t ending = {};
    int waited;
    while ((waited = waitid(P_PID, static_cast<id_t>(child), &ending, WEXITED | WNOWAIT)) == -1 &&
           errno == EINTR) {
    }
    if (waited == -1) err(EX_SOFTWARE, "wait");
    return ending;
}

}  // namespace

void run_strip_program(const char *path) {
    const char *program = getenv("STRIPBIN");
    if (program == nullptr) program = "strip";
    prepare_to_wait_for_descendants();
    pid_t child = start_strip_program(program, path);
    siginfo_t ending = wait_for_strip_program(child);
    end_strip_group();
    if (ending.si_code == CLD_EXITED && ending.si_status == 0) return;
    if (ending.si_code != CLD_EXITED)
        errx(EX_SOFTWARE, "strip program `%s' was killed by signal %d", printable_name(program),
             ending.si_status);
    errx(EX_SOFTWARE, "strip program `%s' exited with status %d", printable_name(program), ending.si_status);
}
