#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

#include "install_file.h"
#include "messages.h"
#include "remove_keeping_errno.h"

void run_strip(const char *path) {
    // The child inherits our stdio buffers; a child that fails to exec flushes
    // them on its way out, so they must be empty before the fork.
    fflush(stdout);
    pid_t child = fork();
    if (child < 0) {
        remove_keeping_errno(path);
        err(75, "fork");
    }
    if (child == 0) {
        const char *program = getenv("STRIPBIN");
        if (program == nullptr) program = "strip";
        execlp(program, program, path, static_cast<char *>(nullptr));
        err(71, "exec(%s)", program);
    }
    int status;
    if (waitpid(child, &status, 0) == -1 || status != 0) {
        int saved = errno;
        unlink(path);
        errc(70, saved, "wait");
    }
}
