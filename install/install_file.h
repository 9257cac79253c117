// Installing one file with its owner, group, mode and flags.
#pragma once

#include "file_flags.h"

// What the run learnt of the last operand by looking at it once, handed to
// every install_file call so that nothing is asked twice.
struct TargetOperand {
    // A target directory, open (O_PATH), and its flag word: every file goes in
    // through this descriptor. -1 when the operand is not a directory.
    int directory_fd = -1;
    unsigned long directory_flags = 0;
    // A single target: whether it was looked at (without following a link at
    // its end), and if so whether it exists and its status. When not looked
    // at (the lookup failed other than with ENOENT), install_file looks.
    bool looked_at = false;
    bool exists = false;
    FlaggedStat status{};
};

// Look at the last operand: a directory (a link to one included) is opened,
// anything else is described. Never fails: a failed lookup leaves the
// operand not a directory and not looked at.
void look_at_target_operand(const char *path, TargetOperand *operand);

// Put source at target, or with TO_DIRECTORY inside the directory target
// that operand holds open, with the requested owner, group, mode and flags.
// Every step works relative to that directory (for a single target: its own,
// opened here once). Returns after a completed install or after warning that
// an existing target in a target directory is not a regular file; any other
// failure ends the run.
//
// With -S the install may return with its file complete under a temporary
// name, waiting to go into place together with the next ones (until
// install_waiting_files, or a fatal error, which first puts those before it
// into place).
void install_file(const char *source, const char *target, const TargetOperand &operand,
                  unsigned long flags_word, unsigned call_flags);

// Put the installs waiting under -S into place: their data on the disk with
// one sync, the renames in command-line order, then their directory on the
// disk. When it returns, every file installed so far is whole at its name on
// the disk, and no temporary of ours is left.
void install_waiting_files();
