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

char *title_area;   // where argv[0] was
size_t title_size;  // bytes up to the end of the last string in the run, its NUL included

bool inside(const char *text, const char *start, const char *end) { return text >= start && text < end; }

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

    // One copy of the whole area, with every pointer into it moved along, so
    // that arguments and environment survive the title written over them.
    size_t size = static_cast<size_t>(end - start);
    char *copy = static_cast<char *>(malloc(size));
    if (copy == nullptr) return;  // no title then, but nothing is lost either
    memcpy(copy, start, size);
    for (int i = 0; i < argc; i++)
        if (inside(argv[i], start, end)) argv[i] = copy + (argv[i] - start);
    for (char **variable = environ; variable != nullptr && *variable != nullptr; variable++)
        if (inside(*variable, start, end)) *variable = copy + (*variable - start);
    // The C library keeps its own pointers to the program's name.
    if (inside(program_invocation_name, start, end))
        program_invocation_name = copy + (program_invocation_name - start);
    if (inside(program_invocation_short_name, start, end))
        program_invocation_short_name = copy + (program_invocation_short_name - start);

    title_area = start;
    title_size = size;
}

void setproctitle(const char *format, ...) {
    if (title_area == nullptr || title_size < 2) return;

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
