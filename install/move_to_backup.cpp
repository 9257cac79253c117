/*
 * Moves an existing target aside to its own name plus the backup suffix. When the backup cannot be
 * made, it removes the given temporary file first and then ends the run.
 */
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "install_file.h"
#include "install_options.h"
#include "messages.h"
#include "remove_keeping_errno.h"

void move_to_backup(const char *target, const char *temporary_path) {
    const InstallOptions &options = install_options;
    char backup_path[SAFE_PATH_MAX];
    size_t target_length = strlen(target);
    size_t suffix_length = strlen(options.backup_suffix);
    // The copy needs target_length plus suffix_length bytes plus a terminating null, so a sum
    // equal to SAFE_PATH_MAX already leaves no room.
    if (target_length + suffix_length >= SAFE_PATH_MAX) {
        if (temporary_path != nullptr) unlink(temporary_path);
        errx(71, "%s: backup filename too long", target);
    }
    memcpy(backup_path, target, target_length);
    // suffix_length + 1 also copies the suffix's terminating null.
    memcpy(backup_path + target_length, options.backup_suffix, suffix_length + 1);
    if (options.verbose_output) printf("install: %s -> %s\n", target, backup_path);
    if (rename(target, backup_path) != 0) {
        if (temporary_path != nullptr) remove_keeping_errno(temporary_path);
        err(71, "rename: %s to %s", target, backup_path);
    }
}
