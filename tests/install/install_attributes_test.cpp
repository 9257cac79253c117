// File flags, and runs without the right to change owners.
#include <unistd.h>

#include "install_helpers.h"

namespace {

constexpr long FLAG_BITS = FS_IMMUTABLE_FL | FS_APPEND_FL | FS_NODUMP_FL;

class FileFlags : public ::testing::Test {
protected:
    ts::TempDir tmp;
    void SetUp() override {
        if (!ts::is_root()) GTEST_SKIP() << "flag tests need root (immutable flags, mounting a ramfs)";
        ts::write_file(tmp / "probe", "");
        if (ts::attributes_of(tmp / "probe") < 0)
            GTEST_SKIP() << "the temporary folder's file system keeps no attributes";
        ts::write_file(tmp / "src", "new contents\n");
    }
};

TEST_F(FileFlags, ExplicitFlagsAreSet) {
    struct {
        const char *flags;
        long expected;
    } cases[] = {
        {"nodump", FS_NODUMP_FL},
        {"uchg", FS_IMMUTABLE_FL},
        {"schg", FS_IMMUTABLE_FL},
        {"uappnd", FS_APPEND_FL},
        {"nodump,uchg", FS_NODUMP_FL | FS_IMMUTABLE_FL},
    };
    ts::sh("chattr +d '" + tmp / "src" + "'");
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.flags);
        std::string target = tmp / ("t" + std::to_string(n++));
        auto r = ts::install({"-f", c.flags, tmp / "src", target});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(ts::attributes_of(target) & FLAG_BITS, c.expected);
        EXPECT_EQ(ts::read_file(target), "new contents\n");
    }
    // /dev/null gets no flags at all.
    auto r = ts::install({"-f", "nodump", "/dev/null", tmp / "empty"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ts::attributes_of(tmp / "empty") & FLAG_BITS, 0);
}

// A directory marked no-dump passes the mark on to the files created in it;
// the installed file still ends with the source's flags only, in a call of
// its own and as the second file of a call.
TEST_F(FileFlags, FlagsPassedOnByTheDirectoryAreNotKept) {
    std::string dir = tmp / "nodump_dir";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    ts::sh("chattr +d '" + dir + "'");
    ts::write_file(dir + "/probe", "");
    if ((ts::attributes_of(dir + "/probe") & FS_NODUMP_FL) == 0)
        GTEST_SKIP() << "this file system passes no flags to new files";
    ts::write_file(tmp / "src2", "more\n");
    for (const auto &args : {std::vector<std::string>{tmp / "src", dir + "/one"},
                             std::vector<std::string>{tmp / "src", tmp / "src2", dir}}) {
        auto r = ts::install(args);
        EXPECT_EQ(r.status, 0) << r.err;
    }
    for (const char *name : {"one", "src", "src2"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(ts::attributes_of(dir + "/" + name) & FLAG_BITS, 0);
    }
}

// An immutable target is replaced; the new file carries the source's flags
// except no-dump, or exactly those of -f.
TEST_F(FileFlags, ImmutableTargetIsReplaced) {
    struct {
        const char *label;
        std::vector<std::string> options;
        const char *source_attrs;
        const char *old_contents;
        long expected;
    } cases[] = {
        {"plain", {}, "+d", "old\n", 0},
        {"-S", {"-S"}, "+d", "old\n", 0},
        {"-b", {"-b"}, "+d", "old\n", 0},
        {"-S -b", {"-S", "-b"}, "+d", "old\n", 0},
        {"immutable source", {}, "+d +i", "old\n", FS_IMMUTABLE_FL},
        {"-f nodump", {"-f", "nodump"}, "+i", "old\n", FS_NODUMP_FL},
        {"-C equal, mode to change", {"-C"}, "+d", "new contents\n", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        ts::TempDir dir;
        std::string src = dir / "src", target = dir / "t";
        ts::write_file(src, "new contents\n");
        ts::write_file(target, c.old_contents, 0600);
        ASSERT_EQ(
            ts::sh("chattr " + std::string(c.source_attrs) + " '" + src + "' && chattr +i '" + target + "'"),
            0);
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {src, target});
        auto r = ts::install(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(ts::read_file(target), "new contents\n");
        EXPECT_EQ(ts::mode_of(target), 0755u);
        EXPECT_EQ(ts::attributes_of(target) & FLAG_BITS, c.expected);
        if (std::find(c.options.begin(), c.options.end(), "-b") != c.options.end()) {
            EXPECT_EQ(ts::read_file(target + ".old"), "old\n");
        }
        EXPECT_EQ(ts::temporaries(dir.path()), std::vector<std::string>{});
    }
}

// In an append-only directory no name can be removed or renamed over: a
// safe copy, whose temporary could then not be cleaned up, is refused before
// anything is created. Before the mend each of these left its temporary (and
// with -b the backup link) for good.
TEST_F(FileFlags, SafeCopyIntoAnAppendOnlyDirectoryIsRefused) {
    const struct {
        std::vector<std::string> options;
        bool into_directory;
    } cases[] = {
        {{"-S"}, false},
        {{"-S", "-b"}, false},
        {{"-S", "-C"}, false},
        {{"-S"}, true},
    };
    std::string dir = tmp / "append_only", target = dir + "/src";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.options.back() + (c.into_directory ? " into the directory" : ""));
        ts::write_file(target, "old\n");
        ASSERT_EQ(ts::sh("chattr +a '" + dir + "'"), 0);
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {tmp / "src", c.into_directory ? dir : target});
        auto r = ts::install(args);
        ts::sh("chattr -a '" + dir + "'");
        EXPECT_EQ(r.status, 71);
        EXPECT_EQ(r.err, "install: " + target + ": in an append-only directory: Operation not permitted\n");
        EXPECT_EQ(ts::list_dir(dir), std::vector<std::string>{"src"});
        EXPECT_EQ(ts::read_file(target), "old\n");
        for (const auto &name : ts::list_dir(dir)) unlink((dir + "/" + name).c_str());
    }
}

