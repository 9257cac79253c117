// Installing on file systems that clone (btrfs, XFS): the installed file
// shares the source's extents, and everything else the installer does is as
// on any other file system; across file systems it copies as before.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "install_helpers.h"
#include "loop_mount.h"

namespace {

// What installing must leave alone on the source.
struct SourceState {
    std::string bytes;
    uid_t uid;
    gid_t gid;
    mode_t mode;
    long attributes;
    struct timespec mtime;
};

SourceState state_of(const std::string &path) {
    struct stat st = ts::stat_of(path);
    return {ts::read_file(path), st.st_uid, st.st_gid, st.st_mode, ts::attributes_of(path), st.st_mtim};
}

void expect_unchanged(const SourceState &before, const std::string &path) {
    SourceState now = state_of(path);
    EXPECT_TRUE(now.bytes == before.bytes) << path << " was changed";
    EXPECT_EQ(now.uid, before.uid);
    EXPECT_EQ(now.gid, before.gid);
    EXPECT_EQ(now.mode, before.mode);
    EXPECT_EQ(now.attributes, before.attributes);
    EXPECT_EQ(now.mtime.tv_sec, before.mtime.tv_sec);
    EXPECT_EQ(now.mtime.tv_nsec, before.mtime.tv_nsec);
}

// Every extent of the file is shared with another file.
void expect_all_shared(const std::string &path) {
    ts::Extents e = ts::extents_of(path);
    EXPECT_GT(e.extents, 0) << path << ": no extent map";
    EXPECT_EQ(e.shared, e.extents) << path << ": not all extents shared";
}

void replace_in_place(const std::string &path, off_t offset, const std::string &bytes) {
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path << ": " << strerror(errno);
    EXPECT_EQ(pwrite(fd, bytes.data(), bytes.size(), offset), static_cast<ssize_t>(bytes.size()));
    close(fd);
}

class CloneCopy : public ::testing::TestWithParam<const char *> {
protected:
    void SetUp() override {
        if (!fs.mounted()) GTEST_SKIP() << fs.why_not();
        ts::write_file(source, source_bytes, 0644);
    }

    // A fresh, empty target folder for each case.
    void fresh_dest() {
        ts::sh("rm -rf '" + dest + "'");
        ASSERT_EQ(mkdir(dest.c_str(), 0755), 0);
    }

    ts::TempDir temp;
    ts::LoopMount fs{temp.path(), "fs", GetParam()};
    std::string source = fs / "source";
    std::string dest = fs / "dest";
    // Several extents' worth, not a multiple of the block size.
    std::string source_bytes = ts::random_bytes((3 << 20) + 123, 31);
    std::string old_bytes = ts::random_bytes(100000, 32);
};

TEST_P(CloneCopy, InstalledFileSharesTheSourcesExtents) {
    struct Case {
        const char *label;
        std::vector<std::string> options;
        bool old_target;
        bool into_directory;
    } cases[] = {
        {"new target", {}, false, false},
        {"over a target", {}, true, false},
        {"-S", {"-S"}, true, false},
        {"-b", {"-b"}, true, false},
        {"-C, different contents", {"-C"}, true, false},
        {"into a directory", {}, true, true},
        {"-o -g -m -f", {"-o", "4321", "-g", "8765", "-m", "640", "-f", "nodump"}, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        fresh_dest();
        std::string installed = dest + (c.into_directory ? "/source" : "/target");
        if (c.old_target) ts::write_file(installed, old_bytes);
        SourceState before = state_of(source);
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {source, c.into_directory ? dest : installed});
        auto r = ts::install(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(ts::read_file(installed) == source_bytes) << "installed bytes differ";
        expect_all_shared(installed);
        expect_all_shared(source);
        expect_unchanged(before, source);
        EXPECT_EQ(ts::temporaries(dest), std::vector<std::string>{});
        struct stat st = ts::stat_of(installed);
        if (c.options.size() > 2) {
            EXPECT_EQ(st.st_uid, 4321u);
            EXPECT_EQ(st.st_gid, 8765u);
            EXPECT_EQ(st.st_mode & 07777, 0640u);
            EXPECT_EQ(ts::attributes_of(installed) & FS_NODUMP_FL, FS_NODUMP_FL);
        } else {
            EXPECT_EQ(st.st_mode & 07777, 0755u);
        }
        if (c.options == std::vector<std::string>{"-b"}) {
            EXPECT_TRUE(ts::read_file(installed + ".old") == old_bytes) << "backup differs";
        }
    }
}

// The strip program rewrites part of the installed file where it lies: only
// the clone changes, the source keeps every byte.
TEST_P(CloneCopy, StripChangesTheCloneOnly) {
    std::string strip = ts::strip_script(
        temp, "strip", "printf STRIPPED | dd of=\"$1\" bs=1 seek=4096 conv=notrunc status=none");
    std::string stripped = source_bytes;
    stripped.replace(4096, 8, "STRIPPED");
    struct Case {
        const char *label;
        std::vector<std::string> options;
        bool old_target;
    } cases[] = {
        {"-s", {"-s"}, false},
        {"-s -S over a target", {"-s", "-S"}, true},
        {"-C -s, different contents", {"-C", "-s"}, true},
    };
    ts::RunOptions options;
    options.env_set = {"STRIPBIN=" + strip};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        fresh_dest();
        std::string target = dest + "/target";
        if (c.old_target) ts::write_file(target, old_bytes);
        SourceState before = state_of(source);
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {source, target});
        auto r = ts::install(args, options);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(ts::read_file(target) == stripped) << "the strip program's change is missing";
        expect_unchanged(before, source);
        ts::Extents e = ts::extents_of(target);
        EXPECT_GT(e.shared, 0) << "the untouched part is no longer shared";
        EXPECT_LT(e.shared, e.extents) << "the rewritten part is still shared";
        EXPECT_EQ(ts::temporaries(dest), std::vector<std::string>{});
    }
    EXPECT_NE(ts::strip_log(strip), "");
}

