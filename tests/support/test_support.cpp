/*
 * Runs programs and function bodies in child processes for the tests and gathers their output,
 * alongside file, folder and time helpers. start forks and sets up the child (gate, working
 * directory, umask, streams, signals) before exec; run puts pipes on its three streams and hands
 * the read ends to collect_output, which drains them until the child has ended or a deadline
 * passes. run_function does the same for a body forked without exec. install puts the installer in
 * front of the arguments, and behind a wrapper such as setpriv runs a copy of it kept in folders
 * of mode 0755.
 */
#include "test_support.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <map>
#include <poll.h>
#include <pwd.h>
#include <random>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

namespace ts {

namespace {

// Our environment minus every name in env_unset and every name env_set gives again, with env_set's
// entries appended last; e.g. env_set {"PATH=/x"} drops the inherited PATH and adds PATH=/x at the
// end.
std::vector<std::string> child_environment(const ChildOptions &options) {
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e) {
        std::string entry = *e;
        // An entry without '=' takes its whole text as its name.
        std::string name = entry.substr(0, entry.find('='));
        bool drop =
            std::find(options.env_unset.begin(), options.env_unset.end(), name) != options.env_unset.end();
        for (const auto &set : options.env_set)
            if (set.substr(0, set.find('=')) == name) drop = true;
        if (!drop) env.push_back(entry);
    }
    env.insert(env.end(), options.env_set.begin(), options.env_set.end());
    return env;
}

// One read of up to 64 KiB into sink. End of file or a real error closes fd and sets it to -1,
// which the callers take as that stream being done; EINTR and EAGAIN leave it open for another
// try.
void append_available(int &fd, std::string &sink) {
    char buffer[65536];
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
        sink.append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        close(fd);
        fd = -1;
    }
}

// The whole file appended to contents; false, with errno set, when it cannot
// be opened or read.
bool read_whole_file(const std::string &path, std::string &contents) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buffer[65536];
    ssize_t n;
    // Reads until end of file; EINTR retries, any other error leaves the loop with n negative, so
    // the result is false.
    while ((n = read(fd, buffer, sizeof buffer)) != 0) {
        if (n > 0)
            contents.append(buffer, static_cast<size_t>(n));
        else if (errno != EINTR)
            break;
    }
    // close may change errno, so the read's errno is put back for the caller's message.
    int error = errno;
    close(fd);
    errno = error;
    return n == 0;
}

// In the child: the file opened onto descriptor fd, or the child ends.
void open_onto(const std::string &path, int flags, int fd) {
    // Exit status 125 tells the parent that a stream's file could not be opened.
    int opened = open(path.c_str(), flags, 0644);
    if (opened < 0) _exit(125);
    // When open already returned fd, that descriptor was free and nothing needs moving.
    if (opened != fd) {
        dup2(opened, fd);
        close(opened);
    }
}

// Returns once the read end sees end of file, that is once every other holder of the write end has
// closed it; the child closes its own copy first, else that would never happen. Bytes written
// meanwhile are skipped.
void wait_at_gate(const int *gate) {
    close(gate[1]);
    char c;
    while (read(gate[0], &c, 1) > 0) {
    }
    close(gate[0]);
}

// With closed_streams the child runs with descriptors 0, 1 and 2 closed. Otherwise each stream
// comes from its descriptor in stream_fds when one is given (>= 0), else from the file in in, out
// or err: stdin read-only, stdout and stderr created or truncated.
void set_streams(const StartOptions &options) {
    if (options.closed_streams) {
        for (int fd = 0; fd < 3; ++fd) close(fd);
        return;
    }
    const std::string *paths[3] = {&options.in, &options.out, &options.err};
    const int flags[3] = {O_RDONLY, O_WRONLY | O_CREAT | O_TRUNC, O_WRONLY | O_CREAT | O_TRUNC};
    for (int fd = 0; fd < 3; ++fd) {
        if (options.stream_fds[fd] >= 0)
            dup2(options.stream_fds[fd], fd);
        else
            open_onto(*paths[fd], flags[fd], fd);
    }
}

