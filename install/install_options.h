// Options of one install run: filled while the command line is read, then
// only read by the per-file install and the copy/compare layer.
#pragma once

#include <cstddef>
#include <sys/types.h>

// Call flags that travel with every install_file call.
constexpr unsigned TO_DIRECTORY = 0x1;    // the target operand is a directory
constexpr unsigned EXPLICIT_FLAGS = 0x2;  // -f was given: set exactly its flags

// Size of every path buffer the installer fills itself (joined target,
// temporary file, backup name).
constexpr size_t SAFE_PATH_MAX = 1024;

// An owner or group id of all ones leaves that id as it is.
constexpr uid_t OWNER_UNCHANGED = static_cast<uid_t>(-1);
constexpr gid_t GROUP_UNCHANGED = static_cast<gid_t>(-1);

struct InstallOptions {
    bool backup = false;                 // -b, -B: keep the replaced file
    const char *backup_suffix = ".old";  // -B suffix
    bool compare = false;                // -C, -p: leave an equal target alone
    bool make_directories = false;       // -d
    bool preserve_times = false;         // -p
    bool strip = false;                  // -s, cleared by DONTSTRIP
    bool mapping_disabled = false;       // -M
    bool use_temp_copy = false;          // -S, forced by -C with -s
    bool verbose_output = false;         // -v
    mode_t target_mode = 0755;           // -m
    gid_t group_gid = GROUP_UNCHANGED;   // -g
    uid_t owner_uid = OWNER_UNCHANGED;   // -o
};

extern InstallOptions install_options;
