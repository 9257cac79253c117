// Preloaded into the installer by the fault tests: makes the directory calls
// it works with (renameat, unlinkat, linkat) and posix_spawnp fail, which
// libfiu's wrappers do not cover. FAILING_CALLS lists "name:errno" or
// "name:errno:n" entries separated by commas: every call of name fails with
// errno, or only its n-th call (counted from 1).
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

namespace {

template <typename Function>
Function next(const char *name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

// The error this call of name is to fail with, or 0. counter counts the calls.
int planned_error(const char *name, int *counter) {
    int call = ++*counter;
    const char *plan = getenv("FAILING_CALLS");
    size_t length = strlen(name);
    for (const char *entry = plan; entry != nullptr && *entry != '\0';) {
        if (strncmp(entry, name, length) == 0 && entry[length] == ':') {
            char *end;
            int error = static_cast<int>(strtol(entry + length + 1, &end, 10));
            int only = *end == ':' ? static_cast<int>(strtol(end + 1, nullptr, 10)) : 0;
            if (only == 0 || only == call) return error;
        }
        entry = strchr(entry, ',');
        if (entry != nullptr) ++entry;
    }
    return 0;
}

}  // namespace

extern "C" {

int renameat(int old_directory, const char *old_name, int new_directory, const char *new_name) {
    static int calls;
    if (int error = planned_error("renameat", &calls)) {
        errno = error;
        return -1;
    }
    static auto real = next<int (*)(int, const char *, int, const char *)>("renameat");
    return real(old_directory, old_name, new_directory, new_name);
}

int unlinkat(int directory, const char *name, int flags) {
    static int calls;
    if (int error = planned_error("unlinkat", &calls)) {
        errno = error;
        return -1;
    }
    static auto real = next<int (*)(int, const char *, int)>("unlinkat");
    return real(directory, name, flags);
}

int linkat(int old_directory, const char *old_name, int new_directory, const char *new_name, int flags) {
    static int calls;
    if (int error = planned_error("linkat", &calls)) {
        errno = error;
        return -1;
    }
    static auto real = next<int (*)(int, const char *, int, const char *, int)>("linkat");
    return real(old_directory, old_name, new_directory, new_name, flags);
}

int posix_spawnp(pid_t *pid, const char *file, const posix_spawn_file_actions_t *actions,
                 const posix_spawnattr_t *attributes, char *const arguments[], char *const environment[]) {
    static int calls;
    if (int error = planned_error("posix_spawnp", &calls)) return error;
    static auto real = next<int (*)(pid_t *, const char *, const posix_spawn_file_actions_t *,
                                    const posix_spawnattr_t *, char *const[], char *const[])>("posix_spawnp");
    return real(pid, file, actions, attributes, arguments, environment);
}

}  // extern "C"
