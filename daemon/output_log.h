// The command's standard output and error, kept in a log file by the
// supervisor (-o): the children write into one pipe, the supervisor copies
// whole lines from it to the file it opened with its own privileges.
#pragma once

#include <climits>

struct OutputLog {
    int fd = -1;            // the log, open for appending; -1 without -o
    int directory_fd = -1;  // the log's directory, to open the name again
    char name[NAME_MAX + 1] = {};
    int pipe_read = -1;    // the supervisor's end, non-blocking
    int pipe_write = -1;   // every child's standard output and error
    bool failing = false;  // the last write failed (already warned)
};

// Open path for appending, created with mode 0600, never through a symbolic
// link (ELOOP); anything but a regular file is refused (the open's error or
// EFTYPE), and so is a file of another user (EOTHEROWNER) or one with a
// second name (EMANYLINKS). 0, or -1 with errno.
int output_log_open(const char *path, OutputLog *log);
// The pipe the children write into. 0, or -1 with errno.
int output_log_make_pipe(OutputLog *log);
// In a child: standard output and error become the pipe. 0, or -1 with errno.
int output_log_attach(const OutputLog &log);
// Copy what the pipe holds now to the log, a bounded amount per call so
// that signals are not kept waiting; a line not yet ended stays behind. A
// write that fails (a full disk) loses those lines, with one warning for
// each run of failures. True when the pipe may hold more.
bool output_log_forward(OutputLog *log);
// What the pipe holds (within bounds: a writer may never stop), and then
// what is left of an unended line.
void output_log_drain(OutputLog *log);
// Open the file at its name again (after it has been moved away, for
// rotation), with every check of output_log_open; on failure warn and keep
// writing to the old one.
void output_log_reopen(OutputLog *log);
