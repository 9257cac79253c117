// Taking on an account's identity and login environment. Linux has no login
// classes: the whole set is what a Linux login applies, the identity, the
// account's variables, and PATH and the file creation mask from login.defs.
#include "login_settings.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char *LOGIN_DEFS_PATH = "/etc/login.defs";
constexpr const char *DEFAULT_PATH = "/usr/local/bin:/usr/bin:/bin";
constexpr const char *DEFAULT_SUPATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
constexpr mode_t DEFAULT_UMASK = 022;
// Longer lines are not ones we can read, and are skipped.
constexpr size_t LINE_MAX_LENGTH = 4096;

// What login.defs says for the account, with the defaults where it is silent.
// Plain buffers: the supervisor is built from the same layer and stays small.
struct LoginDefaults {
    const char *path_key;  // ENV_PATH or ENV_SUPATH
    char path[LINE_MAX_LENGTH];
    mode_t mask;
};

const char *or_empty(const char *text) { return text != nullptr ? text : ""; }

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The octal value of text, or false when it is not one a mask can have.
bool parse_mask(const char *text, mode_t *mask) {
    size_t length = strlen(text);
    if (length == 0 || length > 4 || strspn(text, "01234567") != length) return false;
    *mask = static_cast<mode_t>(strtoul(text, nullptr, 8));
    return true;
}

// One "KEY value" line, cut at "#"; the line is changed in place.
void take_line(char *line, LoginDefaults *found) {
    line[strcspn(line, "#")] = '\0';
    char *key = line;
    while (is_blank(*key)) key++;
    char *value = key;
    while (*value != '\0' && !is_blank(*value)) value++;
    if (*value == '\0') return;  // no value
    *value++ = '\0';
    while (is_blank(*value)) value++;
    char *end = value + strlen(value);
    while (end > value && is_blank(end[-1])) *--end = '\0';
    if (*value == '\0') return;
    if (strcmp(key, found->path_key) == 0) {
        if (strncmp(value, "PATH=", 5) == 0) value += 5;
        if (*value != '\0') memcpy(found->path, value, strlen(value) + 1);
    } else if (strcmp(key, "UMASK") == 0) {
        parse_mask(value, &found->mask);
    }
}

// Reads login.defs line by line; the last readable occurrence of a key
// wins. A file that cannot be read leaves every default in place.
void read_login_defs(LoginDefaults *found) {
    int fd = open(LOGIN_DEFS_PATH, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd == -1) return;
    char chunk[4096], line[LINE_MAX_LENGTH];
    size_t length = 0;
    bool too_long = false;
    for (;;) {
        ssize_t got = read(fd, chunk, sizeof chunk);
        if (got == -1 && errno == EINTR) continue;
        if (got <= 0) break;
        for (ssize_t i = 0; i < got; i++) {
            if (chunk[i] != '\n') {
                if (length + 1 < sizeof line)
                    line[length++] = chunk[i];
                else
                    too_long = true;
                continue;
            }
            line[length] = '\0';
            if (!too_long) take_line(line, found);
            length = 0;
            too_long = false;
        }
    }
    line[length] = '\0';
    if (!too_long) take_line(line, found);
    close(fd);
}

}  // namespace

int setusercontext(void *, const struct passwd *account, uid_t uid, unsigned flags) {
    // Only the whole set exists here; a partial request would silently do too much.
    if (account == nullptr || flags != LOGIN_SETALL) {
        errno = EINVAL;
        return -1;
    }
    // Read with our own privileges: the account need not be able to read it.
    LoginDefaults defaults;
    defaults.path_key = uid == 0 ? "ENV_SUPATH" : "ENV_PATH";
    strcpy(defaults.path, uid == 0 ? DEFAULT_SUPATH : DEFAULT_PATH);
    defaults.mask = DEFAULT_UMASK;
    read_login_defs(&defaults);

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
    if (setenv("PATH", defaults.path, 1) == -1) return -1;
    umask(defaults.mask);
    return 0;
}
