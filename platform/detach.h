// Detaching from the terminal, with an optional wait for the detached side.
#pragma once

// The steps of daemon(3): fork; the calling process exits with status 0; the
// child starts a new session, changes to "/" when keep_directory is 0 and
// points standard input, output and error at /dev/null when keep_streams is 0.
// Returns 0 in the detached process, or -1 with errno and *failed_step naming
// the step ("fork", "setsid", "chdir /", "/dev/null", ...): in the calling
// process when the pipe or the fork fails, in the detached one when a later
// step does.
//
// With release_fd not null the calling process exits only once the detached
// side has closed every copy of *release_fd, a close-on-exec descriptor it
// receives there: a process holding a copy releases it by exec, by exit or by
// closing it. Anything written to *release_fd instead is a report of failure:
// the calling process copies it to its standard error and exits 1.
int detach(int keep_directory, int keep_streams, int *release_fd, const char **failed_step);

// In the detached process before the release: standard error becomes the
// release descriptor (when there is one, else it stays), so that a fatal
// report from here on reaches the waiting caller and makes it exit 1 rather
// than 0. Call right before reporting.
void report_to_launcher(int release_fd);