// Exit status 124 marks a failed write to oom_score_adj.
void set_oom_score(const std::string &text) {
    int fd = open("/proc/self/oom_score_adj", O_WRONLY);
    if (fd < 0 || write(fd, text.data(), text.size()) < 0) _exit(124);
    close(fd);
}

// Copy what the pipes hold into the result until both are closed and the child
// has ended (or, without wait_for_eof, until it has ended); returns the
// child's wait status. At the deadline the child is killed and the test fails.
int collect_output(pid_t pid, int out_fd, int err_fd, const std::string &name, const RunOptions &options,
                   RunResult &result) {
    int fds[2] = {out_fd, err_fd};
    std::string *sinks[2] = {&result.out, &result.err};
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(options.timeout_ms);
    bool exited = false;
    int wstatus = 0;
    while (true) {
        if (!exited) {
            // WNOHANG keeps the loop draining the pipes while the child runs, so a child that
            // fills a pipe is not left blocked.
            pid_t r = waitpid(pid, &wstatus, WNOHANG);
            if (r == pid) exited = true;
        }
        if (exited && !options.wait_for_eof) {
            // Take what is already there, without waiting for writers that outlive the child.
            for (int i = 0; i < 2; ++i) {
                if (fds[i] < 0) continue;
                // Non-blocking, so that reading a pipe whose write end another process still holds
                // returns EAGAIN instead of waiting.
                fcntl(fds[i], F_SETFL, O_NONBLOCK);
                while (fds[i] >= 0) {
                    size_t before = sinks[i]->size();
                    append_available(fds[i], *sinks[i]);
                    // A read that added nothing means the pipe is empty for now; it is closed
                    // rather than waited on.
                    if (fds[i] >= 0 && sinks[i]->size() == before) {
                        close(fds[i]);
                        fds[i] = -1;
                    }
                }
            }
        }
        // Both pipes done is not enough: the child's status is still needed, so the loop goes on
        // until waitpid has seen it.
        if (fds[0] < 0 && fds[1] < 0) {
            if (exited) break;
        }
        // On timeout a running child is killed with SIGKILL and reaped, so the status returned is
        // that of the kill.
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "timed out running " << name;
            if (!exited) {
                kill(pid, SIGKILL);
                waitpid(pid, &wstatus, 0);
                exited = true;
            }
            for (int &fd : fds)
                if (fd >= 0) close(fd), fd = -1;
            break;
        }
        struct pollfd p[2];
        int n = 0;
        for (int fd : fds)
            if (fd >= 0) p[n++] = {fd, POLLIN, 0};
        // Both pipes closed while the child still runs: a 1 ms sleep between waitpid checks
        // instead of polling nothing.
        if (n == 0) {
            sleep_ms(1);
            continue;
        }
        // The 5 ms limit brings the loop back to waitpid and the deadline even when no output
        // comes.
        poll(p, static_cast<nfds_t>(n), 5);
        for (int i = 0; i < 2; ++i) {
            if (fds[i] < 0) continue;
            // POLLHUP and POLLERR also lead to a read, which then returns 0 or an error and so
            // closes the descriptor.
            for (int k = 0; k < n; ++k)
                if (p[k].fd == fds[i] && (p[k].revents & (POLLIN | POLLHUP | POLLERR)))
                    append_available(fds[i], *sinks[i]);
        }
    }
    return wstatus;
}

