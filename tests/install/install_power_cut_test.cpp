// -S after a power cut: the target is the whole old file or the whole new
// one, and a backup the whole old one. The cut comes right after install
// has returned and another program's fsync on the same file system has
// committed its journal: the file system is shut down without flushing its
// log, then unmounted and mounted again, as after a restart.
#include <fcntl.h>
#include <map>
#include <unistd.h>

#include "install_helpers.h"
#include "loop_mount.h"

namespace {

// Rounds per case: before the new file's data went to the disk ahead of the
// rename, every round of every case here lost them.
constexpr int ROUNDS = 4;

// Everything written to path is on the disk, and its name too.
void sync_file(const std::string &path) {
    for (const std::string &name : {path, path.substr(0, path.rfind('/'))}) {
        int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << name << ": " << strerror(errno);
        EXPECT_EQ(fsync(fd), 0) << name << ": " << strerror(errno);
        close(fd);
    }
}

// "new 3, empty 1": how often each outcome came.
std::string tally(const std::map<std::string, int> &outcomes) {
    std::string text;
    for (const auto &[outcome, count] : outcomes)
        if (count > 0) text += (text.empty() ? "" : ", ") + outcome + " " + std::to_string(count);
    return text;
}

// What a file holds after the cut.
std::string what_is(const std::string &path, const std::string &old_bytes, const std::string &new_bytes) {
    if (!ts::exists(path)) return "missing";
    std::string bytes = ts::read_file(path);
    if (bytes == old_bytes) return "old";
    if (bytes == new_bytes) return "new";
    return bytes.empty() ? "empty" : "other (" + std::to_string(bytes.size()) + " bytes)";
}

class PowerCut : public ::testing::TestWithParam<const char *> {
protected:
    void SetUp() override {
        if (!fs.mounted()) GTEST_SKIP() << fs.why_not();
        if (!ts::have_program("xfs_io")) GTEST_SKIP() << "xfs_io (xfsprogs) is not installed";
    }

    // The cut: the log is not flushed, so only what was committed survives.
    // Only ever on our own mount: the folder under it lies on the file
    // system the whole machine runs on.
    void cut_power() {
        ASSERT_TRUE(fs.mounted());
        ASSERT_NE(ts::stat_of(fs.path()).st_dev, ts::stat_of(temp.path()).st_dev);
        ts::write_file(fs / "unrelated", "x");
        sync_file(fs / "unrelated");
        auto r = ts::run({"xfs_io", "-x", "-c", "shutdown", fs.path()});
        if (r.status != 0) GTEST_SKIP() << "this kernel cannot shut " << GetParam() << " down: " << r.err;
        ASSERT_TRUE(fs.remount()) << fs.why_not();
    }

    ts::TempDir temp;  // the sources, on another file system: copied, not cloned
    // ext4 without its own flush of data renamed over a file, a heuristic
    // that a mount option turns off: the guarantee cannot rest on it.
    ts::LoopMount fs{temp.path(), "fs", GetParam(),
                     std::string(GetParam()) == "ext4" ? "noauto_da_alloc" : ""};
};

TEST_P(PowerCut, SafeCopyIsOldOrNewAfterward) {
    constexpr size_t SMALL = 4096, LARGE = 3 << 20;
    struct Case {
        const char *label;
        std::vector<std::string> options;
        size_t size;
        bool source_beside = false;  // written just before, not synced, on the target's file system
    } cases[] = {
        {"-S", {"-S"}, SMALL},
        {"-S -b", {"-S", "-b"}, SMALL},
        {"-S -C, changed contents", {"-S", "-C"}, SMALL},
        {"-S", {"-S"}, LARGE},
        {"-S -b", {"-S", "-b"}, LARGE},
        {"-S -C, changed contents", {"-S", "-C"}, LARGE},
        // Neither is synced: there are no data, or (on XFS) a clone shares
        // the source's, which the kernel writes out before cloning.
        {"-S, empty source", {"-S"}, 0},
        {"-S, fresh source beside the target", {"-S"}, LARGE, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.label) + ", " + std::to_string(c.size) + " bytes");
        std::string old_bytes = ts::random_bytes(SMALL, 61), new_bytes = ts::random_bytes(c.size, 62);
        std::string source = c.source_beside ? fs / "source" : temp / "source";
        std::string target = fs / "target", backup = target + ".old";
        std::map<std::string, int> found, backups;
        for (int round = 0; round < ROUNDS; ++round) {
            unlink(backup.c_str());
            ts::write_file(target, old_bytes);
            sync_file(target);
            ts::write_file(source, new_bytes);
            std::vector<std::string> args = c.options;
            args.insert(args.end(), {source, target});
            auto r = ts::install(args);
            ASSERT_EQ(r.status, 0) << r.err;
            cut_power();
            if (HasFatalFailure() || IsSkipped()) return;
            ++found[what_is(target, old_bytes, new_bytes)];
            if (c.options.size() > 1 && c.options[1] == "-b")
                ++backups[what_is(backup, old_bytes, new_bytes)];
        }
        EXPECT_EQ(found["old"] + found["new"], ROUNDS) << "target after the cut: " << tally(found);
        if (!backups.empty()) {
            EXPECT_EQ(backups["old"], ROUNDS) << "backup after the cut: " << tally(backups);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(FileSystems, PowerCut, ::testing::Values("ext4", "xfs"),
                         [](const auto &info) { return std::string(info.param); });

}  // namespace
