// Mode texts as chmod reads them: octal, or symbolic clauses such as "u=rwx,go-w".
#pragma once

#include <sys/types.h>

// Compile a mode text; null when it cannot be read. Free the result with free().
void *setmode(const char *text);
// Apply a compiled mode to a starting mode; the result is within 07777.
mode_t getmode(const void *compiled, mode_t start);
