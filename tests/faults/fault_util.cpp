/*
 * Helpers for the fault tests that start programs and inspect what they leave behind. The
 * installer can run under fiu-run, with libfiu control commands passed through, and fiu_unusable
 * reports whether that is possible. spawn starts a child without waiting, optionally holding it
 * behind a pipe until released, and wait_for collects its status. The remaining helpers build long
 * directory paths, age files' timestamps and filter or mask "INS@" temporaries.
 */
#include "fault_util.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

namespace faults {

ts::RunResult install_under_fiu(const std::vector<std::string> &fiu_commands,
                                const std::vector<std::string> &args, ts::RunOptions options) {
    // -f "": no control fifos, which would otherwise be left in /tmp.
    std::vector<std::string> wrapper{"fiu-run", "-x", "-f", ""};
    // Each control line becomes its own "-c" argument pair after the fixed fiu-run options.
    for (const auto &command : fiu_commands) {
        wrapper.push_back("-c");
        wrapper.push_back(command);
    }
    return ts::install(args, options, wrapper);
}

// Checks run in order and the first missing piece is reported; the empty string means usable.
std::string fiu_unusable() {
#ifdef SANITIZED_BUILD
    return "a sanitized program refuses a preloaded library ahead of its runtime";
#else
    if (!have_program("fiu-run")) return "fiu-run (fiu-utils) is not installed";
    if (!ts::exists("/usr/lib/fiu/fiu_posix_preload.so")) return "libfiu's POSIX preload library is missing";
    return "";
#endif
}

bool have_program(const std::string &name) {
    return ts::sh("command -v '" + name + "' >/dev/null 2>&1") == 0;
}

pid_t spawn(const std::vector<std::string> &argv, const std::string &out_file, const std::string &err_file,
            const int *gate) {
    std::vector<char *> cargv;
    for (const auto &a : argv) cargv.push_back(const_cast<char *>(a.c_str()));
    cargv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        // The child closes its own write end first, since read returns end-of-file only once every
        // write end is closed; otherwise it would wait forever.
        if (gate != nullptr) {
            close(gate[1]);
            char c;
            while (read(gate[0], &c, 1) > 0) {
            }
            close(gate[0]);
        }
        unsetenv("DONTSTRIP");
        unsetenv("STRIPBIN");
        int in = open("/dev/null", O_RDONLY);
        int out = open(out_file.empty() ? "/dev/null" : out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int errfd =
            open(err_file.empty() ? "/dev/null" : err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // 126 marks a failed redirection, 127 a failed exec, so a caller can tell these apart from
        // the program's own status.
        if (in < 0 || out < 0 || errfd < 0) _exit(126);
        dup2(in, 0);
        dup2(out, 1);
        dup2(errfd, 2);
        execvp(cargv[0], cargv.data());
        _exit(127);
    }
    if (pid < 0) ADD_FAILURE() << "fork: " << strerror(errno);
    return pid;
}

int wait_for(pid_t pid) {
    int status;
    // Waiting restarts on EINTR; any other error yields -1.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    // A SIGKILLed child gives 128 + 9 = 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::vector<std::string> unexpected_entries(const std::string &dir, const std::vector<std::string> &expected,
                                            bool temporaries_allowed) {
    std::vector<std::string> extra;
    for (const auto &name : ts::list_dir(dir)) {
        if (std::find(expected.begin(), expected.end(), name) != expected.end()) continue;
        // rfind at position 0 is a prefix test.
        if (temporaries_allowed && name.rfind("INS@", 0) == 0) continue;
        extra.push_back(name);
    }
    return extra;
}

std::string make_directory_of_length(const std::string &base, size_t length) {
    std::string path;
    size_t remaining = length;
    char letter = 'a';
    // The -2 keeps a last component of at least one byte: length 450 gives 200 + "/" + 200 + "/" +
    // 48. mkdir is not recursive, so each level is created in turn.
    while (remaining > 200) {
        size_t component = std::min<size_t>(200, remaining - 2);  // leave a last component
        path += std::string(component, letter++) + "/";
        remaining -= component + 1;
        EXPECT_EQ(mkdir((base + "/" + path).c_str(), 0755), 0) << strerror(errno);
    }
    path += std::string(remaining, letter);
    EXPECT_EQ(mkdir((base + "/" + path).c_str(), 0755), 0) << strerror(errno);
    EXPECT_EQ(path.size(), length);
    return path;
}

void make_old(const std::string &path) {
    struct timeval times[2] = {{OLD_TIME, 0}, {OLD_TIME, 0}};
    EXPECT_EQ(utimes(path.c_str(), times), 0) << path << ": " << strerror(errno);
}

bool still_old(const std::string &path) { return ts::stat_of(path).st_mtime == OLD_TIME; }

std::string mask_temporaries(std::string text) {
    // Searching resumes after the marker, and only exactly four letters or digits are replaced.
    // "INS@ab1Z" becomes "INS@XXXX", while "INS@ab" is left unchanged.
    for (size_t at = text.find("INS@"); at != std::string::npos; at = text.find("INS@", at + 4)) {
        size_t end = at + 4;
        while (end < text.size() && end < at + 8 && isalnum(static_cast<unsigned char>(text[end]))) ++end;
        if (end == at + 8) text.replace(at + 4, 4, "XXXX");
    }
    return text;
}

}  // namespace faults
