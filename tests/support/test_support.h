// Shared helpers for the test programs: fresh temporary folders, running the
// built programs as a user would, small file utilities.
#pragma once

#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

namespace ts {

constexpr const char *install_bin = INSTALL_BIN;
constexpr const char *daemon_bin = DAEMON_BIN;

struct RunOptions {
    std::vector<std::string> env_set;    // "NAME=value", added or replaced
    std::vector<std::string> env_unset;  // names removed from the environment
    std::string input;                   // fed to standard input (then closed)
    std::string cwd;                     // working directory, empty for ours
    int umask = -1;                      // umask for the child, -1 keeps ours
    bool wait_for_eof = true;            // false: stop reading once the child exits
    int timeout_ms = 30000;              // the child is killed after this
};

struct RunResult {
    int status = -1;  // exit status, or 128 + signal number
    std::string out;  // standard output
    std::string err;  // standard error
};

// Run argv[0] (an absolute path or a name searched along PATH).
RunResult run(const std::vector<std::string> &argv, const RunOptions &options = {});

// Run our installer with args, through `wrapper` (a program such as setpriv
// that then runs it) when one is given. DONTSTRIP and STRIPBIN from our own
// environment are dropped, so that only what a test sets counts.
RunResult install(const std::vector<std::string> &args, RunOptions options = {},
                  const std::vector<std::string> &wrapper = {});

// Names in dir of the installer's temporary files ("INS@" and four characters).
std::vector<std::string> temporaries(const std::string &dir);

// Run a shell command line with /bin/sh -c; returns its exit status.
int sh(const std::string &command);

// A new folder under $TMPDIR (or /tmp), removed with everything in it,
// immutable and append-only files included, when the object goes away.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

bool is_root();
bool exists(const std::string &path);
std::string read_file(const std::string &path);
// The contents, or "" when the file cannot be opened or read (a /proc file of
// a process that is ending, a file not written yet); never fails the test.
std::string read_file_or_empty(const std::string &path);
void write_file(const std::string &path, const std::string &contents, mode_t mode = 0644);
std::string random_bytes(size_t size, unsigned seed);
struct stat stat_of(const std::string &path);                // fails the test when stat fails
std::vector<std::string> list_dir(const std::string &path);  // sorted, without . and ..

// Poll until predicate() holds or timeout_ms passes; returns the last result.
template <typename Predicate>
bool wait_until(Predicate predicate, int timeout_ms = 5000);
void sleep_ms(int ms);

}  // namespace ts

#include <chrono>
namespace ts {
template <typename Predicate>
bool wait_until(Predicate predicate, int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!predicate()) {
        if (std::chrono::steady_clock::now() >= deadline) return predicate();
        sleep_ms(5);
    }
    return true;
}
}  // namespace ts
