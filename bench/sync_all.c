/* The floor for a durable replacement of many files in one directory, as a
 * baseline for install -S: read each source and write it to a temporary
 * beside its target, put the data on the disk, rename every temporary over
 * its target, then sync the directory. No options, modes, checks or
 * messages. How the data go to the disk is the first argument:
 *
 *   syncfs  one syncfs of the file system, after all are written
 *   range   sync_file_range to start each write as soon as it is made, then
 *           fdatasync of each, after all are written
 *   each    fdatasync of each just before its own rename, one file at a time
 *
 *   sync_all syncfs|range|each DIRECTORY SOURCE...
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int copy(const char *source, int out) {
    char buffer[65536];
    ssize_t count;
    int in = open(source, O_RDONLY | O_CLOEXEC);
    if (in < 0) return -1;
    while ((count = read(in, buffer, sizeof buffer)) > 0)
        if (write(out, buffer, (size_t)count) != count) return -1;
    close(in);
    return count < 0 ? -1 : 0;
}

static void target_of(char *buffer, size_t size, const char *directory, const char *source) {
    const char *slash = strrchr(source, '/');
    snprintf(buffer, size, "%s/%s", directory, slash != NULL ? slash + 1 : source);
}

int main(int argc, char **argv) {
    if (argc < 4) return 2;
    const char *mode = argv[1], *directory = argv[2];
    int count = argc - 3;
    char(*temporaries)[4096] = calloc((size_t)count, 4096);
    int *fds = calloc((size_t)count, sizeof *fds);
    char target[4096];
    if (temporaries == NULL || fds == NULL) return 1;
    int each = strcmp(mode, "each") == 0, range = strcmp(mode, "range") == 0;
    for (int i = 0; i < count; ++i) {
        snprintf(temporaries[i], sizeof temporaries[i], "%s/tmp.XXXXXX", directory);
        fds[i] = mkostemp(temporaries[i], O_CLOEXEC);
        if (fds[i] < 0 || copy(argv[3 + i], fds[i]) != 0) return 1;
        if (each) {
            target_of(target, sizeof target, directory, argv[3 + i]);
            if (fdatasync(fds[i]) != 0 || close(fds[i]) != 0 || rename(temporaries[i], target) != 0) return 1;
        } else if (range) {
            if (sync_file_range(fds[i], 0, 0, SYNC_FILE_RANGE_WRITE) != 0) return 1;
        } else if (close(fds[i]) != 0) {
            return 1;
        }
    }
    if (!each) {
        int directory_fd = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (directory_fd < 0) return 1;
        if (range) {
            for (int i = 0; i < count; ++i)
                if (fdatasync(fds[i]) != 0 || close(fds[i]) != 0) return 1;
        } else if (syncfs(directory_fd) != 0) {
            return 1;
        }
        close(directory_fd);
        for (int i = 0; i < count; ++i) {
            target_of(target, sizeof target, directory, argv[3 + i]);
            if (rename(temporaries[i], target) != 0) return 1;
        }
    }
    int directory_fd = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory_fd < 0 || fsync(directory_fd) != 0) return 1;
    return 0;
}
