/* Runs a command and waits until it and every process it left behind have
 * ended, for timing a launch whose supervisor outlives the launcher.
 *
 *   run_all OUTPUT COMMAND ARGUMENTS...
 *
 * Standard output goes to OUTPUT (created or truncated), or stays as it is
 * when OUTPUT is "-". This process makes itself a child subreaper, so that
 * the detached supervisor is handed to it and waited for like the command.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: run_all OUTPUT COMMAND ARGUMENTS...\n");
        return 2;
    }
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
        perror("run_all: prctl");
        return 1;
    }
    if (strcmp(argv[1], "-") != 0) {
        int fd = open(argv[1], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0) {
            perror(argv[1]);
            return 1;
        }
        close(fd);
    }
    pid_t pid;
    int rc = posix_spawnp(&pid, argv[2], NULL, NULL, argv + 2, environ);
    if (rc != 0) {
        fprintf(stderr, "run_all: %s: %s\n", argv[2], strerror(rc));
        return 1;
    }
    int status, result = 0;
    for (;;) {
        pid_t ended = wait(&status);
        if (ended == -1 && errno == EINTR) continue;
        if (ended == -1) break;
        if (ended == pid) result = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    }
    return result;
}
