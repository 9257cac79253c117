// Taking on an account's identity and login environment. Linux has no login
// classes: the whole set is what a Linux login applies, the identity, the
// account's variables, and PATH and the file creation mask from login.defs.
#include "login_settings.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char *LOGIN_DEFS_PATH = "/etc/login.defs";
constexpr const char *DEFAULT_PATH = "/usr/local/bin:/usr/bin:/bin";
constexpr const char *DEFAULT_SUPATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
constexpr mode_t DEFAULT_UMASK = 022;

// What login.defs says for the account, with the defaults where it is silent.
struct LoginDefaults {
    std::string path;
    mode_t mask = DEFAULT_UMASK;
};

const char *or_empty(const char *text) { return text != nullptr ? text : ""; }

// The whole file, or "" when it cannot be read: every key then has its default.
std::string read_login_defs() {
    std::string text;
    int fd = open(LOGIN_DEFS_PATH, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd == -1) return text;
    char buffer[4096];
    for (;;) {
        ssize_t got = read(fd, buffer, sizeof buffer);
        if (got == -1 && errno == EINTR) continue;
        if (got <= 0) break;
        text.append(buffer, static_cast<size_t>(got));
    }
    close(fd);
    return text;
}

// The octal value of text, or false when it is not one a mask can have.
bool parse_mask(const std::string &text, mode_t *mask) {
    if (text.empty() || text.size() > 4 || text.find_first_not_of("01234567") != std::string::npos)
        return false;
    *mask = static_cast<mode_t>(strtoul(text.c_str(), nullptr, 8));
    return true;
}

// "KEY value" lines; "#" starts a comment and the last readable occurrence
// of a key wins. ENV_PATH and ENV_SUPATH may be written "PATH=dirs" or "dirs".
LoginDefaults login_defaults(uid_t uid) {
    LoginDefaults found{uid == 0 ? DEFAULT_SUPATH : DEFAULT_PATH, DEFAULT_UMASK};
    const char *path_key = uid == 0 ? "ENV_SUPATH" : "ENV_PATH";
    std::string text = read_login_defs();
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        line = line.substr(0, line.find('#'));
        const char *blanks = " \t\r";
        size_t key_start = line.find_first_not_of(blanks);
        if (key_start == std::string::npos) continue;
        size_t key_end = line.find_first_of(blanks, key_start);
        if (key_end == std::string::npos) continue;  // a key without a value
        size_t value_start = line.find_first_not_of(blanks, key_end);
        if (value_start == std::string::npos) continue;
        size_t value_end = line.find_last_not_of(blanks);
        std::string key = line.substr(key_start, key_end - key_start);
        std::string value = line.substr(value_start, value_end + 1 - value_start);
        if (key == path_key) {
            if (value.rfind("PATH=", 0) == 0) value.erase(0, 5);
            if (!value.empty()) found.path = value;
        } else if (key == "UMASK") {
            parse_mask(value, &found.mask);
        }
    }
    return found;
}

}  // namespace

int setusercontext(void *, const struct passwd *account, uid_t uid, unsigned flags) {
    // Only the whole set exists here; a partial request would silently do too much.
    if (account == nullptr || flags != LOGIN_SETALL) {
        errno = EINVAL;
        return -1;
    }
    // Read with our own privileges: the account need not be able to read it.
    LoginDefaults defaults = login_defaults(uid);

    // Groups first: once the user id has changed we may no longer set them.
    if (setgid(account->pw_gid) == -1) return -1;
    if (initgroups(account->pw_name, account->pw_gid) == -1) return -1;
    if (setuid(uid) == -1) return -1;
    // A switch that can be undone leaves the command with root's powers.
    if (uid != 0 && setuid(0) == 0) {
        errno = EPERM;
        return -1;
    }

    const char *shell = or_empty(account->pw_shell);
    if (*shell == '\0') shell = "/bin/sh";
    if (setenv("USER", or_empty(account->pw_name), 1) == -1) return -1;
    if (setenv("LOGNAME", or_empty(account->pw_name), 1) == -1) return -1;
    if (setenv("HOME", or_empty(account->pw_dir), 1) == -1) return -1;
    if (setenv("SHELL", shell, 1) == -1) return -1;
    if (setenv("PATH", defaults.path.c_str(), 1) == -1) return -1;
    umask(defaults.mask);
    return 0;
}
