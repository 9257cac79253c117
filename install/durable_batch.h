// The syncs of a -S run, shared: the files of one directory are written
// under temporary names, their data go to the disk together, and once they
// have all been renamed into place the directory goes to the disk once.
#pragma once

// How many files may wait for their rename at once, asked when the first
// one waits. Each keeps a descriptor open, so the bound follows the
// descriptor limit and those open already, leaving room for what a file's
// install opens for itself: at least 1, at most WAITING_FILES.
int waiting_files_bound();

// Put the data of the open files (all in one directory) on the disk before
// any of them is renamed: a single file by its own sync, several by one sync
// of their file system, which costs one commit instead of one each. paths
// and directory name them in a report; a failure ends the run.
void put_data_on_disk_together(const int *fds, const char *const *paths, int count, const char *directory);

// Put the directory open at directory_fd (AT_FDCWD: the working directory)
// on the disk, with the names renamed, linked and removed in it. directory
// names it in a report; a failure ends the run.
void sync_directory(int directory_fd, const char *directory);
