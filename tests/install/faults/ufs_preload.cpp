// Preloaded into the installer by the fault tests: every file seems to lie on
// a "ufs" file system, so the mapped copy and compare routes are taken
// through the front door on Linux. Each mmap of a file is noted (one line) in
// the file named by UFS_PRELOAD_LOG before it is passed on, so a test can tell
// that a mapping was tried even when a fault injector then makes it fail.
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "preload_log.h"

namespace {

constexpr long UFS_MAGIC = 0x00011954;

template <typename Function>
Function next(const char *name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

int fstatfs(int fd, struct statfs *info) {
    static auto real = next<int (*)(int, struct statfs *)>("fstatfs");
    int result = real(fd, info);
    if (result == 0) info->f_type = UFS_MAGIC;
    return result;
}

int fstatfs64(int fd, struct statfs64 *info) {
    static auto real = next<int (*)(int, struct statfs64 *)>("fstatfs64");
    int result = real(fd, info);
    if (result == 0) info->f_type = UFS_MAGIC;
    return result;
}

void *mmap(void *address, size_t length, int protection, int flags, int fd, off_t offset) {
    static auto real = next<void *(*)(void *, size_t, int, int, int, off_t)>("mmap");
    if (fd >= 0) note_in_log("UFS_PRELOAD_LOG", "mmap\n");
    return real(address, length, protection, flags, fd, offset);
}

void *mmap64(void *address, size_t length, int protection, int flags, int fd, off64_t offset) {
    static auto real = next<void *(*)(void *, size_t, int, int, int, off64_t)>("mmap64");
    if (fd >= 0) note_in_log("UFS_PRELOAD_LOG", "mmap\n");
    return real(address, length, protection, flags, fd, offset);
}

}  // extern "C"
