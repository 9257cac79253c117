// The usage text, written in one piece to standard error.
#include "print_usage.h"

#include <cerrno>
#include <cstdlib>
#include <unistd.h>

void print_usage() {
    static const char text[] = "usage: daemon [-cf] [-p pidfile] [-u user] command arguments ...\n";
    const char *next = text;
    size_t left = sizeof text - 1;
    while (left > 0) {
        ssize_t written = write(STDERR_FILENO, next, left);
        if (written < 0) {
            if (errno == EINTR) continue;
            break;
        }
        next += written;
        left -= static_cast<size_t>(written);
    }
    exit(1);
}
