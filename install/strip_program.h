// The strip program: an outside program run on the file just written.
#pragma once

// Run the strip program (STRIPBIN, else "strip", looked up along PATH) on
// path and wait for it. Returns only when it exited with status 0; anything
// else ends the run, whose exit removes the file being written.
void run_strip_program(const char *path);
