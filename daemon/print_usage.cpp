// The usage text, written in one piece to standard error.
#include "print_usage.h"

#include <cstdlib>

#include "exit_status.h"
#include "messages.h"

void print_usage() {
    static const char text[] = "usage: daemon [-cf] [-p pidfile] [-u user] command arguments ...\n";
    write_to_stderr(text, sizeof text - 1);
    exit(EXIT_LAUNCH_FAILED);
}
