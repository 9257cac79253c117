// One-line diagnostics on standard error.
#include "messages.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "standard_output.h"

namespace {

// Copied, not pointed at: the process title code reuses the argument area.
char saved_program_name[256];

// The longest line written, newline included. A longer message is shortened
// in its middle, so that the start of a path and the reason both survive.
constexpr size_t LINE_SIZE = 4096;
constexpr char ELLIPSIS[] = "...";
constexpr size_t ELLIPSIS_LENGTH = sizeof ELLIPSIS - 1;

struct LineBuffer {
    char text[LINE_SIZE];
    size_t length;  // never more than LINE_SIZE - 1, leaving room for "\n"
};

void append_text(LineBuffer *line, const char *text, size_t length) {
    size_t room = LINE_SIZE - 1 - line->length;
    if (length > room) length = room;
    memcpy(line->text + line->length, text, length);
    line->length += length;
}

// Append message, keeping its first and last parts when it needs more than
// room bytes.
void append_shortened(LineBuffer *line, const char *message, size_t length, size_t room) {
    if (length <= room) {
        append_text(line, message, length);
        return;
    }
    if (room <= ELLIPSIS_LENGTH) {
        append_text(line, message, room);
        return;
    }
    size_t kept = room - ELLIPSIS_LENGTH;
    size_t head = (kept + 1) / 2;
    size_t tail = kept - head;
    append_text(line, message, head);
    append_text(line, ELLIPSIS, ELLIPSIS_LENGTH);
    append_text(line, message + length - tail, tail);
}

// Format the message and append it within room bytes. It is formatted into
// the line first; only a message too long for that needs a buffer of its own.
void append_message(LineBuffer *line, size_t room, const char *format, va_list args) {
    va_list again;
    va_copy(again, args);
    char *start = line->text + line->length;
    size_t available = LINE_SIZE - line->length;  // vsnprintf's room, its NUL included
    int wanted = vsnprintf(start, available, format, args);
    if (wanted < 0) {
        va_end(again);
        return;
    }
    size_t length = static_cast<size_t>(wanted);
    if (length <= room) {
        line->length += length;
        va_end(again);
        return;
    }
    char *whole = static_cast<char *>(malloc(length + 1));
    if (whole != nullptr) {
        vsnprintf(whole, length + 1, format, again);
        append_shortened(line, whole, length, room);
        free(whole);
    } else {
        // Out of memory: the message's end is lost, never the reason. The
        // line already holds at least room bytes of it.
        size_t head = room > ELLIPSIS_LENGTH ? room - ELLIPSIS_LENGTH : room;
        line->length += head;
        if (head < room) append_text(line, ELLIPSIS, ELLIPSIS_LENGTH);
    }
    va_end(again);
}

// A single write, so that lines from processes sharing standard error never
// interleave mid-line.
void write_line(LineBuffer *line) {
    line->text[line->length++] = '\n';
    write_to_stderr(line->text, line->length);
}

void report(bool with_error, int code, const char *format, va_list args) {
    // Whatever the program printed before the message comes before it, also
    // when standard output and standard error share one pipe.
    flush_output();
    LineBuffer line;
    line.length = 0;
    const char *name = program_name();
    append_text(&line, name, strlen(name));
    append_text(&line, ": ", 2);
    const char *reason = with_error ? error_text(code) : "";
    size_t reason_length = strlen(reason);
    if (format != nullptr) {
        // What the reason and its separator need is kept free for them.
        size_t needed = with_error ? reason_length + 2 : 0;
        size_t left = LINE_SIZE - 1 - line.length;
        append_message(&line, left > needed ? left - needed : 0, format, args);
        if (with_error) append_text(&line, ": ", 2);
    }
    append_text(&line, reason, reason_length);
    write_line(&line);
}

void (*step_before_fatal_report)() = nullptr;

[[noreturn]] void report_and_exit(int status, bool with_error, int code, const char *format, va_list args) {
    // Taken before it runs: a fatal error inside it is reported as it is.
    if (void (*step)() = step_before_fatal_report) {
        step_before_fatal_report = nullptr;
        int saved = errno;
        step();
        errno = saved;
    }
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
    if (code == EOTHEROWNER) return "File owned by another user";
    if (code == EMANYLINKS) return "File has more than one link";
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

void before_fatal_report(void (*step)()) { step_before_fatal_report = step; }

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
