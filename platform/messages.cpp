// One-line diagnostics on standard error.
#include "messages.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

// Copied, not pointed at: the process title code reuses the argument area.
char saved_program_name[256];

// Longer lines are cut, but still end in a newline.
constexpr size_t LINE_SIZE = 4096;

struct LineBuffer {
    char text[LINE_SIZE];
    size_t length;  // never more than LINE_SIZE - 2, leaving room for "\n"
};

void append_formatted(LineBuffer *line, const char *format, va_list args) {
    size_t room = LINE_SIZE - 1 - line->length;
    int wanted = vsnprintf(line->text + line->length, room, format, args);
    if (wanted < 0) return;
    size_t added = static_cast<size_t>(wanted);
    line->length += added < room ? added : room - 1;
}

void append(LineBuffer *line, const char *format, ...) __attribute__((format(printf, 2, 3)));
void append(LineBuffer *line, const char *format, ...) {
    va_list args;
    va_start(args, format);
    append_formatted(line, format, args);
    va_end(args);
}

// A single write, so that lines from processes sharing standard error never
// interleave mid-line.
void write_line(LineBuffer *line) {
    line->text[line->length++] = '\n';
    write_to_stderr(line->text, line->length);
}

void report(bool with_error, int code, const char *format, va_list args) {
    LineBuffer line;
    line.length = 0;
    line.text[0] = '\0';
    append(&line, "%s: ", program_name());
    if (format != nullptr) {
        append_formatted(&line, format, args);
        if (with_error) append(&line, ": ");
    }
    if (with_error) append(&line, "%s", error_text(code));
    write_line(&line);
}

[[noreturn]] void report_and_exit(int status, bool with_error, int code, const char *format, va_list args) {
    // Whatever the program already printed comes before its last word.
    fflush(stdout);
    report(with_error, code, format, args);
    exit(status);
}

}  // namespace

void write_to_stderr(const char *text, unsigned long length) {
    while (length > 0) {
        ssize_t written = write(STDERR_FILENO, text, length);
        if (written < 0) {
            if (errno == EINTR) continue;
            return;
        }
        text += written;
        length -= static_cast<unsigned long>(written);
    }
}

void set_program_name(const char *argv0) {
    if (argv0 == nullptr) return;
    const char *slash = strrchr(argv0, '/');
    const char *name = slash != nullptr ? slash + 1 : argv0;
    size_t length = strnlen(name, sizeof saved_program_name - 1);
    memcpy(saved_program_name, name, length);
    saved_program_name[length] = '\0';
}

const char *program_name() {
    // Unset only in code that never called set_program_name (tests, tools):
    // glibc's own copy of the name is still intact there.
    if (saved_program_name[0] == '\0') set_program_name(program_invocation_short_name);
    return saved_program_name;
}

const char *error_text(int code) {
    if (code == EFTYPE) return "Inappropriate file type or format";
    return strerror(code);
}

void err(int status, const char *format, ...) {
    int code = errno;
    va_list args;
    va_start(args, format);
    report_and_exit(status, true, code, format, args);
}

void errx(int status, const char *format, ...) {
    va_list args;
    va_start(args, format);
    report_and_exit(status, false, 0, format, args);
}

void errc(int status, int code, const char *format, ...) {
    va_list args;
    va_start(args, format);
    report_and_exit(status, true, code, format, args);
}

void warn(const char *format, ...) {
    int code = errno;
    va_list args;
    va_start(args, format);
    report(true, code, format, args);
    va_end(args);
    errno = code;
}

void warnx(const char *format, ...) {
    int saved = errno;
    va_list args;
    va_start(args, format);
    report(false, 0, format, args);
    va_end(args);
    errno = saved;
}
