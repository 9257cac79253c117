// Standard output with its failures remembered, and the standard descriptors.
#include "standard_output.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {

// stdio drops a buffer it could not write and keeps only an error flag, so
// the reason is taken from errno right at the failed call.
int first_output_error = 0;

void remember_failure() {
    if (first_output_error == 0) first_output_error = errno != 0 ? errno : EIO;
}

}  // namespace

void print_output(const char *format, ...) {
    int saved = errno;
    errno = 0;
    va_list args;
    va_start(args, format);
    if (vprintf(format, args) < 0) remember_failure();
    va_end(args);
    errno = saved;
}

void flush_output() {
    int saved = errno;
    errno = 0;
    if (fflush(stdout) != 0) remember_failure();
    errno = saved;
}

int standard_output_error() {
    if (first_output_error == 0 && ferror(stdout)) return EIO;
    return first_output_error;
}

int open_standard_descriptors() {
    // One call tells which of the three are closed: poll marks them invalid.
    struct pollfd standard[3] = {{STDIN_FILENO, 0, 0}, {STDOUT_FILENO, 0, 0}, {STDERR_FILENO, 0, 0}};
    if (poll(standard, 3, 0) < 0) return -1;
    for (const struct pollfd &entry : standard) {
        if (!(entry.revents & POLLNVAL)) continue;
        // The lowest free number is this one, those below being open by now.
        if (open("/dev/null", O_RDWR) < 0) return -1;
    }
    return 0;
}