// Whether the child pid has ended (or is not ours to wait for) within
// timeout_ms, without reaping it. Watched on a pidfd, so that the caller goes
// on the moment the child has ended; polled where there are no pidfds.
bool ends_within(pid_t pid, int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // pidfd_open through syscall; when it fails, the waitid polling below is used instead.
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0) {
        struct pollfd watch = {pidfd, POLLIN, 0};
        int ready;
        do {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            // poll gets the time left to the deadline, never below 0, and is restarted after a
            // signal.
            ready = poll(&watch, 1, static_cast<int>(std::max<long long>(0, left.count())));
        } while (ready < 0 && errno == EINTR);
        close(pidfd);
        // ready > 0 means the pidfd became readable, that is the child ended; 0 is the timeout; a
        // poll error falls through to the polling.
        if (ready >= 0) return ready > 0;
    }
    return wait_until(
        [&] {
            // WNOWAIT leaves the child unreaped for wait_for's waitpid. A waitid error counts as
            // ended; otherwise si_pid equals pid only once the child has exited, as WNOHANG leaves
            // it 0 before.
            siginfo_t info{};
            return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
                   info.si_pid == pid;
        },
        timeout_ms);
}

// DONTSTRIP and STRIPBIN from our own environment are dropped for the
// installer, so that only what a test sets counts.
void drop_strip_settings(ChildOptions &options) {
    options.env_unset.push_back("DONTSTRIP");
    options.env_unset.push_back("STRIPBIN");
}

}  // namespace

pid_t start(const std::vector<std::string> &argv, const StartOptions &options) {
    // The char pointers below point into argv and env, which stay alive through the fork until
    // exec.
    std::vector<std::string> env = child_environment(options);
    std::vector<char *> cargv, cenv;
    for (const auto &a : argv) cargv.push_back(const_cast<char *>(a.c_str()));
    cargv.push_back(nullptr);
    for (const auto &e : env) cenv.push_back(const_cast<char *>(e.c_str()));
    cenv.push_back(nullptr);
    // Made before the fork: the child of a process with threads must not allocate.
    std::string oom_score = options.oom_score_adj ? std::to_string(*options.oom_score_adj) : "";

    pid_t pid = fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << strerror(errno);
        return -1;
    }
    if (pid == 0) {
        // The gate comes first, so the parent can hold the child back before any setting takes
        // effect.
        if (options.gate != nullptr) wait_at_gate(options.gate);
        // Exit statuses tell which step failed in the child: 126 chdir, 125 a stream's file, 124
        // oom_score_adj, 127 exec.
        if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
        if (options.umask >= 0) umask(static_cast<mode_t>(options.umask));
        if (options.oom_score_adj) set_oom_score(oom_score);
        set_streams(options);
        // A test that fed input has SIGPIPE ignored, which is not the child's business.
        signal(SIGPIPE, SIG_DFL);
        // before_exec runs last, after streams and signals are set, just before exec.
        if (options.before_exec) options.before_exec();
        // execvpe looks cargv[0] up in PATH when it has no slash, and gives the program exactly
        // cenv as its environment.
        execvpe(cargv[0], cargv.data(), cenv.data());
        _exit(127);
    }
    return pid;
}

// options is taken by value, so drop_strip_settings changes only this copy.
pid_t start_install(const std::vector<std::string> &args, StartOptions options) {
    std::vector<std::string> argv{install_bin};
    argv.insert(argv.end(), args.begin(), args.end());
    drop_strip_settings(options);
    return start(argv, options);
}

// A normal exit gives its code, a death by signal gives killed_by of the signal number, anything
// else -1.
int exit_status(int wait_status) {
    if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
    if (WIFSIGNALED(wait_status)) return killed_by(WTERMSIG(wait_status));
    return -1;
}

