// Switching a process to an account's identity and login environment.
#pragma once

#include <pwd.h>
#include <sys/types.h>

constexpr unsigned LOGIN_SETALL = 0x7ff;

// With LOGIN_SETALL: setgid, initgroups, setuid, then USER, LOGNAME, HOME and
// SHELL. The login class argument is unused on Linux. 0 on success, non-zero
// on any failure (including a uid change that could be undone).
int setusercontext(void *login_class, const struct passwd *account, uid_t uid, unsigned flags);
