// Directory mode (-d): creating a directory path with its final owner and mode.
#pragma once

// Create path and its missing parents, then give the last component the
// requested owner, group and mode. The text is cut and restored in place.
void make_directory_path(char *path);
