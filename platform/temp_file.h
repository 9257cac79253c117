// Temporary files whose template may end in fewer than six X's.
#pragma once

// Replace the trailing X's of path_template (at least one) with random
// [A-Za-z0-9] and create the file exclusively, mode 0600, close-on-exec.
// Returns the read-write descriptor, or -1 with errno; the buffer holds the
// name tried last.
int make_temp_file(char *path_template);

// make_temp_file with name_template relative to the directory open at
// directory_fd (AT_FDCWD: the working directory).
int make_temp_file_at(int directory_fd, char *name_template);

// A new hard link, under a name made from name_template as above, to the
// file existing_name names (a symbolic link there is linked itself, not
// followed); both relative to directory_fd. 0 or -1 with errno.
int make_temp_link_at(int directory_fd, const char *existing_name, char *name_template);