int wait_for(pid_t pid, int timeout_ms) {
    // A failed start is no child: waitpid would take any child of ours instead.
    if (pid <= 0) return -1;
    // A negative timeout waits without limit; otherwise a child still running at the deadline is
    // killed and reaped, and -1 returned.
    if (timeout_ms >= 0 && !ends_within(pid, timeout_ms)) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return -1;
    }
    int status = 0;
    pid_t waited;
    // waitpid is restarted after EINTR; any other failure gives -1.
    while ((waited = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    return waited == pid ? exit_status(status) : -1;
}

RunResult run(const std::vector<std::string> &argv, const RunOptions &options) {
    int in[2], out[2], errp[2];
    // All ends are close-on-exec; the child gets its ends through dup2 in set_streams, whose
    // copies do not carry that flag.
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(errp, O_CLOEXEC)) {
        ADD_FAILURE() << "pipe: " << strerror(errno);
        return {};
    }
    StartOptions start_options;
    // Copies the ChildOptions part of options into the start options; stream_fds then takes the
    // place of the in, out and err files.
    static_cast<ChildOptions &>(start_options) = options;
    start_options.stream_fds[0] = in[0];
    start_options.stream_fds[1] = out[1];
    start_options.stream_fds[2] = errp[1];
    pid_t pid = start(argv, start_options);
    // The parent closes the child's ends at once, so end of file on out and err comes only when
    // the child side has closed them.
    close(in[0]);
    close(out[1]);
    close(errp[1]);
    if (pid < 0) {
        for (int fd : {in[1], out[0], errp[0]}) close(fd);
        return {};
    }
    // SIGPIPE is ignored so that a child that exits before reading its input makes write fail with
    // EPIPE rather than end the test process.
    if (!options.input.empty()) {
        signal(SIGPIPE, SIG_IGN);
        ssize_t ignored = write(in[1], options.input.data(), options.input.size());
        (void)ignored;
    }
    // Closing the write end gives the child end of file on its input.
    close(in[1]);

    RunResult result;
    result.status = exit_status(collect_output(pid, out[0], errp[0], argv[0], options, result));
    return result;
}

pid_t start_function(const std::function<void()> &body, const FunctionOptions &options) {
    // What is buffered now would be written a second time by the child.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << strerror(errno);
        return -1;
    }
    if (pid == 0) {
        // default_signals are set first, then ignored_signals, so a signal in both lists ends up
        // ignored.
        for (int s : options.default_signals) signal(s, SIG_DFL);
        for (int s : options.ignored_signals) signal(s, SIG_IGN);
        body();
        // _exit neither flushes stdio nor runs atexit handlers or static destructors, so the
        // body's stdout is flushed here by hand.
        fflush(stdout);
        _exit(0);
    }
    return pid;
}

RunResult run_function(const std::function<void()> &body, const FunctionOptions &options) {
    int out[2] = {-1, -1}, errp[2] = {-1, -1};
    // With merged_output stderr shares the stdout pipe and no second pipe is made, so errp stays
    // {-1, -1}.
    if (pipe2(out, O_CLOEXEC) != 0 || (!options.merged_output && pipe2(errp, O_CLOEXEC) != 0)) {
        ADD_FAILURE() << "pipe: " << strerror(errno);
        for (int fd : {out[0], out[1]})
            if (fd >= 0) close(fd);
        return {};
    }
    const int err_end = options.merged_output ? out[1] : errp[1];
    pid_t pid = start_function(
        [&] {
            // Runs in the child before the body: stdout and stderr are put on the write ends.
            dup2(out[1], STDOUT_FILENO);
            dup2(err_end, STDERR_FILENO);
            // Only descriptors 1 and 2 hold the pipes, so that the body can close them.
            for (int fd : {out[0], out[1], errp[0], errp[1]})
                if (fd > STDERR_FILENO) close(fd);
            body();
        },
        options);
    // The parent closes its copies of the write ends so that the read ends see end of file once
    // the child is done.
    for (int fd : {out[1], errp[1]})
        if (fd >= 0) close(fd);
    if (pid < 0) {
        for (int fd : {out[0], errp[0]})
            if (fd >= 0) close(fd);
        return {};
    }
    // Only timeout_ms is taken from options; every other collecting setting is RunOptions'
    // default.
    RunOptions collecting;
    collecting.timeout_ms = options.timeout_ms;
    RunResult result;
    // With merged_output errp[0] is -1, which collect_output treats as a stream already closed.
    result.status =
        exit_status(collect_output(pid, out[0], errp[0], "a function in a child", collecting, result));
    return result;
}

