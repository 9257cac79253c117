// The process title and the login settings, each in a child of its own: the
// title changes the process's argument area and environment pointers, the
// login settings its identity, and both keep state for the whole process.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "login_settings.h"
#include "messages.h"
#include "proc_title.h"
#include "test_support.h"

namespace {

// ---- the process title

// An argument area as the kernel lays it out: "prog", "-x", "value", then
// "A=1" and "B=two", one after the other, each ending in its NUL.
struct ArgumentArea {
    char bytes[33] = "/usr/bin/prog\0-x\0value\0A=1\0B=two";
    char *argv[4] = {bytes, bytes + 14, bytes + 17, nullptr};
    char *env[3] = {bytes + 23, bytes + 27, nullptr};
    static constexpr size_t size = sizeof bytes;  // up to B=two's NUL

    // The area with its NULs shown as '|': title and then only NULs.
    std::string shown() const {
        std::string text(bytes, size);
        for (auto &c : text)
            if (c == '\0') c = '|';
        return text;
    }
};

std::string padded(const std::string &title) {
    return title + std::string(ArgumentArea::size - title.size(), '|');
}

// What the child saw, one line each: the area after `titles`, then every
// argument and variable through the pointers the program holds.
std::string after_titles(const std::function<void(ArgumentArea &)> &titles) {
    ts::RunResult r = ts::run_function([&] {
        static ArgumentArea area;
        environ = area.env;
        set_program_name(area.argv[0]);
        proctitle_init(3, area.argv);
        titles(area);
        printf("%s\n%s %s %s\n%s %s\n", area.shown().c_str(), area.argv[0], area.argv[1], area.argv[2],
               getenv("A"), getenv("B"));
    });
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

// The title goes over the whole area, arguments and environment alike, and
// what the program reads through argv and environ is still what it was.
TEST(ProcTitle, TitleFitsTheAreaAndArgumentsAndEnvironmentStay) {
    const struct {
        const char *label;
        std::function<void(ArgumentArea &)> titles;
        std::string area;
    } cases[] = {
        {"short", [](ArgumentArea &) { setproctitle("%s", "up"); }, padded("prog: up")},
        {"longer than the area: cut, ending in a NUL",
         [](ArgumentArea &) { setproctitle("%s", "a title much longer than the area it has"); },
         padded("prog: a title much longer than t")},
        {"a shorter second title leaves nothing of the first",
         [](ArgumentArea &) {
             setproctitle("%s", "a title much longer than the area it has");
             setproctitle("%d", 42);
         },
         padded("prog: 42")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(after_titles(c.titles), c.area + "\n/usr/bin/prog -x value\n1 two\n");
    }
}

// Pointers the program set since start-up to strings outside the area are
// left as they are; the C library's own copy of the name follows the move.
TEST(ProcTitle, PointersOutsideTheAreaAreLeftAlone) {
    std::string out = after_titles([](ArgumentArea &area) {
        static char other[] = "elsewhere";
        area.argv[1] = other;
        setenv("C", "new", 1);
        program_invocation_name = area.argv[0];
        setproctitle("%s", "one");
        setproctitle("%s", "two");
        printf("%s %s %d\n", getenv("C"), program_invocation_name, area.argv[1] == other);
    });
    EXPECT_EQ(out,
              "new /usr/bin/prog 1\n" + padded("prog: two") + "\n/usr/bin/prog elsewhere value\n1 two\n");
}

// ---- the login settings

// setusercontext as root in a child with its own mount namespace, where
// login_defs is mounted over /etc/login.defs: identity, variables, umask.
std::string login_as(const struct passwd &account, const std::string &login_defs) {
    ts::TempDir temp;
    ts::write_file(temp / "login.defs", login_defs);
    ts::RunResult r = ts::run_function([&] {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount((temp / "login.defs").c_str(), "/etc/login.defs", nullptr, MS_BIND, nullptr) != 0) {
            printf("no mount namespace: %s\n", strerror(errno));
            return;
        }
        setenv("HOME", "/root", 1);
        setenv("KEPT", "yes", 1);
        if (setusercontext(nullptr, &account, account.pw_uid, LOGIN_SETALL) != 0) {
            printf("setusercontext: %s\n", strerror(errno));
            return;
        }
        gid_t groups[64];
        int count = getgroups(64, groups);
        mode_t mask = umask(0);
        printf("uid %d %d gid %d %d groups %d first %d umask %03o\n", getuid(), geteuid(), getgid(),
               getegid(), count, count > 0 ? static_cast<int>(groups[0]) : -1, mask);
        for (const char *name : {"USER", "LOGNAME", "HOME", "SHELL", "PATH", "KEPT"})
            printf("%s=%s\n", name, getenv(name) ? getenv(name) : "(unset)");
    });
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

TEST(LoginSettings, IdentityVariablesPathAndMaskFromLoginDefs) {
    if (!ts::is_root()) GTEST_SKIP() << "taking on another account needs root";
    const uid_t uid = 61000 + getpid() % 4000;  // an account of no group
    char name[] = "sysutils-test", dir[] = "/nonexistent/home", shell[] = "/bin/dash", none[] = "";
    struct passwd account = {};
    account.pw_name = name;
    account.pw_passwd = none;
    account.pw_uid = uid;
    account.pw_gid = uid + 1;
    account.pw_gecos = none;
    account.pw_dir = dir;
    account.pw_shell = shell;
    const std::string id = "uid " + std::to_string(uid) + " " + std::to_string(uid) + " gid " +
                           std::to_string(uid + 1) + " " + std::to_string(uid + 1) + " groups 1 first " +
                           std::to_string(uid + 1);
    const std::string names =
        "USER=sysutils-test\nLOGNAME=sysutils-test\nHOME=/nonexistent/home\nSHELL=/bin/dash\n";
    const struct {
        const char *label;
        std::string login_defs;
        std::string mask_and_path;
    } cases[] = {
        {"keys with comments, blanks and a second occurrence",
         "# a comment\nUMASK 077\n\tUMASK\t027 # the last one wins\nENV_SUPATH PATH=/root/only\n"
         "ENV_PATH  PATH=/first\nENV_PATH PATH=/opt/bin:/usr/bin  \n",
         "umask 027\n" + names + "PATH=/opt/bin:/usr/bin\n"},
        {"a value without PATH=, an unreadable mask", "ENV_PATH /bare/bin\nUMASK 0999\nUMASK\n",
         "umask 022\n" + names + "PATH=/bare/bin\n"},
        {"nothing said: the defaults", "", "umask 022\n" + names + "PATH=/usr/local/bin:/usr/bin:/bin\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        std::string out = login_as(account, c.login_defs);
        if (out.rfind("no mount namespace", 0) == 0) GTEST_SKIP() << out;
        EXPECT_EQ(out, id + " " + c.mask_and_path + "KEPT=yes\n");
    }
    // An empty shell is the usual one; root's PATH is ENV_SUPATH.
    struct passwd root_account = account;
    root_account.pw_uid = root_account.pw_gid = 0;
    root_account.pw_shell = none;
    std::string out = login_as(root_account, "ENV_SUPATH PATH=/root/only\nENV_PATH PATH=/users\n");
    EXPECT_NE(out.find("umask 022\nUSER=sysutils-test\nLOGNAME=sysutils-test\nHOME=/nonexistent/home\n"
                       "SHELL=/bin/sh\nPATH=/root/only\nKEPT=yes\n"),
              std::string::npos)
        << out;
}

// Only the whole set exists: a partial request is refused before anything changes.
TEST(LoginSettings, PartialRequestIsRefused) {
    ts::RunResult r = ts::run_function([] {
        struct passwd *self = getpwuid(getuid());
        uid_t before = getuid();
        int result = setusercontext(nullptr, self, 12345, LOGIN_SETALL & ~1u);
        printf("%d %s %d\n", result, strerror(errno), getuid() == before);
        printf("%d\n", setusercontext(nullptr, nullptr, 12345, LOGIN_SETALL));
    });
    EXPECT_EQ(r.out, std::string("-1 ") + strerror(EINVAL) + " 1\n-1\n");
}

}  // namespace
