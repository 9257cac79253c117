// -S after a power cut: the target is the whole old file or the whole new
// one, and a backup the whole old one. The cut comes right after install
// has returned, with or without another program's fsync on the same file
// system committing its journal first, or in the middle of a call of many
// files: the file system is shut down without flushing its log, then
// unmounted and mounted again, as after a restart.
#include <csignal>
#include <fcntl.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

#include "install_helpers.h"
#include "loop_mount.h"
#include "strip_program.h"

namespace {

// Rounds per case: before the new file's data went to the disk ahead of the
// rename, every round of every case here lost them.
constexpr int ROUNDS = 4;
// Rounds of each case cut right after the call, and cut short.
constexpr int ROUNDS_RETURNED = 2;
constexpr int ROUNDS_CUT_SHORT = 1;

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
    // after_other_sync: another program's fsync commits the journal first.
    void cut_power(bool after_other_sync = true) {
        ASSERT_TRUE(fs.mounted());
        ASSERT_NE(ts::stat_of(fs.path()).st_dev, ts::stat_of(temp.path()).st_dev);
        if (after_other_sync) {
            ts::write_file(fs / "unrelated", "x");
            sync_file(fs / "unrelated");
        }
        auto r = ts::run({"xfs_io", "-x", "-c", "shutdown", fs.path()});
        if (r.status != 0) GTEST_SKIP() << "this kernel cannot shut " << GetParam() << " down: " << r.err;
        ASSERT_TRUE(fs.remount()) << fs.why_not();
    }

