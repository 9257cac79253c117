// Signals and fatal errors during an install. The file being written is
// removed on the one way out of a failed run: SIGINT, SIGTERM and SIGHUP
// remove it and then end the run by that same signal, as its caller expects,
// and so does the exit of a run that a fatal error ends;
// SIGPIPE (verbose lines into a closed pipe) waits until the file in progress
// is complete; SIGXFSZ (a file size limit) does nothing, so that the write
// fails with EFBIG and is reported like any failed write. Signals the caller
// ignores stay ignored.
#pragma once

#include <sys/types.h>

// Install the handlers and the clean-up at exit. Call once at start, before
// any file is touched.
// with_verbose_lines: standard output gets verbose lines, which may meet a
// closed pipe; only then is SIGPIPE caught at all.
void prepare_for_signals(bool with_verbose_lines);

// A file's installation begins: from here a SIGPIPE waits for finish_file.
void start_file();

// A file is about to be created: until file_created, an interrupting signal
// waits, so that none strikes between the creation and its registration.
void creating_file();

// The file name (relative to the directory open at directory_fd) has been
// created and is being written: an interrupting signal, or an exit before
// finish_file or forget_file, removes it. null when the creation failed.
// name must stay valid until then.
void file_created(int directory_fd, const char *name);

// Files complete under their temporary names, waiting to be renamed into
// place together (-S): at most WAITING_FILES at once, each in a slot of its
// own. They are removed on the same way out as the file being written.
constexpr int WAITING_FILES = 1024;

// The file being written (as registered by file_created) is complete and
// now waits in slot (0 to WAITING_FILES - 1); it is no longer the file being
// written. A null name: nothing of ours to remove.
void file_waiting(int slot, int directory_fd, const char *name);

// The file in slot has been renamed into place (or is gone): not removed.
void file_done_waiting(int slot);

// A fatal error is about to be reported: the file being written is removed
// now, before anything else is done on the way out.
void remove_file_in_progress();

// The strip program runs as child, the leader of a process group of its
// own, on the file being written. An interrupting signal, or an exit, first
// ends the whole group and reaps it, so that nothing of it can put a file
// back under the name just removed. The run must be the subreaper of the
// group's members for that wait to find them all.
void child_working_on_file(pid_t child);

// The registered strip program has exited; its status was taken without
// reaping it, so that its group cannot be confused with another. What is
// left of the group is ended and all of it reaped: nothing of it still writes
// into the file about to be installed. Then nothing is registered.
void end_strip_group();

// The file registered by file_created is no longer to be removed: it is
// gone, or what its name holds now is not ours.
void forget_file();

// The finished file is about to take the target's place (the old target's
// lock flags lifted, a backup made, the rename): an interrupting signal waits
// until finish_file, so that it never strikes between those steps and leaves
// the target unlocked or missing. A fatal error meanwhile still removes the
// registered file, until forget_file once it has the target's name.
void hold_interruptions();

// The file is complete: nothing is removed any more, and a signal that
// waited (SIGPIPE, or one held by hold_interruptions) ends the run now.
void finish_file();
