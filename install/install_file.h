// Installing one file with its owner, group, mode and flags.
#pragma once

// Open the directory at path (links on the way followed) for install_file's
// TO_DIRECTORY calls. Descriptor or -1 with errno.
int open_directory(const char *path);

// Put source at target, or with TO_DIRECTORY inside the directory target
// that directory_fd holds open (otherwise directory_fd is not used), with the
// requested owner, group, mode and flags. Every step works relative to that
// directory (for a single target: its own, opened here once). Returns after a
// completed install or after warning that an existing target in a target
// directory is not a regular file; any other failure ends the run.
void install_file(const char *source, const char *target, int directory_fd, unsigned long flags_word,
                  unsigned call_flags);
