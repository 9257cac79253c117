// The process title, written over the argument area the kernel shows in
// /proc/PID/cmdline: argv's strings and the environment strings after them.
#include "proc_title.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "messages.h"

namespace {

// The area noted at start-up; it is moved out of the way only when the first
// title is written, so a run that never sets one never copies it, and the
// copy stays off the way of a launch that does.
int argument_count;
char **arguments;
char *area_start;        // where argv[0] was
char *area_end;          // past the last string's NUL in the run
bool area_free = false;  // arguments and environment point at the copy: the title may go there

bool inside(const char *text, const char *start, const char *end) { return text >= start && text < end; }

// One copy of the whole area, with every pointer into it moved along, so
// that arguments and environment survive the title written over them.
// Pointers set since start-up to strings elsewhere (a changed argv[0], a new
// variable) are left as they are. False when no copy could be made: no
// title then, but nothing is lost either.
bool move_area_out() {
    char *start = area_start;
    char *end = area_end;
    size_t size = static_cast<size_t>(end - start);
    char *copy = static_cast<char *>(malloc(size));
    if (copy == nullptr) return false;
    memcpy(copy, start, size);
    for (int i = 0; i < argument_count; i++)
        if (inside(arguments[i], start, end)) arguments[i] = copy + (arguments[i] - start);
    for (char **variable = environ; variable != nullptr && *variable != nullptr; variable++)
        if (inside(*variable, start, end)) *variable = copy + (*variable - start);
    // The C library keeps its own pointers to the program's name.
    if (inside(program_invocation_name, start, end))
        program_invocation_name = copy + (program_invocation_name - start);
    if (inside(program_invocation_short_name, start, end))
        program_invocation_short_name = copy + (program_invocation_short_name - start);
    return true;
}

}  // namespace

void proctitle_init(int argc, char **argv) {
    if (argc < 1 || argv == nullptr || argv[0] == nullptr) return;

    // The area is the unbroken run of strings that starts at argv[0].
    char *start = argv[0];
    char *end = start + strlen(start) + 1;
    int next = 1;
    for (; next < argc && argv[next] == end; next++) end += strlen(argv[next]) + 1;
    if (next == argc && environ != nullptr) {
        for (char **variable = environ; *variable != nullptr && *variable == end; variable++)
            end += strlen(*variable) + 1;
    }
    argument_count = argc;
    arguments = argv;
    area_start = start;
    area_end = end;
}

void setproctitle(const char *format, ...) {
    if (area_start == nullptr) return;
    if (!area_free && !(area_free = move_area_out())) return;
    char *title_area = area_start;
    // Bytes up to the end of the last string in the run, its NUL included.
    size_t title_size = static_cast<size_t>(area_end - area_start);
    if (title_size < 2) return;

    // At most title_size - 1 characters, so the area always ends in a NUL.
    size_t room = title_size - 1;
    const char *name = program_name();
    size_t used = strnlen(name, room);
    memcpy(title_area, name, used);
    if (room - used >= 2) {
        memcpy(title_area + used, ": ", 2);
        used += 2;
        va_list args;
        va_start(args, format);
        int wanted = vsnprintf(title_area + used, room - used + 1, format, args);
        va_end(args);
        if (wanted > 0)
            used += static_cast<size_t>(wanted) < room - used ? static_cast<size_t>(wanted) : room - used;
    } else if (room - used == 1) {
        title_area[used++] = ':';
    }
    memset(title_area + used, '\0', title_size - used);
}
