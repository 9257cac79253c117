// Becoming the command, in the detached process or in a supervised child.
#include "run_command.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <linux/close_range.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "descriptors.h"
#include "exit_status.h"
#include "login_settings.h"
#include "messages.h"
#include "pidfile.h"

namespace {

// Another account gets nothing of ours but the output streams: every
// descriptor above them closes at the exec (those we still need until then,
// such as the pid file and the launcher's release, do so anyway), and a
// terminal on standard input gives way to /dev/null, so that the command
// cannot read what is typed there, a password prompt's answer included.
void hand_over_descriptors() {
    if (close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC) == -1) {
        // Kernels before 5.11: one descriptor at a time, up to the limit.
        struct rlimit limit;
        if (getrlimit(RLIMIT_NOFILE, &limit) == -1) err(EXIT_LAUNCH_FAILED, "getrlimit");
        for (rlim_t fd = STDERR_FILENO + 1; fd < limit.rlim_cur && fd <= INT_MAX; fd++) {
            int flags = fcntl(static_cast<int>(fd), F_GETFD);
            if (flags != -1 && fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC) == -1)
                err(EXIT_LAUNCH_FAILED, "fcntl");
        }
    }
    if (!isatty(STDIN_FILENO)) return;
    int null_fd = open_of_type(AT_FDCWD, "/dev/null", O_RDONLY | O_CLOEXEC, 0, S_IFCHR, EFTYPE);
    if (null_fd == -1 || dup2(null_fd, STDIN_FILENO) == -1) err(EXIT_LAUNCH_FAILED, "/dev/null");
    close(null_fd);
}

// The account named, or else, for a name of digits only that no account
// has, the account with that user id, as ids are given where names are.
const struct passwd *find_account(const char *name) {
    const struct passwd *account = getpwnam(name);
    if (account != nullptr) return account;
    if (*name == '\0') errx(EXIT_LAUNCH_FAILED, "unknown user: %s", name);
    unsigned long uid = 0;
    for (const char *digit = name; *digit != '\0'; digit++) {
        if (*digit < '0' || *digit > '9') errx(EXIT_LAUNCH_FAILED, "unknown user: %s", name);
        uid = uid * 10 + static_cast<unsigned long>(*digit - '0');
        // (uid_t)-1 means "no change" to the calls that take an id.
        if (uid >= static_cast<uid_t>(-1)) uid = static_cast<uid_t>(-1);
    }
    if (uid != static_cast<uid_t>(-1)) account = getpwuid(static_cast<uid_t>(uid));
    if (account == nullptr)
        errx(EXIT_LAUNCH_FAILED, "unknown user: %s: no account has that name or user id", name);
    return account;
}

}  // namespace

void run_command(PidFile *handle, const char *run_as_user, char **command) {
    // Written before any change of user: the file belongs to whoever launched us.
    // A failed write is no reason to keep the command from running, but the
    // file then names no process, which must not go unsaid.
    if (pidfile_write(handle) == -1) warn("pidfile_write");

    if (run_as_user != nullptr) {
        const struct passwd *account = find_account(run_as_user);
        hand_over_descriptors();
        if (setusercontext(nullptr, account, account->pw_uid, LOGIN_SETALL) != 0)
            errx(EXIT_LAUNCH_FAILED, "failed to set user environment");
    }

    execvp(command[0], command);
    err(EXIT_LAUNCH_FAILED, "%s", command[0]);
}
