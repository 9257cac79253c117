// Switching a process to an account's identity and login environment.
#pragma once

#include <pwd.h>
#include <sys/types.h>

constexpr unsigned LOGIN_SETALL = 0x7ff;

// With LOGIN_SETALL: setgid, initgroups, setuid, then USER, LOGNAME, HOME and
// SHELL, PATH from /etc/login.defs (ENV_SUPATH for uid 0, else ENV_PATH) and
// the file creation mask from its UMASK, each with the usual default where
// the file or the key is missing. The rest of the environment, the resource
// limits and the working directory stay. The login class argument is unused
// on Linux. 0 on success, non-zero on any failure (including a uid change
// that could be undone).
int setusercontext(void *login_class, const struct passwd *account, uid_t uid, unsigned flags);
