/* The floor for replacing existing files, as a second baseline for figure 2b:
 * for each source, the steps the installer cannot leave out over an existing
 * target: look at the target, unlink it (a running program or a mapped
 * library keeps the old file), create the new one exclusively with mode 0600,
 * copy the bytes, set the final mode. No options, flags, checks or messages.
 *
 *   replace_files MODE DIRECTORY SOURCES...     MODE in octal, e.g. 644
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static char buffer[65536];

int main(int argc, char **argv) {
    if (argc < 4) return 2;
    mode_t mode = (mode_t)strtol(argv[1], NULL, 8);
    int directory = open(argv[2], O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (directory < 0) return 1;
    for (int i = 3; i < argc; i++) {
        const char *slash = strrchr(argv[i], '/');
        const char *name = slash != NULL ? slash + 1 : argv[i];
        int in = open(argv[i], O_RDONLY | O_CLOEXEC);
        struct stat source, target;
        if (in < 0 || fstat(in, &source) != 0) return 1;
        if (fstatat(directory, name, &target, AT_SYMLINK_NOFOLLOW) == 0 && unlinkat(directory, name, 0) != 0)
            return 1;
        int out = openat(directory, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (out < 0) return 1;
        ssize_t count;
        while ((count = read(in, buffer, sizeof buffer)) > 0)
            if (write(out, buffer, (size_t)count) != count) return 1;
        if (count < 0 || fchmod(out, mode) != 0) return 1;
        close(out);
        close(in);
    }
    return 0;
}
