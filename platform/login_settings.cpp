// Taking on an account's identity and login environment. Linux has no login
// classes, so the whole set means: groups, user id, then the environment.
#include "login_settings.h"

#include <cerrno>
#include <cstdlib>
#include <grp.h>
#include <unistd.h>

namespace {

const char *or_empty(const char *text) { return text != nullptr ? text : ""; }

}  // namespace

int setusercontext(void *, const struct passwd *account, uid_t uid, unsigned flags) {
    // Only the whole set exists here; a partial request would silently do too much.
    if (account == nullptr || flags != LOGIN_SETALL) {
        errno = EINVAL;
        return -1;
    }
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
    return 0;
}
