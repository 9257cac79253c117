// Packagers stage a tree as an ordinary user under fakeroot and let tar,
// inside the same fakeroot, record it: the owners and set-id modes the
// installer gives must be ones fakeroot sees, so that they reach the archive.
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "test_support.h"

namespace {

TEST(FakerootStaging, RootOwnersAndSetIdModesReachTheArchive) {
#ifdef SANITIZED_BUILD
    GTEST_SKIP() << "fakeroot preloads its library ahead of the sanitizer's runtime, which refuses that";
#endif
    if (!ts::have_program("fakeroot")) GTEST_SKIP() << "fakeroot is not installed";
    ts::OrdinaryUser user;
    if (auto why = ts::find_ordinary_user(user); !why.empty()) GTEST_SKIP() << why;
    ts::TempDir temp;
    ASSERT_EQ(chmod(temp.path().c_str(), 0755), 0);
    ASSERT_EQ(chown(temp.path().c_str(), user.uid, user.gid), 0);
    ts::write_file(temp / "prog", "#!/bin/sh\necho staged\n", 0644);
    ts::write_file(temp / "prog2", "#!/bin/sh\necho staged again\n", 0644);

    // $1 is our installer; the archive is made inside the same fakeroot.
    const std::string script = R"(set -e
"$1" -d -o root -g root -m 755 stage/usr/bin
"$1" -o root -g root -m 4755 prog stage/usr/bin/setuid
"$1" -m 644 prog stage/usr/bin/compared
"$1" -C -o root -g root -m 4755 prog stage/usr/bin/compared
"$1" -m 755 prog stage/usr/bin/setgid
"$1" -S -o root -g root -m 2755 prog2 stage/usr/bin/setgid
tar --numeric-owner -cf stage.tar -C stage .
)";
    ts::RunOptions options;
    options.cwd = temp.path();
    std::vector<std::string> argv = user.wrapper;
    argv.insert(argv.end(), {"fakeroot", "sh", "-c", script, "sh", ts::reachable_copy(ts::install_bin)});
    ts::RunResult staged = ts::run(argv, options);
    ASSERT_EQ(staged.status, 0) << staged.err;

    ts::RunResult listed = ts::run({"tar", "--numeric-owner", "-tvf", temp / "stage.tar"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    std::map<std::string, std::string> recorded;  // name -> "mode owner/group"
    std::istringstream lines(listed.out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string mode, owner, size, day, time, name;
        fields >> mode >> owner >> size >> day >> time >> name;
        recorded[name] = mode + " " + owner;
    }
    const std::map<std::string, std::string> expected = {
        {"./usr/bin/", "drwxr-xr-x 0/0"},
        {"./usr/bin/setuid", "-rwsr-xr-x 0/0"},
        {"./usr/bin/compared", "-rwsr-xr-x 0/0"},
        {"./usr/bin/setgid", "-rwxr-sr-x 0/0"},
    };
    for (const auto &[name, entry] : expected) EXPECT_EQ(recorded[name], entry) << name << "\n" << listed.out;
}

}  // namespace
