// The process title, written over the argument area the kernel shows in
// /proc/PID/cmdline: argv's strings and the environment strings after them.
#include "proc_title.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

#include "messages.h"

namespace {

// The area as the kernel laid it out; only titles are written there.
char *area_start;  // where argv[0] was
char *area_end;    // past the last string's NUL in the run

// Most areas fit here, so start-up needs no allocation; a larger one is
// mapped (which needs no allocator either).
char small_copy[4096];

bool inside(const char *text, const char *start, const char *end) { return text >= start && text < end; }

// One copy of the whole area, with every pointer into it moved along. Null
// when no copy could be made: the area then stays as it is, and no title is
// ever written over it.
char *copy_area(const char *start, size_t size) {
    if (size <= sizeof small_copy) return static_cast<char *>(memcpy(small_copy, start, size));
    void *copy = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (copy == MAP_FAILED) return nullptr;
    return static_cast<char *>(memcpy(copy, start, size));
}

void move_pointers(int argc, char **argv, char *start, char *end, char *copy) {
    for (int i = 0; i < argc; i++)
        if (inside(argv[i], start, end)) argv[i] = copy + (argv[i] - start);
    for (char **variable = environ; variable != nullptr && *variable != nullptr; variable++)
        if (inside(*variable, start, end)) *variable = copy + (*variable - start);
    // The C library keeps its own pointers to the program's name.
    if (inside(program_invocation_name, start, end))
        program_invocation_name = copy + (program_invocation_name - start);
    if (inside(program_invocation_short_name, start, end))
        program_invocation_short_name = copy + (program_invocation_short_name - start);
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
    char *copy = copy_area(start, static_cast<size_t>(end - start));
    if (copy == nullptr) return;
    move_pointers(argc, argv, start, end, copy);
    area_start = start;
    area_end = end;
}

void setproctitle(const char *format, ...) {
    if (area_start == nullptr) return;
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
