// Helpers for the daemon tests: starting the launcher with its streams on
// files, looking at processes through /proc, and ending what a test started.
#pragma once

#include <functional>
#include <string>
#include <sys/resource.h>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "test_support.h"

namespace ts {

// The usage text, exactly as the launcher writes it.
extern const char *const daemon_usage;

// A launcher run: its arguments, directory, streams and starting OOM score.
// The streams are /dev/null unless set.
struct Launch : StartOptions {
    explicit Launch(std::vector<std::string> arguments) : args(std::move(arguments)) {}
    Launch &at(const std::string &directory) {
        cwd = directory;
        return *this;
    }
    Launch &input(const std::string &path) {
        in = path;
        return *this;
    }
    Launch &output(const std::string &path) {
        out = path;
        return *this;
    }
    Launch &errors(const std::string &path) {
        err = path;
        return *this;
    }
    // Standard input, output and error closed instead of opened.
    Launch &without_streams() {
        closed_streams = true;
        return *this;
    }
    Launch &oom_score(int score) {
        oom_score_adj = score;
        return *this;
    }

    std::vector<std::string> args;  // after the program name
};

// Run the launcher; its exit status (ts::killed_by(N) for signal N), or -1 when it did not end
// within timeout_ms (it is then killed).
int launch(const Launch &request, int timeout_ms = 5000);

// args with every "PIDFILE" replaced by pid_file: case tables name the pid
// file before the test's folder exists.
std::vector<std::string> with_pid_file(std::vector<std::string> args, const std::string &pid_file);

// The pid held by a pid file written as "N\n", else 0.
pid_t read_pid_file(const std::string &path);

// /proc views; all give 0 / "" once the process is gone.
pid_t parent_of(pid_t pid);
char state_of(pid_t pid);
bool running(pid_t pid);                                      // exists and is neither a zombie nor dead
std::string cmdline_of(pid_t pid);                            // trailing NUL padding removed
std::string status_field(pid_t pid, const std::string &key);  // "Uid" -> "0\t0\t0\t0"
std::string stat_field(pid_t pid, int field);                 // 1-based field of /proc/PID/stat
std::string env_of(pid_t pid, const std::string &name, bool *found);
std::string link_of(const std::string &path);  // readlink, "" on failure
std::vector<pid_t> children_of(pid_t parent);  // zombies included, sorted

// For StartOptions::before_exec, as root: drop the supplementary groups and
// become uid (with gid uid), for good; the account may then have at most
// max_processes processes when this one forks. A failed step ends the child
// with status 123.
std::function<void()> become_user(uid_t uid, rlim_t max_processes = RLIM_INFINITY);
// A uid that names no account and that no other test program uses, so that
// a process limit counts only this test's processes.
uid_t spare_uid();

// Wait until pid has run its exec of a program whose argv[0] is name.
bool wait_exec(pid_t pid, const std::string &name, int timeout_ms = 5000);
// Wait for pid to end. When it is our child (through the subreaper), reap it
// and return its exit_status; when it ends elsewhere, -2;
// still running at the deadline: -1.
int wait_gone(pid_t pid, int timeout_ms = 5000);

// Ends every process a test started: the tracked ones first (supervisors
// before commands), then whatever the subreaper made our child, reaping all.
// Pids are only signalled while they still name the process first seen.
class Processes {
public:
    Processes();
    ~Processes();
    Processes(const Processes &) = delete;
    Processes &operator=(const Processes &) = delete;
    void track(pid_t pid);
    void end_all();

private:
    std::vector<std::pair<pid_t, std::string>> tracked_;  // pid, start time
};

}  // namespace ts
