// Name of the file system type that holds an open file.
#pragma once

// "ufs", "cd9660", "ext4", "tmpfs", ... or "unknown"; null when fstatfs fails.
const char *fs_type_name(int fd);
