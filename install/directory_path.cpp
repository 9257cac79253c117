// Directory mode (-d): creating a directory path and its missing parents, then
// giving the last component its owner, group and mode; and the same walk for
// the directories a target lies in (-D).
#include "directory_path.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <sysexits.h>
#include <unistd.h>

#include "install_options.h"
#include "messages.h"
#include "printable_name.h"
#include "standard_output.h"

namespace {

// Make sure one prefix of the path is a directory, creating it when missing.
void ensure_directory(const char *prefix) {
    struct stat status;
    if (stat(prefix, &status) == 0) {
        if (!S_ISDIR(status.st_mode))
            errx(EX_OSERR, "%s exists but is not a directory", printable_name(prefix));
        return;
    }
    if (errno != ENOENT) err(EX_OSERR, "mkdir %s", printable_name(prefix));
    if (mkdir(prefix, 0755) == 0) {
        if (install_options.verbose_output) print_output("install: mkdir %s\n", printable_name(prefix));
        return;
    }
    // Parallel builds create the same paths: another process may have made
    // this one since we looked, so EEXIST counts as success when the path is
    // now a directory.
    int mkdir_error = errno;
    if (mkdir_error == EEXIST && stat(prefix, &status) == 0) {
        if (S_ISDIR(status.st_mode)) return;
        errx(EX_OSERR, "%s exists but is not a directory", printable_name(prefix));
    }
    errc(EX_OSERR, mkdir_error, "mkdir %s", printable_name(prefix));
}

}  // namespace

void make_missing_directories(char *path) {
    for (char *p = path;; ++p) {
        if (*p != '\0' && (*p != '/' || p == path)) continue;
        char cut = *p;
        *p = '\0';
        ensure_directory(path);
        *p = cut;
        if (cut == '\0') break;
    }
}

void make_leading_directories(char *target) {
    char *slash = strrchr(target, '/');
    // A bare name lies in the working directory, "/name" in "/": nothing to make.
    if (slash == nullptr || slash == target) return;
    *slash = '\0';
    make_missing_directories(target);
    *slash = '/';
}

void make_directory_path(char *path) {
    make_missing_directories(path);

    // Only the last component gets the owner and mode; parents made on the way
    // keep what mkdir gave them. Failing to set either is only a warning: the
    // directory itself is there.
    InstallOptions &options = install_options;
    if (options.group_gid != GROUP_UNCHANGED || options.owner_uid != OWNER_UNCHANGED) {
        if (chown(path, options.owner_uid, options.group_gid) != 0)
            warn("chown %u:%u %s", options.owner_uid, options.group_gid, printable_name(path));
    }
    if (chmod(path, options.target_mode) != 0) warn("chmod %o %s", options.target_mode, printable_name(path));
}
