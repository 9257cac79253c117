// One-line diagnostics on standard error: "name: message[: error text]".
#pragma once

#include <cerrno>

// Our code for "inappropriate file type or format"; Linux has none, so it
// lives above every errno value the kernel uses.
constexpr int EFTYPE = 1079;
// Our codes for a pid file that someone else may have planted: another
// owner, or a second name that would share what we write.
constexpr int EOTHEROWNER = 1080;
constexpr int EMANYLINKS = 1081;

// Remember the program name (last component of argv[0]). Call first thing in
// main, before anything may overwrite the argument area.
void set_program_name(const char *argv0);
const char *program_name();

// Write the whole text to standard error, retrying after interruptions; a
// failing standard error is given up on silently.
void write_to_stderr(const char *text, unsigned long length);

// strerror(), except that it knows our own codes above.
const char *error_text(int code);

// err, errc and warn append ": " and the text for errno (or code); a null
// format prints only the program name and that text. Every form flushes
// standard output first, so the line keeps its place among the verbose ones.
// A line longer than 4096 bytes loses the middle of its message ("..."),
// never the error text.
[[noreturn]] void err(int status, const char *format, ...) __attribute__((format(printf, 2, 3)));
[[noreturn]] void errx(int status, const char *format, ...) __attribute__((format(printf, 2, 3)));
[[noreturn]] void errc(int status, int code, const char *format, ...) __attribute__((format(printf, 3, 4)));
void warn(const char *format, ...) __attribute__((format(printf, 1, 2)));
void warnx(const char *format, ...) __attribute__((format(printf, 1, 2)));
