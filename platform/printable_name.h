// File names made safe to print: a name may hold any byte but "/" and NUL,
// and a newline or an escape sequence in a message or a verbose line would
// forge lines or drive the terminal.
#pragma once

// The name as it may be printed. A name whose bytes are all printable (ASCII
// from space to "~", and UTF-8 sequences of characters that are not controls)
// is returned itself, byte for byte. Any other byte is written as an escape:
// \a \b \t \n \v \f \r, else a backslash and three octal digits ("\033").
// The copy lives in one of PRINTABLE_SLOTS buffers used in turn, so that
// that many names can be given to one message; an escaped name longer than
// PATH_MAX bytes with every byte escaped is cut, ending in "...".
constexpr int PRINTABLE_SLOTS = 4;
const char *printable_name(const char *name);
