// Keeping a process from being chosen by the out-of-memory killer.
#pragma once

// Remember the current out-of-memory score, then ask for -1000 (ignored when
// not permitted).
void protect_from_oom();
// Put back the score remembered by protect_from_oom (in a child, before exec).
void restore_oom_score();
