// A target file system too small for the source: a 1 MiB tmpfs.
#include <optional>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fault_helpers.h"
#include "mount.h"

namespace {

class FullFileSystem : public ::testing::Test {
protected:
    void SetUp() override {
        if (!ts::is_root()) GTEST_SKIP() << "mounting a tmpfs needs root";
        ASSERT_EQ(mkdir(mount_point.c_str(), 0755), 0);
        small.emplace(mount_point, "tmpfs", "size=1m,mode=0755", "", MS_NOSUID | MS_NODEV);
        if (!small->mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << small->error();
    }
    void TearDown() override {
        if (small && small->mounted()) {
            EXPECT_TRUE(small->unmount()) << small->error();
        }
    }

    // An old target of 300 KiB and a source of 900 KiB: old and new together
    // do not fit. Returns the old target's bytes.
    std::string old_target_and_larger_source(unsigned seed) {
        std::string old_bytes = ts::random_bytes(300 << 10, seed);
        ts::write_file(target, old_bytes);
        ts::write_file(source, ts::random_bytes(900 << 10, seed + 1));
        return old_bytes;
    }

    // A full disk shows as ENOSPC, or as EIO when a write got part of its block in.
    void expect_no_space_for(const ts::RunResult &r, const std::string &name) {
        EXPECT_EQ(r.status, 71);
        std::string message = ts::mask_temporaries(r.err);
        EXPECT_TRUE(message == "install: " + name + ": No space left on device\n" ||
                    message == "install: " + name + ": Input/output error\n")
            << r.err;
    }

    ts::TempDir temp;
    std::string mount_point = temp / "small";
    std::string target = mount_point + "/target";
    std::string source = temp / "big";
    std::optional<ts::Mount> small;
};

// A copy that runs out of space leaves no partial file behind; whenever a
// temporary is written, the old target stays.
TEST_F(FullFileSystem, NoPartialTargetIsLeft) {
    ts::write_file(source, ts::random_bytes(2 << 20, 3));
    const std::string temporary = mount_point + "/INS@XXXX";
    struct {
        const char *label;
        std::vector<std::string> options;
        bool old_target;
        bool old_kept;
        std::string reported;  // the file named in the message
    } cases[] = {
        {"new target", {}, false, false, target},
        {"in place", {}, true, false, target},
        {"-S -b", {"-S", "-b"}, true, true, temporary},
        {"-C -S, different", {"-C", "-S"}, true, true, temporary},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        ts::sh("rm -f '" + mount_point + "'/*");
        if (c.old_target) ts::write_file(target, "old\n");
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {source, target});
        auto r = ts::install(args);
        expect_no_space_for(r, c.reported);
        if (c.old_kept) {
            EXPECT_EQ(ts::read_file(target), "old\n");
            EXPECT_EQ(ts::list_dir(mount_point), std::vector<std::string>{"target"});
        } else {
            EXPECT_EQ(ts::list_dir(mount_point), std::vector<std::string>{});
        }
    }
}

// A full disk is reported as such, never as EIO: the write that got only part
// of its block in is followed by one of the rest, and that one says ENOSPC.
// Sources below and above the size the kernel copies (across file systems
// that copy falls back to the loop at once).
TEST_F(FullFileSystem, FullDiskIsReportedAsFullDisk) {
    for (size_t size : {size_t(2) << 20, size_t(16) << 20}) {
        SCOPED_TRACE(size);
        ts::write_file(source, ts::random_bytes(size, 5));
        for (const auto &options : {std::vector<std::string>{}, std::vector<std::string>{"-S"}}) {
            ts::sh("rm -f '" + mount_point + "'/*");
            if (!options.empty()) ts::write_file(target, "old\n");
            std::vector<std::string> args = options;
            args.insert(args.end(), {source, target});
            auto r = ts::install(args);
            EXPECT_EQ(r.status, 71);
            std::string written = options.empty() ? target : mount_point + "/INS@XXXX";
            EXPECT_EQ(ts::mask_temporaries(r.err), "install: " + written + ": No space left on device\n");
        }
    }
}

TEST_F(FullFileSystem, SafeCopyKeepsTheOldTargetByteForByte) {
    // Old and new together do not fit, so the temporary runs out of room.
    std::string old_bytes = old_target_and_larger_source(4);
    auto r = ts::install({"-S", source, target});
    expect_no_space_for(r, mount_point + "/INS@XXXX");
    EXPECT_EQ(ts::read_file(target), old_bytes);
    EXPECT_EQ(ts::list_dir(mount_point), std::vector<std::string>{"target"});
}

TEST_F(FullFileSystem, BackupSurvivesWhenTheNewFileDoesNotFit) {
    std::string old_bytes = old_target_and_larger_source(6);
    auto r = ts::install({"-b", source, target});
    expect_no_space_for(r, target);
    EXPECT_EQ(ts::read_file(target + ".old"), old_bytes);
    EXPECT_EQ(ts::list_dir(mount_point), std::vector<std::string>{"target.old"});
}

}  // namespace
