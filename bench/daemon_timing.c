/* Times daemon's supervisor from outside, as a user would see it.
 *
 *   daemon_timing WORKDIR RUNS LAUNCHER...
 *
 * Per run and launcher: start `LAUNCHER -p WORKDIR/timing.pid sleep 600`,
 * note how long it takes until the launcher has returned (which it does only
 * once the pid file holds the command's pid: checked each time), read the
 * supervisor's VmRSS, then send SIGTERM to the supervisor and note how long it
 * takes until supervisor and command have both exited. A plain `sleep 600`
 * gives the baseline VmRSS. The launchers take turns, so that load from
 * elsewhere falls on all of them alike. Prints "N.name value" lines for
 * bench/run, N being the launcher's position; sleep's figure has no N.
 *
 * This process makes itself a child subreaper, so the detached supervisor is
 * handed to it when the launcher exits: no process can slip away unwaited.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

static double now_us(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

/* The processes of the launch being measured, ended by fail(). */
static pid_t live[3];

static void fail(const char *what) {
    fprintf(stderr, "daemon_timing: %s: %s\n", what, errno ? strerror(errno) : "failed");
    for (int i = 0; i < 3; i++)
        if (live[i] > 0) kill(live[i], SIGKILL);
    exit(1);
}

static int cmp_double(const void *a, const void *b) {
    double x = *(const double *)a, y = *(const double *)b;
    return (x > y) - (x < y);
}

static double median(double *values, int n) {
    qsort(values, n, sizeof *values, cmp_double);
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

/* Nearest-rank percentile of values already sorted by median(). */
static double percentile(const double *values, int n, int p) {
    int rank = (p * n + 99) / 100;
    return values[rank < 1 ? 0 : rank - 1];
}

/* A field such as "VmRSS:" or "PPid:" from /proc/PID/status, or -1. */
static long status_field(pid_t pid, const char *field) {
    char path[64], line[256];
    snprintf(path, sizeof path, "/proc/%d/status", (int)pid);
    FILE *f = fopen(path, "r");
    if (!f) return -1;
    long value = -1;
    size_t len = strlen(field);
    while (fgets(line, sizeof line, f))
        if (strncmp(line, field, len) == 0) {
            value = strtol(line + len, NULL, 10);
            break;
        }
    fclose(f);
    return value;
}

/* The pid in the file once it is complete (digits and a newline), else 0. */
static pid_t pid_in_file(const char *path) {
    char text[32];
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n < 2 || text[n - 1] != '\n') return 0;
    text[n] = 0;
    return (pid_t)strtol(text, NULL, 10);
}

/* Sleeping in the kernel (state S), i.e. the process has settled. */
static int is_sleeping(pid_t pid) {
    char path[64], text[256];
    snprintf(path, sizeof path, "/proc/%d/stat", (int)pid);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0) return 0;
    text[n] = 0;
    char *end = strrchr(text, ')');
    return end && end[1] == ' ' && end[2] == 'S';
}

static void wait_until_sleeping(pid_t pid) {
    for (int i = 0; i < 2000 && !is_sleeping(pid); i++) usleep(500);
    usleep(20000); /* let it finish any start-up work past the first sleep */
}

static pid_t spawn(char *const argv[]) {
    pid_t pid;
    int rc = posix_spawn(&pid, argv[0], NULL, NULL, argv, environ);
    if (rc) {
        errno = rc;
        fail(argv[0]);
    }
    return pid;
}

static int pidfd_of(pid_t pid) {
    int fd = (int)syscall(SYS_pidfd_open, pid, 0);
    if (fd < 0) fail("pidfd_open");
    return fd;
}

/* Collect every child that has ended (the launcher, reparented commands). */
static void reap_all(void) {
    while (waitpid(-1, NULL, WNOHANG) > 0) {
    }
}

static long sleep_rss_kb(const char *sleep_path) {
    char *argv[] = {(char *)sleep_path, "600", NULL};
    pid_t pid = spawn(argv);
    wait_until_sleeping(pid);
    long rss = status_field(pid, "VmRSS:");
    kill(pid, SIGKILL);
    waitpid(pid, NULL, 0);
    return rss;
}

struct figures {
    double *pidfile_us, *term_us, *rss_kb;
};

