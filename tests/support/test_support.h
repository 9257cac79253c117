// Shared helpers for the test programs: fresh temporary folders, running the
// built programs as a user would, small file utilities. Every helper shared
// between test files is in namespace ts, these and those of each test folder
// (daemon_helpers, fault_helpers, install_helpers); what one test file keeps
// to itself is in an anonymous namespace.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

namespace ts {

constexpr const char *install_bin = INSTALL_BIN;
constexpr const char *daemon_bin = DAEMON_BIN;

// How a child is set up before its exec.
struct ChildOptions {
    std::vector<std::string> env_set;    // "NAME=value", added or replaced
    std::vector<std::string> env_unset;  // names removed from the environment
    std::string cwd;                     // working directory, empty for ours
    int umask = -1;                      // umask for the child, -1 keeps ours
};

struct RunOptions : ChildOptions {
    std::string input;         // fed to standard input (then closed)
    bool wait_for_eof = true;  // false: stop reading once the child exits
    int timeout_ms = 30000;    // the child is killed after this
};

struct RunResult {
    int status = -1;  // as exit_status gives it
    std::string out;  // standard output
    std::string err;  // standard error
};

// A child started without waiting for it. Its standard streams are the files
// named here, opened by the child after its chdir (output and error created or
// truncated), unless a descriptor of ours is given for a stream or
// closed_streams closes all three.
struct StartOptions : ChildOptions {
    std::string in = "/dev/null";
    std::string out = "/dev/null";
    std::string err = "/dev/null";
    int stream_fds[3] = {-1, -1, -1};  // put on descriptors 0, 1 and 2 instead
    bool closed_streams = false;
    std::optional<int> oom_score_adj;  // written to /proc/self/oom_score_adj
    // A pipe: the child waits before everything else until every write end is
    // closed, so that many can be let go at once.
    const int *gate = nullptr;
    // Run in the child last, just before the exec; it may close or replace
    // any descriptor, or change a signal's disposition.
    std::function<void()> before_exec;
};

// The one process runner of the tests: fork, set the child up, exec argv[0]
// (an absolute path or a name searched along PATH). Returns the pid, or -1
// (the test has failed) when there is no child. A set-up step that fails ends
// the child with 124 (OOM score), 125 (a stream), 126 (chdir) or 127 (exec).
pid_t start(const std::vector<std::string> &argv, const StartOptions &options = {});

// Our installer started with args, DONTSTRIP and STRIPBIN dropped as by install().
pid_t start_install(const std::vector<std::string> &args, StartOptions options = {});

// A wait status as the tests compare it: the exit status (0 to 255), or
// killed_by(N) when signal N ended the process. An exit with status 128 + N
// is not the same ending: a shell or make tells the two apart, and so must
// the tests.
int exit_status(int wait_status);
constexpr int killed_by(int signal_number) { return 256 + signal_number; }

// Wait for a child: its exit_status, or -1 when it cannot be waited for (pid
// not above 0 included, as from a start that failed). Given
// a timeout, a child still running after timeout_ms is killed, reaped and -1
// returned.
int wait_for(pid_t pid, int timeout_ms = -1);

// Run argv[0] (an absolute path or a name searched along PATH) through
// start(): options.input on its standard input, its output and error collected.
RunResult run(const std::vector<std::string> &argv, const RunOptions &options = {});

// How start_function and run_function set up their child before the body.
struct FunctionOptions {
    std::vector<int> default_signals;  // dispositions reset to the default first,
    std::vector<int> ignored_signals;  // then these ignored, as a caller such as nohup would
    bool merged_output = false;        // run_function: standard error on standard output's pipe, all in out
    int timeout_ms = 30000;            // run_function: the child is killed after this
};

// The one way the tests run a function of their own in a child: fork, set
// the signals up, run body, and end with status 0 (standard output flushed
// first) when body returns instead of ending the child itself. The child
// keeps our standard streams. Returns the pid, or -1 (the test has failed).
pid_t start_function(const std::function<void()> &body, const FunctionOptions &options = {});

// body run through start_function with its standard output and error each on
// a pipe of its own (or both on one), collected until the child has ended
// and closed them; the status as exit_status gives it.
RunResult run_function(const std::function<void()> &body, const FunctionOptions &options = {});

// Run our installer with args, through `wrapper` (a program such as setpriv
// that then runs it) when one is given, and then as its reachable_copy. DONTSTRIP and STRIPBIN from our own
// environment are dropped, so that only what a test sets counts.
RunResult install(const std::vector<std::string> &args, RunOptions options = {},
                  const std::vector<std::string> &wrapper = {});

// An ordinary user to run programs as: as root, the account nobody through
// setpriv; otherwise ourselves.
struct OrdinaryUser {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<std::string> wrapper;  // put before a program to run it as that user; empty for ourselves
};
// Why there is no such user here, or "" when user has been set.
std::string find_ordinary_user(OrdinaryUser &user);

// A copy of the file at path (a built program the tests run as another
// account), with the same name and mode 0755, in a folder every account can
// enter: the build folder may lie in one that only its owner can enter, such
// as a clone in root's home. Made once per path by the first call, removed
// when the test program ends.
const std::string &reachable_copy(const std::string &path);

// Names in dir of the installer's temporary files ("INS@" and four characters).
std::vector<std::string> temporaries(const std::string &dir);

// Run a shell command line with /bin/sh -c; returns its exit status.
int sh(const std::string &command);

// Whether a program can be found along PATH.
bool have_program(const std::string &name);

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
// The complete lines of text, each without its newline; an unfinished last
// line (one being written) is left out.
std::vector<std::string> lines_of(const std::string &text);
// Set a file's access and modification times; fails the test when that fails.
void set_times(const std::string &path, time_t atime, long atime_ns, time_t mtime, long mtime_ns);

// Give a file an old modification time, to tell later whether it was written
// again (inode numbers are reused too readily to show that).
constexpr time_t OLD_TIME = 1000000000;
void make_old(const std::string &path);
bool still_old(const std::string &path);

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
