// Installing one file, and the steps it is built from.
#pragma once

#include "file_flags.h"

// Put source at target (or inside target with TO_DIRECTORY) with the
// requested owner, group, mode and flags. Returns after a completed install or
// after warning that an existing target is not a regular file; any other
// failure ends the run.
void install_file(const char *source, const char *target, unsigned long flags_word, unsigned call_flags);

// Create the temporary file "INS@XXXX" in target's directory, its path in
// buffer (SAFE_PATH_MAX bytes). Descriptor or -1 with errno.
int open_temporary_target(const char *target, char *buffer);

// Clear the way for a new target (lock flags, backup or unlink) and create it
// empty with mode 0600. Descriptor or -1 with errno; when the old file could
// not be unlinked, errno tells why.
int open_new_target(const char *target, bool target_exists, const flagged_stat *target_status);

// Rename target to target + suffix, reporting it with -v. When it fails, the
// temporary file (if any) is removed before the run ends.
void move_to_backup(const char *target, const char *temporary_path);

// Run the strip program on path and wait for it; returns only on success.
void run_strip(const char *path);
