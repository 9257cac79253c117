// Owner and group ids given by number: a pure reader that the fuzzer and tests
// reach, behind the wrapper the command line uses, which ends the run.
#pragma once

// A user or group given by number; kind is "user" or "group" for the message.
// Ends the run with EX_NOUSER on a text that is not a valid id.
unsigned long id_from_text(const char *text, const char *kind);

// What parse_id answers for a number followed by other characters.
constexpr int ID_TRAILING_TEXT = -1;

// The reading behind id_from_text, without ending the run: 0 with *value set;
// EINVAL when no digits can be read; ERANGE for a negative value or one above
// 4294967294; ID_TRAILING_TEXT when characters follow the number.
int parse_id(const char *text, unsigned long *value);
