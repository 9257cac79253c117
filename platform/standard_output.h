// Standard output that remembers why a write to it failed, and the standard
// descriptors made safe to use.
#pragma once

// printf to standard output. A failed write is remembered for
// standard_output_error; the caller goes on either way.
void print_output(const char *format, ...) __attribute__((format(printf, 1, 2)));

// fflush(stdout), remembering a failure the same way.
void flush_output();

// The error code of the first write to standard output that failed, or 0.
// A failure seen only by the stream itself (the error flag) counts as EIO.
int standard_output_error();

// Open /dev/null on each of descriptors 0, 1 and 2 that is closed, so that
// no file opened later takes its number and receives output meant for the
// terminal. Call first thing, before anything else is opened. 0, or -1 with
// errno when /dev/null cannot be opened.
int open_standard_descriptors();
