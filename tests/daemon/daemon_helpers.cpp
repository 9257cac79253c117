#include "daemon_helpers.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "test_support.h"

namespace ts {

const char *const daemon_usage = "usage: daemon [-cf] [-p pidfile] [-u user] command arguments ...\n";

namespace {

std::string proc_path(pid_t pid, const char *name) { return "/proc/" + std::to_string(pid) + "/" + name; }

// The part of /proc/PID/stat after the command name, which may hold blanks.
std::vector<std::string> stat_fields(pid_t pid) {
    std::string text = read_file_or_empty(proc_path(pid, "stat"));
    std::vector<std::string> fields;
    size_t close = text.rfind(')');
    if (close == std::string::npos) return fields;
    size_t open = text.find('(');
    fields.push_back(text.substr(0, open == std::string::npos ? 0 : open - 1));
    fields.push_back(text.substr(open, close - open + 1));
    size_t at = close + 2;
    while (at < text.size()) {
        size_t end = text.find_first_of(" \n", at);
        if (end == std::string::npos) end = text.size();
        fields.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return fields;
}

}  // namespace

int launch(const Launch &request, int timeout_ms) {
    // Started from a folder every account can enter: many requests become another account first.
    std::vector<std::string> argv = {reachable_copy(daemon_bin)};
    argv.insert(argv.end(), request.args.begin(), request.args.end());
    pid_t pid = start(argv, request);
    return pid < 0 ? -1 : wait_for(pid, timeout_ms);
}

std::vector<std::string> with_pid_file(std::vector<std::string> args, const std::string &pid_file) {
    for (auto &a : args)
        if (a == "PIDFILE") a = pid_file;
    return args;
}

pid_t read_pid_file(const std::string &path) {
    std::string text = read_file_or_empty(path);
    if (text.size() < 2 || text.back() != '\n') return 0;
    text.pop_back();
    if (text.find_first_not_of("0123456789") != std::string::npos) return 0;
    return static_cast<pid_t>(std::stol(text));
}

pid_t parent_of(pid_t pid) {
    std::string ppid = status_field(pid, "PPid");
    return ppid.empty() ? 0 : static_cast<pid_t>(std::stol(ppid));
}

char state_of(pid_t pid) {
    std::string state = stat_field(pid, 3);
    return state.empty() ? 0 : state[0];
}

bool running(pid_t pid) {
    char state = state_of(pid);
    return state != 0 && state != 'Z' && state != 'X';
}

std::string cmdline_of(pid_t pid) {
    std::string text = read_file_or_empty(proc_path(pid, "cmdline"));
    while (!text.empty() && text.back() == '\0') text.pop_back();
    return text;
}

std::string status_field(pid_t pid, const std::string &key) {
    std::string text = read_file_or_empty(proc_path(pid, "status"));
    std::string start = key + ":";
    size_t at = text.compare(0, start.size(), start) == 0 ? 0 : text.find("\n" + start);
    if (at == std::string::npos) return "";
    if (at != 0) ++at;
    size_t value = text.find_first_not_of(" \t", at + start.size());
    size_t end = text.find('\n', at);
    if (value == std::string::npos || value >= end) return "";
    size_t last = text.find_last_not_of(" \t", end - 1);  // Groups ends in a blank
    return text.substr(value, last + 1 - value);
}

std::string stat_field(pid_t pid, int field) {
    std::vector<std::string> fields = stat_fields(pid);
    if (field < 1 || static_cast<size_t>(field) > fields.size()) return "";
    return fields[static_cast<size_t>(field - 1)];
}

std::string env_of(pid_t pid, const std::string &name, bool *found) {
    std::string text = read_file_or_empty(proc_path(pid, "environ"));
    std::string prefix = name + "=";
    *found = false;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\0', at);
        if (end == std::string::npos) end = text.size();
        if (text.compare(at, prefix.size(), prefix) == 0) {
            *found = true;
            return text.substr(at + prefix.size(), end - at - prefix.size());
        }
        at = end + 1;
    }
    return "";
}

std::string link_of(const std::string &path) {
    char buffer[PATH_MAX];
    ssize_t n = readlink(path.c_str(), buffer, sizeof buffer);
    return n < 0 ? "" : std::string(buffer, static_cast<size_t>(n));
}

std::vector<pid_t> children_of(pid_t parent) {
    std::vector<pid_t> children;
    DIR *dir = opendir("/proc");
    if (!dir) return children;
    while (struct dirent *entry = readdir(dir)) {
        const char *name = entry->d_name;
        if (!*name || strspn(name, "0123456789") != strlen(name)) continue;
        pid_t pid = static_cast<pid_t>(atol(name));
        std::string ppid = stat_field(pid, 4);
        if (!ppid.empty() && atol(ppid.c_str()) == parent) children.push_back(pid);
    }
    closedir(dir);
    std::sort(children.begin(), children.end());
    return children;
}

std::function<void()> become_user(uid_t uid, rlim_t max_processes) {
    return [uid, max_processes] {
        // Raising a limit may need a privilege that root lacks here; lowering never does.
        struct rlimit limit = {max_processes, max_processes};
        if (max_processes != RLIM_INFINITY && setrlimit(RLIMIT_NPROC, &limit) != 0) _exit(123);
        if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) _exit(123);
    };
}

uid_t spare_uid() { return static_cast<uid_t>(61000 + getpid() % 4000); }

bool wait_exec(pid_t pid, const std::string &name, int timeout_ms) {
    std::string prefix = name + std::string(1, '\0');
    return wait_until([&] { return cmdline_of(pid).rfind(prefix, 0) == 0 || cmdline_of(pid) == name; },
                      timeout_ms);
}

int wait_gone(pid_t pid, int timeout_ms) {
    int result = -1;
    wait_until(
        [&] {
            int status = 0;
            pid_t r = waitpid(pid, &status, WNOHANG);
            if (r == pid) {
                result = exit_status(status);
                return true;
            }
            // Not (or no longer) our child: it has ended once it is a zombie or gone.
            if (r < 0 && errno == ECHILD && !running(pid)) {
                result = -2;
                return true;
            }
            return false;
        },
        timeout_ms);
    return result;
}

Processes::Processes() {
    // Detached processes become our children instead of init's, so that the
    // tests can see their exit statuses and reap them.
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) ADD_FAILURE() << "PR_SET_CHILD_SUBREAPER: " << strerror(errno);
}

Processes::~Processes() { end_all(); }

void Processes::track(pid_t pid) {
    if (pid <= 0) return;
    for (const auto &t : tracked_)
        if (t.first == pid) return;
    tracked_.emplace_back(pid, stat_field(pid, 22));
}

void Processes::end_all() {
    auto same = [](const std::pair<pid_t, std::string> &t) {
        return !t.second.empty() && stat_field(t.first, 22) == t.second;
    };
    for (const auto &t : tracked_)
        if (same(t)) kill(t.first, SIGKILL);
    bool done = wait_until(
        [&] {
            std::vector<pid_t> ours = children_of(getpid());
            for (pid_t child : ours) kill(child, SIGKILL);
            while (waitpid(-1, nullptr, WNOHANG) > 0) {
            }
            bool left = !ours.empty();
            for (const auto &t : tracked_)
                if (same(t) && running(t.first)) left = true;
            return !left;
        },
        5000);
    if (!done) ADD_FAILURE() << "processes left behind by the test";
    tracked_.clear();
}

}  // namespace ts
