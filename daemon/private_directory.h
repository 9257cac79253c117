// Whether a file's directory keeps others from putting another file in its place.
#pragma once

// True when the directory that holds path, or one above it, can be written
// by a user other than root and ourselves: the directory itself by no one
// else at all, those above it at most with the sticky bit (as /tmp is),
// which keeps others from renaming what is ours. False also when the
// directory cannot be looked at; opening the file then says why.
bool others_can_replace(const char *path);
