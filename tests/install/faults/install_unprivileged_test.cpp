// The installer run by a user who may not give files away (nobody, when the
// tests run as root).
#include <sys/stat.h>
#include <unistd.h>

#include "fault_helpers.h"
#include "file_attributes.h"

namespace {

class Unprivileged : public ::testing::Test {
protected:
    // As root the runs are made as nobody; an ordinary user runs them as itself.
    void SetUp() override {
        if (auto why = ts::find_ordinary_user(user); !why.empty()) GTEST_SKIP() << why;
        if (ts::is_root()) {
            ASSERT_EQ(chmod(temp.path().c_str(), 0755), 0);
        }
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        ASSERT_EQ(chown(dir.c_str(), user.uid, user.gid), 0);
        ts::write_file(source, "the new contents\n", 0644);
    }

    ts::RunResult install_unprivileged(const std::vector<std::string> &args) {
        return ts::install(args, {}, user.wrapper);
    }

    ts::TempDir temp;
    std::string dir = temp / "out";
    std::string source = temp / "source";
    std::string target = dir + "/target";
    ts::OrdinaryUser user;  // nobody when we are root
};

TEST_F(Unprivileged, ChownToRootFailsAndRemovesTheNewFile) {
    for (bool old_target : {false, true}) {
        SCOPED_TRACE(old_target ? "replacing an old target" : "new target");
        if (old_target) ts::write_file(target, "old\n", 0644);
        auto r = install_unprivileged({"-o", "root", source, target});
        EXPECT_EQ(r.status, 71);
        EXPECT_EQ(r.err, "install: " + target + ": chown/chgrp: Operation not permitted\n");
        EXPECT_EQ(ts::list_dir(dir), std::vector<std::string>{});
    }
}

// The target already held the wanted bytes, so nothing new was written: the
// failed owner change must not cost the user that file.
TEST_F(Unprivileged, KeptMatchingTargetSurvivesAFailedChown) {
    ts::write_file(target, "the new contents\n", 0644);
    ASSERT_EQ(chown(target.c_str(), user.uid, user.gid), 0);
    ts::make_old(target);
    ino_t inode = ts::stat_of(target).st_ino;
    auto r = install_unprivileged({"-C", "-o", "root", source, target});
    EXPECT_EQ(r.status, 71);
    EXPECT_EQ(r.err, "install: " + target + ": chown/chgrp: Operation not permitted\n");
    ASSERT_TRUE(ts::exists(target));
    EXPECT_TRUE(ts::still_old(target));
    EXPECT_EQ(ts::stat_of(target).st_ino, inode);
    EXPECT_EQ(ts::read_file(target), "the new contents\n");
}

// Lock flags this user may not set: a safe copy finds that out before the
// rename and leaves the old target as it was; a file already written at the
// target stays there, whole. Before the mend every one of these ended with
// no file at the target.
TEST_F(Unprivileged, LockFlagsItMayNotSetNeverCostTheTarget) {
    const std::string old_contents = "old\n", new_contents = "the new contents\n";
    const struct {
        std::vector<std::string> options;
        const std::string &target_holds;
        std::vector<std::string> names;
    } cases[] = {
        {{"-S", "-f", "uchg"}, old_contents, {"target"}},
        {{"-S", "-f", "uappnd"}, old_contents, {"target"}},
        {{"-S", "-C", "-f", "uchg"}, old_contents, {"target"}},
        {{"-S", "-b", "-f", "uchg"}, old_contents, {"target"}},
        {{"-b", "-f", "uchg"}, new_contents, {"target", "target.old"}},
        {{"-C", "-f", "uchg"}, new_contents, {"target"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.options[0] + " " + c.options[1] + " " + c.options[2]);
        for (const auto &name : ts::list_dir(dir)) unlink((dir + "/" + name).c_str());
        auto put = install_unprivileged({"-m", "644", "/dev/null", target});
        ASSERT_EQ(put.status, 0) << put.err;
        if (ts::attributes_of(target) < 0) GTEST_SKIP() << "no file attributes here";
        ts::write_file(target, old_contents);
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {source, target});
        auto r = install_unprivileged(args);
        EXPECT_EQ(r.status, 71);
        EXPECT_EQ(r.err, "install: " + target + ": chflags: Operation not permitted\n");
        EXPECT_EQ(ts::read_file_or_empty(target), c.target_holds);
        EXPECT_EQ(ts::list_dir(dir), c.names);
    }
}

}  // namespace
