// Moving and comparing file contents: through a read-only mapping where the
// file system allows it, otherwise through fixed-size reads.
#pragma once

#include <cstddef>
#include <sys/stat.h>
#include <sys/types.h>

constexpr size_t COPY_BLOCK = 65536;       // one read in either loop
constexpr off_t MAP_COPY_LIMIT = 8388608;  // largest source copied by mapping
constexpr off_t COMPARE_LIMIT = 16777216;  // largest files compared by mapping
// Smallest source without holes copied by the kernel (copy_file_range) where
// no clone is possible. Below it the few reads and writes cost no more, and
// each is reported on its own.
constexpr off_t KERNEL_COPY_MIN = 16777216;

// Copy the whole source into the target from offset 0. Returns only on
// success; a read or write failure ends the run, whose exit removes the file
// being written (target_name names it in the report).
void copy_contents(int source_fd, const char *source_name, int target_fd, const char *target_name,
                   off_t size);

// copy_contents for the installer's own files: the target was just created
// (empty, at offset 0), the source is at offset 0, and source is the status
// taken of it. Nothing is asked twice: no seek, no second status, and what
// the run has learnt of the source's device (whether its file system may be
// mapped, whether the kernel refused clones from it into the run's target
// directory) is taken as known. True when the target was made a clone of
// the source: it then shares blocks the kernel wrote out before cloning, and
// no data of its own wait in memory.
bool copy_to_new_file(int source_fd, const char *source_name, int target_fd, const char *target_name,
                      const struct stat &source);

// 0 when both files hold the same bytes, non-zero otherwise. Never fails: a
// read problem counts as a difference.
int contents_differ(int fd_a, off_t size_a, int fd_b, off_t size_b);

// Whether a file may be read through a mapping: never with -M, and only on
// file systems known to handle it well.
bool mapping_allowed(int fd);

// The two copy routes. copy_by_mapping returns false, having written nothing,
// when the mapping cannot be made; a short or failed write ends the run.
bool copy_by_mapping(int source_fd, int target_fd, const char *target_name, off_t size);
void copy_by_reading(int source_fd, const char *source_name, int target_fd, const char *target_name);

// Copies that let the file system do the work.
// clone_whole_file makes the empty target a clone of the whole source and
// returns false when the kernel cannot here (different file systems, a file
// system without clones, any other refusal); nothing is then reported or
// removed, and the caller copies the usual way.
bool clone_whole_file(int source_fd, int target_fd);
// has_holes tells whether the source of this size has a hole before its end,
// as SEEK_HOLE sees it, asked only where may_have_holes allows (false when the
// file system cannot tell); it moves the source's offset.
bool has_holes(int source_fd, off_t size);
// Whether a file with this status may have holes worth asking SEEK_HOLE
// about: any file larger than one block of its file system, whatever its
// block count, and a file of one block with fewer blocks than bytes.
bool may_have_holes(const struct stat &status);
// copy_by_segments gives the empty target the source's size, then copies the
// source's data segments into it in reads of COPY_BLOCK bytes, leaving the
// holes between them unwritten; its read and write failures end the run as in
// copy_by_reading.
void copy_by_segments(int source_fd, const char *source_name, int target_fd, const char *target_name,
                      off_t size);
// copy_in_kernel moves up to size bytes from the source's offset to the
// target's with copy_file_range and returns how many it moved: it stops,
// without a report, at the source's end, at size, or at the first call that
// fails, for whatever reason. Both offsets are then where the copy stopped.
off_t copy_in_kernel(int source_fd, int target_fd, off_t size);

// The two compare routes. compare_by_mapping returns false when a mapping
// cannot be made, else stores 0 (equal) or the sign of the first difference.
// compare_by_reading leaves both files at offset 0.
bool compare_by_mapping(int fd_a, int fd_b, off_t size, int *result);
int compare_by_reading(int fd_a, int fd_b);
