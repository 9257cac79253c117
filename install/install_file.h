// Installing one file with its owner, group, mode and flags.
#pragma once

// Put source at target (or inside target with TO_DIRECTORY) with the
// requested owner, group, mode and flags. Returns after a completed install or
// after warning that an existing target is not a regular file; any other
// failure ends the run.
void install_file(const char *source, const char *target, unsigned long flags_word, unsigned call_flags);