// With a wrapper (such as setpriv's arguments) the installer runs from reachable_copy's copy in
// folders of mode 0755; without one, from install_bin itself.
RunResult install(const std::vector<std::string> &args, RunOptions options,
                  const std::vector<std::string> &wrapper) {
    std::vector<std::string> argv = wrapper;
    argv.push_back(wrapper.empty() ? install_bin : reachable_copy(install_bin));
    argv.insert(argv.end(), args.begin(), args.end());
    drop_strip_settings(options);
    return run(argv, options);
}

namespace {

// The folder of reachable_copy's copies, one subfolder for each, so that two
// programs of the same name do not meet. Only the process that made it
// removes it: a child forked since that ends through exit() leaves it alone.
struct ReachableFolder {
    // mkdtemp makes the folder with mode 0700; it is opened to 0755 so that other users can enter
    // it.
    ReachableFolder() {
        if (!path.empty() && chmod(path.c_str(), 0755) != 0)
            ADD_FAILURE() << "chmod " << path << ": " << strerror(errno);
    }
    ~ReachableFolder() {
        // The pid check keeps a forked child that runs static destructors through exit() from
        // removing the copies.
        if (getpid() == maker) sh("rm -rf '" + path + "'");
    }
    std::string path = new_folder();
    pid_t maker = getpid();
    std::map<std::string, std::string> copies;  // original path -> copy

    // Made under $TMPDIR when it is set and not empty, else /tmp; "" when mkdtemp fails, and the
    // constructor then leaves it alone.
    static std::string new_folder() {
        const char *base = getenv("TMPDIR");
        std::string templ = std::string(base && *base ? base : "/tmp") + "/sysutils-reachable-XXXXXX";
        std::vector<char> buffer(templ.begin(), templ.end());
        buffer.push_back('\0');
        if (!mkdtemp(buffer.data())) {
            ADD_FAILURE() << "mkdtemp: " << strerror(errno);
            return "";
        }
        return buffer.data();
    }
};

}  // namespace

// Each path is copied once and later calls return that same copy. Subfolders are numbered by the
// count of earlier copies: the first program lands in <folder>/0/<name>, the next in
// <folder>/1/<name>.
const std::string &reachable_copy(const std::string &path) {
    static ReachableFolder folder;
    auto found = folder.copies.find(path);
    if (found != folder.copies.end()) return found->second;
    std::string subfolder = folder.path + "/" + std::to_string(folder.copies.size());
    // mkdir's mode passes through the umask, so chmod sets 0755 again.
    if (mkdir(subfolder.c_str(), 0755) != 0 || chmod(subfolder.c_str(), 0755) != 0)
        ADD_FAILURE() << "mkdir " << subfolder << ": " << strerror(errno);
    // path must contain a '/': the copy keeps the name after the last one.
    std::string copy = subfolder + path.substr(path.rfind('/'));
    write_file(copy, read_file(path), 0755);
    // The reference points into the map, whose elements stay in place as others are added.
    return folder.copies.emplace(path, copy).first->second;
}

// When not root, user stays ourselves with no wrapper; as root it becomes nobody, run through
// setpriv. A non-empty result is the reason to skip.
std::string find_ordinary_user(OrdinaryUser &user) {
    user = {getuid(), getgid(), {}};
    if (!is_root()) return "";
    if (!have_program("setpriv")) return "setpriv (util-linux) is not installed";
    struct passwd *nobody = getpwnam("nobody");
    if (nobody == nullptr) return "no account named nobody";
    user.uid = nobody->pw_uid;
    user.gid = nobody->pw_gid;
    // setpriv sets real and effective uid and gid and clears the supplementary groups before it
    // runs the rest of the command.
    user.wrapper = {"setpriv", "--reuid=" + std::to_string(user.uid), "--regid=" + std::to_string(user.gid),
                    "--clear-groups"};
    return "";
}

std::vector<std::string> temporaries(const std::string &dir) {
    std::vector<std::string> found;
    for (const auto &name : list_dir(dir))
        if (name.rfind("INS@", 0) == 0) found.push_back(name);
    return found;
}

