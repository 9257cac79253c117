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

class FakerootStaging : public ::testing::Test {
protected:
    void SetUp() override {
#ifdef SANITIZED_BUILD
        GTEST_SKIP() << "fakeroot preloads its library ahead of the sanitizer's runtime, which refuses that";
#endif
        if (!ts::have_program("fakeroot")) GTEST_SKIP() << "fakeroot is not installed";
        if (auto why = ts::find_ordinary_user(user); !why.empty()) GTEST_SKIP() << why;
        ASSERT_EQ(chmod(temp.path().c_str(), 0755), 0);
        ASSERT_EQ(chown(temp.path().c_str(), user.uid, user.gid), 0);
        ts::write_file(temp / "prog", "#!/bin/sh\necho staged\n", 0644);
        ts::write_file(temp / "prog2", "#!/bin/sh\necho staged again\n", 0644);
    }

    // The script run in temp as the ordinary user under fakeroot, with our
    // installer as $1; it is to leave the tree it staged in stage.tar.
    void stage(const std::string &script) {
        ts::RunOptions options;
        options.cwd = temp.path();
        options.umask = 022;
        std::vector<std::string> argv = user.wrapper;
        argv.insert(argv.end(), {"fakeroot", "sh", "-c", script, "sh", ts::reachable_copy(ts::install_bin)});
        ts::RunResult staged = ts::run(argv, options);
        ASSERT_EQ(staged.status, 0) << staged.out << staged.err;
    }

    // What the archive recorded: name -> "mode owner/group".
    std::map<std::string, std::string> archive_entries() {
        ts::RunResult listed = ts::run({"tar", "--numeric-owner", "-tvf", temp / "stage.tar"});
        EXPECT_EQ(listed.status, 0) << listed.err;
        std::map<std::string, std::string> recorded;
        std::istringstream lines(listed.out);
        for (std::string line; std::getline(lines, line);) {
            std::istringstream fields(line);
            std::string mode, owner, size, day, time, name;
            fields >> mode >> owner >> size >> day >> time >> name;
            recorded[name] = mode + " " + owner;
        }
        return recorded;
    }

    ts::OrdinaryUser user;
    ts::TempDir temp;
};

TEST_F(FakerootStaging, RootOwnersAndSetIdModesReachTheArchive) {
    ASSERT_NO_FATAL_FAILURE(stage(R"(set -e
"$1" -d -o root -g root -m 755 stage/usr/bin
"$1" -o root -g root -m 4755 prog stage/usr/bin/setuid
"$1" -m 644 prog stage/usr/bin/compared
"$1" -C -o root -g root -m 4755 prog stage/usr/bin/compared
"$1" -m 755 prog stage/usr/bin/setgid
"$1" -S -o root -g root -m 2755 prog2 stage/usr/bin/setgid
tar --numeric-owner -cf stage.tar -C stage .
)"));
    std::map<std::string, std::string> recorded = archive_entries();
    const std::map<std::string, std::string> expected = {
        {"./usr/bin/", "drwxr-xr-x 0/0"},
        {"./usr/bin/setuid", "-rwsr-xr-x 0/0"},
        {"./usr/bin/compared", "-rwsr-xr-x 0/0"},
        {"./usr/bin/setgid", "-rwxr-sr-x 0/0"},
    };
    for (const auto &[name, entry] : expected) EXPECT_EQ(recorded[name], entry) << name;
}

// Install rules as Makefiles written for Linux have them, run by make with
// our installer as $(INSTALL): -D makes the whole staging path (the stage
// folder itself included), and the tree holds nothing but what they name.
TEST_F(FakerootStaging, MakefileRulesThatMakeTheTargetsDirectories) {
    if (!ts::have_program("make")) GTEST_SKIP() << "make is not installed";
    ts::write_file(temp / "Makefile",
                   "INSTALL = install\n"
                   ".PHONY: install install-prog install-prog2\n"
                   "install: install-prog install-prog2\n"
                   "install-prog:\n"
                   "\t$(INSTALL) -Dm 0755 prog $(DESTDIR)/usr/bin/prog\n"
                   "install-prog2:\n"
                   "\t$(INSTALL) -o root -g root -m 0755 -D prog2 $(DESTDIR)/usr/bin/prog2\n");
    ASSERT_NO_FATAL_FAILURE(stage(R"(set -e
make INSTALL="$1" DESTDIR="$PWD/stage" install
tar --numeric-owner -cf stage.tar -C stage .
)"));
    const std::map<std::string, std::string> expected = {
        {"./", "drwxr-xr-x 0/0"},
        {"./usr/", "drwxr-xr-x 0/0"},
        {"./usr/bin/", "drwxr-xr-x 0/0"},
        {"./usr/bin/prog", "-rwxr-xr-x 0/0"},
        {"./usr/bin/prog2", "-rwxr-xr-x 0/0"},
    };
    EXPECT_EQ(archive_entries(), expected);
    // On the disk the tree is the user's own: fakeroot only pretends.
    EXPECT_EQ(ts::read_file(temp / "stage/usr/bin/prog"), "#!/bin/sh\necho staged\n");
    EXPECT_EQ(ts::read_file(temp / "stage/usr/bin/prog2"), "#!/bin/sh\necho staged again\n");
    for (const char *path :
         {"stage", "stage/usr", "stage/usr/bin", "stage/usr/bin/prog", "stage/usr/bin/prog2"}) {
        struct stat status = ts::stat_of(temp / path);
        EXPECT_EQ(status.st_uid, user.uid) << path;
        EXPECT_EQ(status.st_mode & 07777, 0755u) << path;
    }
}

}  // namespace
