/*
 * Writes the usage synopsis to standard error and ends the run with status 64.
 */
#include <cstdlib>

#include "command_line.h"
#include "messages.h"

void print_usage() {
    static const char text[] =
        "usage: install [-bCcMpSsv] [-B suffix] [-f flags] [-g group] [-m mode]\n"
        "               [-o owner] file1 file2\n"
        "       install [-bCcMpSsv] [-B suffix] [-f flags] [-g group] [-m mode]\n"
        "               [-o owner] file1 ... fileN directory\n"
        "       install -d [-v] [-g group] [-m mode] [-o owner] directory ...\n";
    // sizeof text - 1 leaves out the array's terminating null byte.
    write_to_stderr(text, sizeof text - 1);
    exit(64);
}
