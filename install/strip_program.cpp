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
#include <sys/wait.h>
#include <sysexits.h>

#include "interruption.h"
#include "messages.h"

extern char **environ;

namespace {

// Start program on path, register it as working on the file being
// written. Interrupting signals are held meanwhile, so that none strikes
// between the start and the registration (the child would live on and could
// put a file back under the name just removed); the child starts with the
// signal mask we had. Its pid, or the run ends.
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
    if (error == 0) error = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    pid_t child = 0;
    if (error == 0) error = posix_spawnp(&child, program, nullptr, &attributes, arguments, environ);
    posix_spawnattr_destroy(&attributes);
    if (error == 0) child_working_on_file(child);
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    if (error == 0) return child;
    // posix_spawnp reports a failed exec and a failed process creation alike;
    // only the latter is a shortage worth trying again later.
    if (error == EAGAIN || error == ENOMEM) errc(EX_TEMPFAIL, error, "fork");
    errc(EX_SOFTWARE, error, "exec(%s)", program);
}

// The child's status; the run ends when it cannot be had.
int wait_for_strip_program(pid_t child) {
    int status;
    pid_t waited;
    while ((waited = waitpid(child, &status, 0)) == -1 && errno == EINTR) {
    }
    if (waited == -1) err(EX_SOFTWARE, "wait");
    return status;
}

}  // namespace

void run_strip_program(const char *path) {
    const char *program = getenv("STRIPBIN");
    if (program == nullptr) program = "strip";
    pid_t child = start_strip_program(program, path);
    int status = wait_for_strip_program(child);
    child_working_on_file(0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
    if (WIFSIGNALED(status))
        errx(EX_SOFTWARE, "strip program `%s' was killed by signal %d", program, WTERMSIG(status));
    errx(EX_SOFTWARE, "strip program `%s' exited with status %d", program, WEXITSTATUS(status));
}
