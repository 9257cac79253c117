/* The process steps of a supervised launch and nothing else, as a floor for
 * daemon's timings: the same exec, the two forks, the new session, the pid
 * file written by the child before it execs, the launching process held on a
 * close-on-exec pipe until that exec, SIGTERM passed on and the pid file
 * removed at the end. No option parsing, locking, title or checks.
 *
 *   bare_launch -p PIDFILE COMMAND ARGS...
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

int main(int argc, char **argv) {
    if (argc < 4) return 2;
    int fd = open(argv[2], O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return 2;
    int release[2];
    if (pipe2(release, O_CLOEXEC) != 0) return 2;
    if (fork() != 0) {
        char ignored;
        close(release[1]);
        while (read(release[0], &ignored, 1) > 0) {
        }
        _exit(0);
    }
    close(release[0]);
    setsid();

    sigset_t watched, none;
    sigemptyset(&watched);
    sigemptyset(&none);
    sigaddset(&watched, SIGTERM);
    sigaddset(&watched, SIGCHLD);
    sigprocmask(SIG_SETMASK, &watched, NULL);
    pid_t child = fork();
    if (child == 0) {
        sigprocmask(SIG_SETMASK, &none, NULL);
        char text[32];
        int n = snprintf(text, sizeof text, "%d\n", (int)getpid());
        if (ftruncate(fd, 0) != 0 || pwrite(fd, text, n, 0) != n) _exit(1);
        execvp(argv[3], argv + 3);
        _exit(1);
    }
    close(release[1]);
    int number;
    sigwait(&watched, &number);
    if (number == SIGTERM) {
        kill(child, SIGTERM);
        sigwait(&watched, &number);
    }
    unlink(argv[2]);
    return 0;
}
