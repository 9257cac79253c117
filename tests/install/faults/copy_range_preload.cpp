// Preloaded into the installer by the fault tests: the kernel copy stops half
// way, as on a failing or full disk. The first copy_file_range copies half of
// what it is asked and notes it (one line in the file named by
// COPY_RANGE_PRELOAD_LOG); every later one fails with EIO. What the installer
// does next, from the offset reached, is the test's business.
#include <cerrno>
#include <cstdlib>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "preload_log.h"

namespace {

bool half_copied = false;

}  // namespace

extern "C" ssize_t copy_file_range(int in_fd, off64_t *in_offset, int out_fd, off64_t *out_offset,
                                   size_t length, unsigned flags) {
    if (half_copied) {
        errno = EIO;
        return -1;
    }
    half_copied = true;
    note_in_log("COPY_RANGE_PRELOAD_LOG", "copy_file_range\n");
    using Real = ssize_t (*)(int, off64_t *, int, off64_t *, size_t, unsigned);
    static auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "copy_file_range"));
    return real(in_fd, in_offset, out_fd, out_offset, length / 2, flags);
}
