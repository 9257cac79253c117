#include "command_line.h"

#include <cstdio>
#include <cstdlib>

void print_usage()
{
    fputs("usage: install [-bCcMpSsv] [-B suffix] [-f flags] [-g group] [-m mode]\n"
          "               [-o owner] file1 file2\n"
          "       install [-bCcMpSsv] [-B suffix] [-f flags] [-g group] [-m mode]\n"
          "               [-o owner] file1 ... fileN directory\n"
          "       install -d [-v] [-g group] [-m mode] [-o owner] directory ...\n",
          stderr);
    exit(64);
}
