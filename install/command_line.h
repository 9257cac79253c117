// Pieces of the command-line entry: usage, id resolution, directory paths.
#pragma once

// Write the usage text to standard error and end with status 64.
[[noreturn]] void print_usage();

// A user or group given by number; kind is "user" or "group" for the message.
// Ends the run with status 67 on a text that is not a valid id.
unsigned long id_from_text(const char *text, const char *kind);

// Create path and its missing parents, then give the last component the
// requested owner, group and mode. The text is cut and restored in place.
void make_directory_path(char *path);
