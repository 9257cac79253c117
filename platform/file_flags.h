// The per-file flag word, kept on Linux in the inode attributes.
#pragma once

#include <sys/stat.h>

constexpr unsigned long UF_NODUMP = 0x00000001;
constexpr unsigned long UF_IMMUTABLE = 0x00000002;
constexpr unsigned long UF_APPEND = 0x00000004;
constexpr unsigned long UF_OPAQUE = 0x00000008;
constexpr unsigned long UF_NOUNLINK = 0x00000010;
constexpr unsigned long SF_ARCHIVED = 0x00010000;
constexpr unsigned long SF_IMMUTABLE = 0x00020000;
constexpr unsigned long SF_APPEND = 0x00040000;
constexpr unsigned long SF_NOUNLINK = 0x00100000;

// Flags that forbid changing or replacing a file.
constexpr unsigned long LOCK_FLAGS = UF_IMMUTABLE | UF_APPEND | SF_IMMUTABLE | SF_APPEND;

// A stat record together with the file's flag word (0 where the file system
// keeps no attributes). Filled by one statx call.
struct FlaggedStat {
    struct stat st;
    unsigned long st_flags;
};

// stat(2) / fstat(2) plus flags; 0 or -1 with errno. stat_flags follows
// symbolic links, as stat does.
int stat_flags(const char *path, FlaggedStat *out);
int fstat_flags(int fd, FlaggedStat *out);
// lstat(2) plus flags: a symbolic link is described itself (its flags are 0).
int lstat_flags(const char *path, FlaggedStat *out);
// lstat_flags of name relative to the directory open at directory_fd.
int lstat_flags_at(int directory_fd, const char *name, FlaggedStat *out);

// Parse a comma- or blank-separated list of flag names. On failure returns
// non-zero with *text pointing at the offending word, cut at its separator
// (the text is modified in place). clear may be null.
int strtofflags(char **text, unsigned long *set, unsigned long *clear);

// Room enough for every name fflagstostr can write, with its terminator.
constexpr unsigned long FLAGS_TEXT_SIZE = 64;

// Render a flag word as the comma-separated names strtofflags accepts ("" for 0).
// Bits without a name are left out; so is a name that would not fit whole.
// Returns the buffer.
char *fflagstostr(unsigned long flags, char *buffer, unsigned long size);

// Replace the immutable, append-only and no-dump attributes with those of the
// word, keeping every other attribute. 0 or -1 with errno (EOPNOTSUPP when the
// file system has no attributes, or when the word has a bit Linux cannot keep:
// then after the bits it can keep have been set).
int chflags(const char *path, unsigned long flags);
int fchflags(int fd, unsigned long flags);
// chflags of name relative to the directory open at directory_fd. Like
// chflags it never follows a symbolic link at name.
int chflags_at(int directory_fd, const char *name, unsigned long flags);
// The same with their own outcome ignored and errno left as it was, for
// putting locks back on a failure path that reports the failure before it.
void chflags_at_keeping_errno(int directory_fd, const char *name, unsigned long flags);
void fchflags_keeping_errno(int fd, unsigned long flags);
