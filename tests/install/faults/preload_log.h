// For the libraries the fault tests preload into the installer: one line
// noted in the file named by an environment variable, straight through the
// kernel, so that a fault injector's wrapped open and write never see it.
#pragma once

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

inline void note_in_log(const char *variable, const char *line) {
    const char *log = getenv(variable);
    if (log == nullptr) return;
    long fd = syscall(SYS_openat, AT_FDCWD, log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    syscall(SYS_write, fd, line, strlen(line));
    syscall(SYS_close, fd);
}
