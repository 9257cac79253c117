// Temporary files whose template may end in fewer than six X's.
#pragma once

// Replace the trailing X's of path_template (at least one) with random
// [A-Za-z0-9] and create the file exclusively, mode 0600, close-on-exec.
// Returns the read-write descriptor, or -1 with errno; the buffer holds the
// name tried last.
int make_temp_file(char *path_template);
