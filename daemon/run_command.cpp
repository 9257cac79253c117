// Becoming the command, in the detached process or in a supervised child.
#include "run_command.h"

#include <pwd.h>
#include <unistd.h>

#include "login_settings.h"
#include "messages.h"
#include "pidfile.h"

void run_command(pidfh *handle, const char *run_as_user, char **command) {
    // Written before any change of user: the file belongs to whoever launched us.
    // A failed write is no reason to keep the command from running.
    pidfile_write(handle);

    if (run_as_user != nullptr) {
        const struct passwd *account = getpwnam(run_as_user);
        if (account == nullptr) errx(1, "unknown user: %s", run_as_user);
        if (setusercontext(nullptr, account, account->pw_uid, LOGIN_SETALL) != 0)
            errx(1, "failed to set user environment");
    }

    execvp(command[0], command);
    err(1, "%s", command[0]);
}