    // Everything on our file system on the disk.
    void sync_all() {
        int fd = open(fs.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << strerror(errno);
        EXPECT_EQ(syncfs(fd), 0) << strerror(errno);
        close(fd);
    }

    // A fresh folder on our file system with targets t0, t1, ... : those for
    // which exists(i) holds are old_bytes(i), on the disk. Sources s0, s1,
    // ... of new_bytes(i) on the other file system.
    void set_up_files(int count, const std::function<bool(int)> &exists) {
        ts::sh("rm -rf '" + fs / "dir" + "' '" + temp / "src" + "'");
        ASSERT_EQ(mkdir((fs / "dir").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((temp / "src").c_str(), 0755), 0);
        for (int i = 0; i < count; ++i) {
            if (exists(i)) ts::write_file(target(i), old_bytes(i));
            ts::write_file(source(i), new_bytes(i));
        }
        sync_all();
    }
    std::string target(int i) { return fs / "dir/t" + std::to_string(i); }
    std::string source(int i) { return temp / "src/t" + std::to_string(i); }
    static std::string old_bytes(int i) { return ts::random_bytes(4096 + i, 100 + i); }
    static std::string new_bytes(int i) { return ts::random_bytes(8192 + i, 200 + i); }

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

// Right after install -S has returned, with no other sync at all: every
// target is the whole new file, every backup the whole old one, and no
// temporary name is left.
TEST_P(PowerCut, SafeCopyIsOnTheDiskWhenItReturns) {
    const struct {
        const char *label;
        bool backup;
        int files;  // 1: the two-operand form; more: into the folder
        bool (*exists)(int);
    } cases[] = {
        {"-S, one existing target", false, 1, [](int) { return true; }},
        {"-S, one new target", false, 1, [](int) { return false; }},
        {"-S -b, one existing target", true, 1, [](int) { return true; }},
        {"-S -b, one new target", true, 1, [](int) { return false; }},
        {"-S, twenty targets, every other one new", false, 20, [](int i) { return i % 2 == 0; }},
        {"-S -b, twenty targets, every other one new", true, 20, [](int i) { return i % 2 == 0; }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        std::map<std::string, int> found, backups;
        int temporaries_left = 0;
        for (int round = 0; round < ROUNDS_RETURNED; ++round) {
            set_up_files(c.files, c.exists);
            if (HasFatalFailure()) return;
            std::vector<std::string> args = {"-S"};
            if (c.backup) args.push_back("-b");
            for (int i = 0; i < c.files; ++i) args.push_back(source(i));
            args.push_back(c.files == 1 ? target(0) : fs / "dir");
            auto r = ts::install(args);
            ASSERT_EQ(r.status, 0) << r.err;
            cut_power(false);
            if (HasFatalFailure() || IsSkipped()) return;
            for (int i = 0; i < c.files; ++i) {
                ++found[what_is(target(i), old_bytes(i), new_bytes(i))];
                if (c.backup && c.exists(i))
                    ++backups[what_is(target(i) + ".old", old_bytes(i), new_bytes(i))];
                if (c.backup && !c.exists(i)) {
                    EXPECT_FALSE(ts::exists(target(i) + ".old"));
                }
            }
            temporaries_left += static_cast<int>(ts::temporaries(fs / "dir").size());
        }
        int targets = ROUNDS_RETURNED * c.files;
        EXPECT_EQ(found["new"], targets) << "targets after the cut: " << tally(found);
        if (c.backup) {
            int with_backup = 0;
            for (int i = 0; i < c.files; ++i) with_backup += c.exists(i) ? ROUNDS_RETURNED : 0;
            EXPECT_EQ(backups["old"], with_backup) << "backups after the cut: " << tally(backups);
        }
        EXPECT_EQ(temporaries_left, 0);
    }
}

// A call of twenty files over existing targets cut short, then the power: a
// fault in the eleventh rename, an eleventh source that is not a regular
// file, the installer killed while it prepares the eleventh file. Every
// target is the whole old file or the whole new one; where a fatal error
// ended the run, the files before it are the new ones, on the disk.
TEST_P(PowerCut, ManyFilesCutShortAreOldOrNew) {
    constexpr int FILES = 20, FAILING = 10;  // t10, the eleventh
    const struct {
        const char *label;
        std::vector<std::string> options;
        const char *fault;  // FAILING_CALLS for the preloaded library, or null
        bool bad_source;    // the eleventh source a folder
        bool killed;        // the strip program kills the installer at the eleventh file
        bool before_are_new;
    } cases[] = {
        {"the eleventh rename fails", {"-S"}, "renameat:5:11", false, false, true},
        {"the eleventh source is a folder", {"-S"}, nullptr, true, false, true},
        {"killed at the eleventh file", {"-S", "-s"}, nullptr, false, true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
#ifdef SANITIZED_BUILD
        // The sanitizer's runtime must come first; a preloaded library cannot.
        if (c.fault) continue;
#endif
        std::map<std::string, int> found;
        for (int round = 0; round < ROUNDS_CUT_SHORT; ++round) {
            set_up_files(FILES, [](int) { return true; });
            if (HasFatalFailure()) return;
            if (c.bad_source) {
                unlink(source(FAILING).c_str());
                ASSERT_EQ(mkdir(source(FAILING).c_str(), 0755), 0);
            }
            ts::RunOptions options;
            if (c.fault)
                options.env_set = {std::string("LD_PRELOAD=") + FAILING_CALLS_PRELOAD,
                                   std::string("FAILING_CALLS=") + c.fault};
            ts::TempDir scratch;
            if (c.killed) {
                std::string strip = ts::strip_script(scratch, "strip",
                                                     "echo x >> '" + scratch / "count" +
                                                         "'; "
                                                         "[ $(wc -l < '" +
                                                         scratch / "count" + "') -le " +
                                                         std::to_string(FAILING) + " ] || kill -KILL $PPID");
                options.env_set.push_back("STRIPBIN=" + strip);
            }
            std::vector<std::string> args = c.options;
            for (int i = 0; i < FILES; ++i) args.push_back(source(i));
            args.push_back(fs / "dir");
            auto r = ts::install(args, options);
            EXPECT_EQ(r.status, c.killed ? ts::killed_by(SIGKILL) : 71) << r.err;
            cut_power(false);
            if (HasFatalFailure() || IsSkipped()) return;
            for (int i = 0; i < FILES; ++i) {
                std::string now = what_is(target(i), old_bytes(i), new_bytes(i));
                ++found[now];
                if (c.before_are_new) {
                    EXPECT_EQ(now, i < FAILING ? "new" : "old") << target(i);
                }
            }
        }
        EXPECT_EQ(found["old"] + found["new"], ROUNDS_CUT_SHORT * FILES)
            << "targets after the cut: " << tally(found);
    }
}

INSTANTIATE_TEST_SUITE_P(FileSystems, PowerCut, ::testing::Values("ext4", "xfs"),
                         [](const auto &info) { return std::string(info.param); });

}  // namespace
