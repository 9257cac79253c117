// Becoming the command, in the detached process or in a supervised child.
#include "run_command.h"

#include <pwd.h>
#include <unistd.h>

#include "exit_status.h"
#include "login_settings.h"
#include "messages.h"
#include "pidfile.h"

void run_command(PidFile *handle, const char *run_as_user, char **command) {
    // Written before any change of user: the file belongs to whoever launched us.
    // A failed write is no reason to keep the command from running, but the
    // file then names no process, which must not go unsaid.
    if (pidfile_write(handle) == -1) warn("pidfile_write");

    if (run_as_user != nullptr) {
        const struct passwd *account = getpwnam(run_as_user);
        if (account == nullptr) errx(EXIT_LAUNCH_FAILED, "unknown user: %s", run_as_user);
        if (setusercontext(nullptr, account, account->pw_uid, LOGIN_SETALL) != 0)
            errx(EXIT_LAUNCH_FAILED, "failed to set user environment");
    }

    execvp(command[0], command);
    err(EXIT_LAUNCH_FAILED, "%s", command[0]);
}
