// Directory mode (-d): creating a directory path with its final owner and mode;
// and the walk alone, for the directories a target lies in (-D).
#pragma once

// Create path and its missing parents, then give the last component the
// requested owner, group and mode. The text is cut and restored in place.
void make_directory_path(char *path);

// Create path and its missing parents, each with mode 0755 as the file
// creation mask reduces it and owned by us, as -d makes parents: nothing is
// given the owner, group or mode of the options. The text is cut and
// restored in place. Any failure ends the run.
void make_missing_directories(char *path);

// The directories a single target lies in (its text before the last "/"),
// made as make_missing_directories makes them.
void make_leading_directories(char *target);
