// Detaching done by our own steps, so that the calling process can be held
// until the detached side says it is ready: a pipe whose read end the calling
// process reads until end of file, which comes when the last write end closes.
#include "detach.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "descriptors.h"
#include "keep_errno.h"
#include "messages.h"

namespace {

// Both ends close-on-exec and above the standard streams; false with errno.
bool open_release_pipe(int ends[2]) {
    if (pipe2(ends, O_CLOEXEC) == -1) return false;
    ends[0] = above_standard_streams(ends[0]);
    ends[1] = above_standard_streams(ends[1]);
    if (ends[0] != -1 && ends[1] != -1) return true;
    if (ends[0] != -1) close_keeping_errno(ends[0]);
    if (ends[1] != -1) close_keeping_errno(ends[1]);
    return false;
}

// Blocks until every write end is closed. Whatever comes through the pipe
// is the detached side's report of why nothing was started: it goes to our
// own standard error, where the caller looks, and we exit 1. A failed read
// ends the wait as well.
[[noreturn]] void exit_when_released(int read_end) {
    char report[256];
    bool failed = false;
    for (;;) {
        ssize_t got = read(read_end, report, sizeof report);
        if (got == 0 || (got == -1 && errno != EINTR)) break;
        if (got <= 0) continue;
        failed = true;
        write_to_stderr(report, static_cast<unsigned long>(got));
    }
    _exit(failed ? 1 : 0);
}

// /dev/null onto descriptors 0 to 2; refuses anything but a character
// device there (EFTYPE), so that output never lands in a file planted at
// that name.
int streams_to_null() {
    int fd = open_of_type(AT_FDCWD, "/dev/null", O_RDWR, 0, S_IFCHR, EFTYPE);
    if (fd == -1) return -1;
    for (int stream = STDIN_FILENO; stream <= STDERR_FILENO; stream++) {
        if (fd != stream && dup2(fd, stream) == -1) {
            if (fd > STDERR_FILENO) close_keeping_errno(fd);
            return -1;
        }
    }
    if (fd > STDERR_FILENO) close(fd);
    return 0;
}

}  // namespace

int detach(int keep_directory, int keep_streams, int *release_fd, const char **failed_step) {
    int ends[2] = {-1, -1};
    *failed_step = "pipe";
    if (release_fd != nullptr && !open_release_pipe(ends)) return -1;

    *failed_step = "fork";
    pid_t child = fork();
    if (child == -1) {
        if (release_fd != nullptr) {
            close_keeping_errno(ends[0]);
            close_keeping_errno(ends[1]);
        }
        return -1;
    }
    if (child != 0) {
        if (release_fd == nullptr) _exit(0);
        close(ends[1]);
        exit_when_released(ends[0]);
    }

    if (release_fd != nullptr) {
        close(ends[0]);
        *release_fd = ends[1];
    }
    *failed_step = "setsid";
    if (setsid() == -1) return -1;
    *failed_step = "chdir /";
    if (keep_directory == 0 && chdir("/") == -1) return -1;
    *failed_step = "/dev/null";
    if (keep_streams == 0 && streams_to_null() == -1) return -1;
    *failed_step = nullptr;
    return 0;
}

void report_to_launcher(int release_fd) {
    if (release_fd != -1) dup2(release_fd, STDERR_FILENO);
}