// std::system returns a wait status, which exit_status turns into an exit code; -1 when no shell
// could be started.
int sh(const std::string &command) {
    int status = std::system(command.c_str());
    return status == -1 ? -1 : exit_status(status);
}

// command -v succeeds for any program, builtin or function the shell can find.
bool have_program(const std::string &name) { return sh("command -v '" + name + "' >/dev/null 2>&1") == 0; }

// path_ stays empty when mkdtemp fails, so the destructor then removes nothing.
TempDir::TempDir() {
    const char *base = getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/sysutils-test-XXXXXX";
    std::vector<char> buffer(templ.begin(), templ.end());
    buffer.push_back('\0');
    if (!mkdtemp(buffer.data())) {
        ADD_FAILURE() << "mkdtemp: " << strerror(errno);
        return;
    }
    path_ = buffer.data();
}

TempDir::~TempDir() {
    if (path_.empty()) return;
    // Flags set by a test would keep the folder from being removed.
    sh("chattr -R -i -a '" + path_ + "' >/dev/null 2>&1; rm -rf '" + path_ + "'");
}

bool is_root() { return geteuid() == 0; }

// lstat, so a dangling symbolic link counts as existing.
bool exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// A failure is reported as a test failure and gives what was read so far.
std::string read_file(const std::string &path) {
    std::string contents;
    if (!read_whole_file(path, contents)) ADD_FAILURE() << "read " << path << ": " << strerror(errno);
    return contents;
}

// Any failure, even after a partial read, gives "" and no test failure.
std::string read_file_or_empty(const std::string &path) {
    std::string contents;
    return read_whole_file(path, contents) ? contents : std::string();
}

void write_file(const std::string &path, const std::string &contents, mode_t mode) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    // ASSERT_* in a void function returns from it at the first failure, leaving the file as far as
    // it got.
    ASSERT_GE(fd, 0) << "open " << path << ": " << strerror(errno);
    size_t done = 0;
    while (done < contents.size()) {
        ssize_t n = write(fd, contents.data() + done, contents.size() - done);
        ASSERT_GT(n, 0) << "write " << path << ": " << strerror(errno);
        done += static_cast<size_t>(n);
    }
    // open's mode applies only to a new file and through the umask; fchmod sets the mode exactly,
    // also on a file that already existed.
    fchmod(fd, mode);
    close(fd);
}

// The same size and seed always give the same bytes, since mt19937's sequence is fixed by the
// standard.
std::string random_bytes(size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (auto &c : bytes) c = static_cast<char>(generator() & 0xff);
    return bytes;
}

struct stat stat_of(const std::string &path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) ADD_FAILURE() << "stat " << path << ": " << strerror(errno);
    return st;
}

// Only lines ending in '\n' count: text after the last newline is dropped, so "a\nb" gives {"a"}.
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    return lines;
}

// Sorted, without . and ..; a folder that cannot be opened gives an empty list.
std::vector<std::string> list_dir(const std::string &path) {
    std::vector<std::string> names;
    DIR *dir = opendir(path.c_str());
    if (!dir) return names;
    while (struct dirent *entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

void set_times(const std::string &path, time_t atime, long atime_ns, time_t mtime, long mtime_ns) {
    // Times in seconds and nanoseconds; flags 0 follow a symbolic link to its target.
    struct timespec times[2] = {{atime, atime_ns}, {mtime, mtime_ns}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path << ": " << strerror(errno);
}

void make_old(const std::string &path) { set_times(path, OLD_TIME, 0, OLD_TIME, 0); }

// Compares only the whole seconds of the modification time with OLD_TIME.
bool still_old(const std::string &path) { return stat_of(path).st_mtime == OLD_TIME; }

void sleep_ms(int ms) {
    // E.g. 1500 ms becomes 1 s and 500000000 ns; nanosleep writes the time still left into t, so a
    // signal only resumes the sleep.
    struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

}  // namespace ts
