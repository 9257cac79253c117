// One-line diagnostics on standard error: "name: message[: error text]".
#pragma once

#include <cerrno>

#include "error_codes.h"

// Remember the program name (last component of argv[0]). Call first thing in
// main, before anything may overwrite the argument area.
void set_program_name(const char *argv0);
const char *program_name();

// Write the whole text to standard error, retrying after interruptions; a
// failing standard error is given up on silently.
void write_to_stderr(const char *text, unsigned long length);

// strerror(), except that it knows our own codes (error_codes.h).
const char *error_text(int code);

// err, errc and warn append ": " and the text for errno (or code); a null
// format prints only the program name and that text. Every form flushes
// standard output first, so the line keeps its place among the verbose ones.
// A line longer than 4096 bytes loses the middle of its message ("..."),
// never the error text.
[[noreturn]] void err(int status, const char *format, ...) __attribute__((format(printf, 2, 3)));
[[noreturn]] void errx(int status, const char *format, ...) __attribute__((format(printf, 2, 3)));
[[noreturn]] void errc(int status, int code, const char *format, ...) __attribute__((format(printf, 3, 4)));
// A step the program must take before the first fatal error is reported
// (err, errx, errc): it runs once, with errno as the failed call left it,
// and may itself end the process. Null: none.
void before_fatal_report(void (*step)());

void warn(const char *format, ...) __attribute__((format(printf, 1, 2)));
void warnx(const char *format, ...) __attribute__((format(printf, 1, 2)));