/* One launch, measured; fills entry `run` of the figures. */
static void measure_once(const char *launcher_bin, const char *pid_path, const char *sleep_path,
                         struct figures *out, int run) {
    unlink(pid_path);
    char *launcher_argv[] = {(char *)launcher_bin, "-p", (char *)pid_path, (char *)sleep_path, "600", NULL};

    /* From the call until the launcher has returned, as a script sees it. */
    double start = now_us();
    pid_t launcher = spawn(launcher_argv);
    live[0] = launcher;
    int status;
    if (waitpid(launcher, &status, 0) != launcher) fail("waitpid");
    out->pidfile_us[run] = now_us() - start;
    live[0] = 0;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        errno = 0;
        fail("the launcher failed");
    }
    pid_t command = pid_in_file(pid_path);
    if (command == 0) {
        errno = 0;
        fail("no pid in the file when the launcher returned");
    }
    live[1] = command;

    /* The supervisor is the command's parent; give it time to settle in its wait. */
    pid_t supervisor = (pid_t)status_field(command, "PPid:");
    if (supervisor <= 1) fail("finding the supervisor");
    live[2] = supervisor;
    wait_until_sleeping(supervisor);
    wait_until_sleeping(command);
    out->rss_kb[run] = status_field(supervisor, "VmRSS:");

    /* From SIGTERM to the supervisor until both have exited. */
    int supervisor_fd = pidfd_of(supervisor), command_fd = pidfd_of(command);
    start = now_us();
    if (kill(supervisor, SIGTERM) != 0) fail("kill");
    struct pollfd both[2] = {{supervisor_fd, POLLIN, 0}, {command_fd, POLLIN, 0}};
    int ended = 0;
    while (ended < 2) {
        if (now_us() - start > 5e6) {
            errno = ETIMEDOUT;
            fail("waiting for supervisor and command to end");
        }
        if (poll(both, 2, 100) < 0 && errno != EINTR) fail("poll");
        for (int i = 0; i < 2; i++)
            if (both[i].fd >= 0 && both[i].revents) {
                both[i].fd = -1;
                ended++;
            }
    }
    out->term_us[run] = now_us() - start;
    live[1] = live[2] = 0;
    close(supervisor_fd);
    close(command_fd);
    waitpid(supervisor, NULL, 0);
    usleep(2000);
    reap_all();
    if (access(pid_path, F_OK) == 0) {
        errno = EEXIST;
        fail("pid file left behind after SIGTERM");
    }
}

int main(int argc, char **argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: daemon_timing WORKDIR RUNS LAUNCHER...\n");
        return 2;
    }
    int runs = atoi(argv[2]);
    if (runs < 1 || runs > 1000) runs = 20;
    int launchers = argc - 3;
    char pid_path[4096];
    snprintf(pid_path, sizeof pid_path, "%s/timing.pid", argv[1]);
    const char *sleep_path = access("/usr/bin/sleep", X_OK) == 0 ? "/usr/bin/sleep" : "/bin/sleep";

    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) fail("prctl");

    struct figures *figures = calloc(launchers, sizeof *figures);
    for (int l = 0; l < launchers; l++) {
        figures[l].pidfile_us = calloc(runs, sizeof(double));
        figures[l].term_us = calloc(runs, sizeof(double));
        figures[l].rss_kb = calloc(runs, sizeof(double));
    }
    double *sleep_kb = calloc(runs, sizeof(double));

    for (int run = 0; run < runs; run++) {
        for (int l = 0; l < launchers; l++) measure_once(argv[3 + l], pid_path, sleep_path, &figures[l], run);
        sleep_kb[run] = sleep_rss_kb(sleep_path);
    }
    reap_all();

    for (int l = 0; l < launchers; l++) {
        struct figures *f = &figures[l];
        printf("%d.pidfile_ms %.3f\n", l, median(f->pidfile_us, runs) / 1e3);
        printf("%d.pidfile_p10_ms %.3f\n", l, percentile(f->pidfile_us, runs, 10) / 1e3);
        printf("%d.pidfile_p90_ms %.3f\n", l, percentile(f->pidfile_us, runs, 90) / 1e3);
        printf("%d.supervisor_rss_kb %.0f\n", l, median(f->rss_kb, runs));
        printf("%d.sigterm_ms %.3f\n", l, median(f->term_us, runs) / 1e3);
        printf("%d.sigterm_p10_ms %.3f\n", l, percentile(f->term_us, runs, 10) / 1e3);
        printf("%d.sigterm_p90_ms %.3f\n", l, percentile(f->term_us, runs, 90) / 1e3);
    }
    printf("sleep_rss_kb %.0f\n", median(sleep_kb, runs));
    return 0;
}
