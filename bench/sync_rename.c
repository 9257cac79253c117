/* The floor for a safe replacement of one file, as a baseline for install -S:
 * read the source, write it to a temporary beside the target, fsync the
 * temporary, rename it over the target and fsync the directory, so that the
 * new file is on the disk under its name when it returns. No options, modes,
 * checks or messages.
 *
 *   sync_rename SOURCE TARGET
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char **argv) {
    if (argc != 3) return 2;
    char temporary[4096];
    const char *slash = strrchr(argv[2], '/');
    int directory_length = slash != NULL ? (int)(slash - argv[2]) + 1 : 0;
    snprintf(temporary, sizeof temporary, "%.*stmp.XXXXXX", directory_length, argv[2]);
    int in = open(argv[1], O_RDONLY | O_CLOEXEC);
    int out = mkostemp(temporary, O_CLOEXEC);
    if (in < 0 || out < 0) return 1;
    char buffer[65536];
    ssize_t count;
    while ((count = read(in, buffer, sizeof buffer)) > 0)
        if (write(out, buffer, (size_t)count) != count) return 1;
    if (count < 0 || fsync(out) != 0 || close(out) != 0) return 1;
    if (rename(temporary, argv[2]) != 0) return 1;
    char directory[4096];
    snprintf(directory, sizeof directory, "%.*s", directory_length > 0 ? directory_length : 1,
             directory_length > 0 ? argv[2] : ".");
    int directory_fd = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory_fd < 0 || fsync(directory_fd) != 0) return 1;
    return 0;
}
