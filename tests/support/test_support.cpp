#include "test_support.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <random>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

namespace ts {

namespace {

std::vector<std::string> child_environment(const RunOptions &options) {
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e) {
        std::string entry = *e;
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

}  // namespace

RunResult run(const std::vector<std::string> &argv, const RunOptions &options) {
    int in[2], out[2], errp[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(errp, O_CLOEXEC)) {
        ADD_FAILURE() << "pipe: " << strerror(errno);
        return {};
    }
    std::vector<std::string> env = child_environment(options);
    std::vector<char *> cargv, cenv;
    for (const auto &a : argv) cargv.push_back(const_cast<char *>(a.c_str()));
    cargv.push_back(nullptr);
    for (const auto &e : env) cenv.push_back(const_cast<char *>(e.c_str()));
    cenv.push_back(nullptr);

    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(errp[1], 2);
        if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
        if (options.umask >= 0) umask(static_cast<mode_t>(options.umask));
        signal(SIGPIPE, SIG_DFL);
        execvpe(cargv[0], cargv.data(), cenv.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(errp[1]);
    if (!options.input.empty()) {
        signal(SIGPIPE, SIG_IGN);
        ssize_t ignored = write(in[1], options.input.data(), options.input.size());
        (void)ignored;
    }
    close(in[1]);

    RunResult result;
    int fds[2] = {out[0], errp[0]};
    std::string *sinks[2] = {&result.out, &result.err};
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(options.timeout_ms);
    bool exited = false;
    int wstatus = 0;
    while (true) {
        if (!exited) {
            pid_t r = waitpid(pid, &wstatus, WNOHANG);
            if (r == pid) exited = true;
        }
        if (exited && !options.wait_for_eof) {
            // Take what is already there, without waiting for writers that outlive the child.
            for (int i = 0; i < 2; ++i) {
                if (fds[i] < 0) continue;
                fcntl(fds[i], F_SETFL, O_NONBLOCK);
                while (fds[i] >= 0) {
                    size_t before = sinks[i]->size();
                    append_available(fds[i], *sinks[i]);
                    if (fds[i] >= 0 && sinks[i]->size() == before) {
                        close(fds[i]);
                        fds[i] = -1;
                    }
                }
            }
        }
        if (fds[0] < 0 && fds[1] < 0) {
            if (exited) break;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "timed out running " << argv[0];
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
        if (n == 0) {
            sleep_ms(1);
            continue;
        }
        poll(p, static_cast<nfds_t>(n), 5);
        for (int i = 0; i < 2; ++i) {
            if (fds[i] < 0) continue;
            for (int k = 0; k < n; ++k)
                if (p[k].fd == fds[i] && (p[k].revents & (POLLIN | POLLHUP | POLLERR)))
                    append_available(fds[i], *sinks[i]);
        }
    }
    if (WIFEXITED(wstatus))
        result.status = WEXITSTATUS(wstatus);
    else if (WIFSIGNALED(wstatus))
        result.status = 128 + WTERMSIG(wstatus);
    return result;
}

RunResult install(const std::vector<std::string> &args, RunOptions options,
                  const std::vector<std::string> &wrapper) {
    std::vector<std::string> argv = wrapper;
    argv.push_back(install_bin);
    argv.insert(argv.end(), args.begin(), args.end());
    options.env_unset.push_back("DONTSTRIP");
    options.env_unset.push_back("STRIPBIN");
    return run(argv, options);
}

std::vector<std::string> temporaries(const std::string &dir) {
    std::vector<std::string> found;
    for (const auto &name : list_dir(dir))
        if (name.rfind("INS@", 0) == 0) found.push_back(name);
    return found;
}

int sh(const std::string &command) {
    int status = std::system(command.c_str());
    if (status == -1) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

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

bool exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

std::string read_file(const std::string &path) {
    std::string contents;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        ADD_FAILURE() << "open " << path << ": " << strerror(errno);
        return contents;
    }
    append_available(fd, contents);
    while (fd >= 0) append_available(fd, contents);
    return contents;
}

std::string read_file_or_empty(const std::string &path) {
    std::string contents;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return contents;
    char buffer[65536];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) contents.append(buffer, static_cast<size_t>(n));
    close(fd);
    return n < 0 ? std::string() : contents;
}

void write_file(const std::string &path, const std::string &contents, mode_t mode) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    ASSERT_GE(fd, 0) << "open " << path << ": " << strerror(errno);
    size_t done = 0;
    while (done < contents.size()) {
        ssize_t n = write(fd, contents.data() + done, contents.size() - done);
        ASSERT_GT(n, 0) << "write " << path << ": " << strerror(errno);
        done += static_cast<size_t>(n);
    }
    fchmod(fd, mode);
    close(fd);
}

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

void sleep_ms(int ms) {
    struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

}  // namespace ts