// Without -S the old target, which an append-only directory keeps from being
// unlinked, is rewritten where it lies; the owner's change must not undo the
// set-id bits of -m given after it.
TEST_F(FileFlags, AppendOnlyDirectoryTargetIsRewrittenWithItsFinalMode) {
    std::string dir = tmp / "append_only", target = dir + "/t";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    // Root's, already with the final mode: only the owner's change asks for it again.
    ts::write_file(target, "old contents, longer than the new ones\n", 04755);
    ASSERT_EQ(chmod(target.c_str(), 04755), 0);
    ino_t old_inode = ts::inode_of(target);
    ASSERT_EQ(ts::sh("chattr +a '" + dir + "'"), 0);
    auto r = ts::install({"-o", "65534", "-m", "4755", tmp / "src", target});
    ts::sh("chattr -a '" + dir + "'");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ts::read_file(target), "new contents\n");
    EXPECT_EQ(ts::inode_of(target), old_inode);
    EXPECT_EQ(ts::stat_of(target).st_uid, 65534u);
    EXPECT_EQ(ts::mode_of(target), 04755u);
}

TEST_F(FileFlags, FlagsOnAFileSystemWithoutThemOnlyWarn) {
    ts::Mount ramfs(tmp / "ramfs", "ramfs", "");
    if (!ramfs.mounted()) GTEST_SKIP() << "cannot mount a ramfs: " << ramfs.error();
    ts::write_file(tmp / "ramfs/probe", "");
    if (ts::attributes_of(tmp / "ramfs/probe") >= 0) GTEST_SKIP() << "ramfs keeps attributes on this kernel";
    std::string target = tmp / "ramfs/t";
    for (const char *flags : {"nodump", "uchg"}) {
        SCOPED_TRACE(flags);
        auto r = ts::install({"-f", flags, tmp / "src", target});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "install: " + target + ": chflags: Operation not supported\n");
        EXPECT_EQ(ts::read_file(target), "new contents\n");
        EXPECT_EQ(ts::mode_of(target), 0755u);
    }
}

// Attribute changes that are not permitted, as an ordinary user (nobody when
// the tests run as root).
class UnprivilegedRun : public ::testing::Test {
protected:
    ts::TempDir tmp;
    std::string dir;
    ts::OrdinaryUser user;
    void SetUp() override {
        dir = tmp / "w";
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        if (auto why = ts::find_ordinary_user(user); !why.empty()) GTEST_SKIP() << why;
        if (ts::is_root()) {
            ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
            ASSERT_EQ(chown(dir.c_str(), user.uid, user.gid), 0);
        }
    }
    ts::RunResult run_unprivileged(const std::vector<std::string> &args) {
        return ts::install(args, {}, user.wrapper);
    }
    void make_file(const std::string &path, const std::string &contents) {
        ts::write_file(path, contents);
        if (ts::is_root()) {
            ASSERT_EQ(chown(path.c_str(), user.uid, user.gid), 0);
        }
    }
};

// In directory mode an owner that cannot be set only warns; the mode is still
// set. A prefix that cannot be examined is fatal.
TEST_F(UnprivilegedRun, DirectoryOwnerChangeOnlyWarns) {
    std::string made = dir + "/made";
    auto r = run_unprivileged({"-d", "-o", "0", "-m", "700", made});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "install: chown 0:4294967295 " + made + ": Operation not permitted\n");
    EXPECT_EQ(ts::mode_of(made), 0700u);
    // A prefix that cannot even be looked at is fatal.
    std::string closed = tmp / "closed";
    ASSERT_EQ(mkdir(closed.c_str(), ts::is_root() ? 0700 : 0), 0);
    r = run_unprivileged({"-d", closed + "/x/y"});
    chmod(closed.c_str(), 0755);
    EXPECT_EQ(r.status, 71);
    EXPECT_EQ(r.err, "install: mkdir " + closed + "/x: Permission denied\n");
    EXPECT_FALSE(ts::exists(closed + "/x"));
}

// When the old target cannot be unlinked, it is truncated and rewritten in place.
TEST_F(UnprivilegedRun, UnremovableTargetIsRewrittenInPlace) {
    make_file(dir + "/src", "new contents\n");
    std::string locked = tmp / "locked";
    ASSERT_EQ(mkdir(locked.c_str(), 0755), 0);
    make_file(locked + "/t", "old contents, longer than the new ones\n");
    ino_t old_inode = ts::inode_of(locked + "/t");
    if (!ts::is_root()) {
        ASSERT_EQ(chmod(locked.c_str(), 0555), 0);
    }
    auto r = run_unprivileged({dir + "/src", locked + "/t"});
    chmod(locked.c_str(), 0755);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ts::read_file(locked + "/t"), "new contents\n");
    EXPECT_EQ(ts::inode_of(locked + "/t"), old_inode);
    EXPECT_EQ(ts::mode_of(locked + "/t"), 0755u);
}

}  // namespace