// -C reads the bytes of a clone like those of any file: an equal clone is
// left alone, a clone changed in place is found different and replaced.
TEST_P(CloneCopy, CompareOfACloneReadsItsBytes) {
    struct Case {
        const char *label;
        bool change_target;
    } cases[] = {
        {"equal clone", false},
        {"clone changed in place", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        fresh_dest();
        std::string target = dest + "/target";
        auto r = ts::install({"-m", "644", source, target});
        ASSERT_EQ(r.status, 0) << r.err;
        if (c.change_target) replace_in_place(target, 1 << 20, "X");
        ts::set_times(target, ts::OLD_TIME, 0, ts::OLD_TIME, 0);
        r = ts::install({"-C", "-m", "644", source, target});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(ts::read_file(target) == source_bytes);
        EXPECT_EQ(ts::stat_of(target).st_mtim.tv_sec == ts::OLD_TIME, !c.change_target)
            << (c.change_target ? "a different clone was kept" : "an equal clone was written again");
        expect_all_shared(target);
    }
}

// A source with holes on the same file system is cloned like any other:
// every data extent shared, and the holes still holes.
TEST_P(CloneCopy, SparseSourceIsClonedWithItsHoles) {
    std::string sparse = fs / "sparse";
    std::string bytes(8 << 20, '\0');
    bytes.replace(1 << 20, source_bytes.size() / 2, source_bytes, 0, source_bytes.size() / 2);
    ts::write_file(sparse, "");
    replace_in_place(sparse, 1 << 20, source_bytes.substr(0, source_bytes.size() / 2));
    ASSERT_EQ(truncate(sparse.c_str(), 8 << 20), 0);
    ASSERT_LT(ts::allocated_bytes(sparse), 8 << 20) << "the source has no holes";
    fresh_dest();
    std::string target = dest + "/target";
    auto r = ts::install({"-m", "644", sparse, target});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(ts::read_file(target) == bytes) << "installed bytes differ";
    expect_all_shared(target);
    EXPECT_LE(ts::allocated_bytes(target), ts::allocated_bytes(sparse)) << "the holes were filled";
}

// A run learns once per source device that the kernel will not clone from it;
// that is not held against a source on another device: here one from outside
// the file system first, then one from inside it, into one directory.
TEST_P(CloneCopy, RefusalForOneDeviceIsNotHeldAgainstAnother) {
    std::string outside = temp / "outside";
    ts::write_file(outside, old_bytes);
    fresh_dest();
    auto r = ts::install({"-m", "644", outside, source, dest});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(ts::read_file(dest + "/outside") == old_bytes) << "installed bytes differ";
    EXPECT_TRUE(ts::read_file(dest + "/source") == source_bytes) << "installed bytes differ";
    expect_all_shared(dest + "/source");
}

INSTANTIATE_TEST_SUITE_P(FileSystems, CloneCopy, ::testing::Values("btrfs", "xfs"),
                         [](const auto &info) { return std::string(info.param); });

// Source and target on different file systems: no clone is possible, the
// copy is made the usual way, with the holes of a sparse source kept.
TEST(CloneFallback, CopiesAcrossFileSystems) {
    ts::TempDir temp;
    ts::LoopMount btrfs(temp.path(), "btrfs", "btrfs"), xfs(temp.path(), "xfs", "xfs"),
        ext4(temp.path(), "ext4", "ext4"), tmpfs(temp.path(), "tmpfs", "tmpfs");
    for (const ts::LoopMount *fs : {&btrfs, &xfs, &ext4, &tmpfs})
        if (!fs->mounted()) GTEST_SKIP() << fs->why_not();
    struct Case {
        const char *label;
        const ts::LoopMount &from, &to;
        bool sparse;
    } cases[] = {
        {"btrfs to tmpfs", btrfs, tmpfs, false},    {"btrfs to ext4", btrfs, ext4, false},
        {"xfs to btrfs", xfs, btrfs, false},        {"sparse, btrfs to ext4", btrfs, ext4, true},
        {"sparse, xfs to tmpfs", xfs, tmpfs, true},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        std::string source = c.from / ("source" + std::to_string(n));
        std::string target = c.to / ("target" + std::to_string(n));
        ++n;
        std::string bytes = ts::random_bytes((2 << 20) + 5, 40 + n);
        if (c.sparse) {
            // Data at the start and in the middle, a hole at the end.
            std::string with_holes(8 << 20, '\0');
            with_holes.replace(0, 70000, bytes, 0, 70000);
            with_holes.replace(3 << 20, 200000, bytes, 70000, 200000);
            ts::write_file(source, "");
            replace_in_place(source, 0, bytes.substr(0, 70000));
            replace_in_place(source, 3 << 20, bytes.substr(70000, 200000));
            ASSERT_EQ(truncate(source.c_str(), 8 << 20), 0);
            bytes = with_holes;
        } else {
            ts::write_file(source, bytes);
        }
        auto r = ts::install({"-m", "644", source, target});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(ts::read_file(target) == bytes) << "installed bytes differ";
        ts::Extents e = ts::extents_of(target);
        if (e.extents >= 0) {
            EXPECT_EQ(e.shared, 0);
        }
        if (c.sparse) {
            EXPECT_LE(ts::allocated_bytes(target),
                      ts::allocated_bytes(source) + ts::stat_of(target).st_blksize)
                << "the holes were written";
        }
    }
}

}  // namespace
