// System-call failures injected with libfiu into the real installer: after each
// one the status and message are the documented ones, the file being written is
// gone, and the old target (safe copy) or the backup is whole.
//
// libfiu fails every call of the wrapped function, including the single
// write() our diagnostics go out with. So write failures are "onetime" (the
// copy's write fails, the message's succeeds) and short writes use the reduce
// point, which our message loop survives by writing the rest.
#include <algorithm>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

#include "fault_helpers.h"
#include "strip_script.h"

namespace {

const std::string ENOSPC_CODE = "28", EIO_CODE = "5", EXDEV_CODE = "18", EAGAIN_CODE = "11";

class SyscallFaults : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = ts::fiu_unusable(); !why.empty()) GTEST_SKIP() << why;
        ts::write_file(source, new_bytes);
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    }

    // An existing target holding old_bytes.
    void place_old_target() { ts::write_file(target, old_bytes); }

    // Nothing but `names` (and no temporary) is left in the target folder.
    void expect_only(const std::vector<std::string> &names) {
        EXPECT_EQ(ts::unexpected_entries(dir, names), std::vector<std::string>{});
    }

    ts::TempDir temp;
    std::string source = temp / "source.bin";
    std::string dir = temp / "dest";
    std::string target = dir + "/target";
    std::string backup = target + ".old";
    // Several copy blocks each, so a fault can strike mid-file.
    std::string new_bytes = ts::random_bytes(20 * 65536 + 123, 1);
    std::string old_bytes = ts::random_bytes(3 * 65536 + 7, 2);
};

// Run until the injected fault has struck (random points may miss a whole run).
ts::RunResult until_failed(const std::vector<std::string> &commands, const std::vector<std::string> &args,
                           const std::function<void()> &reset) {
    ts::RunResult result;
    for (int attempt = 0; attempt < 20; ++attempt) {
        reset();
        result = ts::install_under_fiu(commands, args);
        if (result.status != 0) break;
    }
    return result;
}

TEST_F(SyscallFaults, FailedWriteRemovesTheNewTarget) {
    struct Case {
        const char *what;
        std::string command;
    } cases[] = {
        {"first write", "enable name=posix/io/rw/write,failinfo=" + ENOSPC_CODE + ",onetime"},
        {"a later write",
         "enable_random name=posix/io/rw/write,failinfo=" + ENOSPC_CODE + ",probability=0.15,onetime"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        auto r = until_failed({c.command}, {source, target}, [&] { unlink(target.c_str()); });
        EXPECT_EQ(r.status, 71);
        EXPECT_EQ(r.err, "install: " + target + ": No space left on device\n");
        expect_only({});
    }
}

TEST_F(SyscallFaults, ShortWriteReportsEioAndRemovesTheFile) {
    auto r = ts::install_under_fiu({"enable name=posix/io/rw/write/reduce"}, {source, target});
    EXPECT_EQ(r.status, 71);
    EXPECT_EQ(r.err, "install: " + target + ": Input/output error\n");
    expect_only({});
}

TEST_F(SyscallFaults, ShortWriteWithSafeCopyKeepsTheOldTarget) {
    place_old_target();
    auto r = ts::install_under_fiu({"enable name=posix/io/rw/write/reduce"}, {"-S", source, target});
    EXPECT_EQ(r.status, 71);
    EXPECT_EQ(ts::mask_temporaries(r.err), "install: " + dir + "/INS@XXXX: Input/output error\n");
    EXPECT_EQ(ts::read_file(target), old_bytes);
    expect_only({"target"});
}

TEST_F(SyscallFaults, FailedWriteWithBackupKeepsTheBackup) {
    place_old_target();
    auto r = ts::install_under_fiu({"enable name=posix/io/rw/write,failinfo=" + ENOSPC_CODE + ",onetime"},
                                   {"-b", source, target});
    EXPECT_EQ(r.status, 71);
    EXPECT_EQ(r.err, "install: " + target + ": No space left on device\n");
    EXPECT_EQ(ts::read_file(backup), old_bytes);
    expect_only({"target.old"});
}

TEST_F(SyscallFaults, FailedReadRemovesTheFileAndNamesTheSource) {
    struct Case {
        const char *what;
        std::vector<std::string> options;
        std::string command;
        bool old_target;
    } cases[] = {
        {"first read", {}, "enable name=posix/io/rw/read,failinfo=" + EIO_CODE + ",onetime", false},
        {"a later read",
         {},
         "enable_random name=posix/io/rw/read,failinfo=" + EIO_CODE + ",probability=0.15,onetime",
         false},
        {"safe copy", {"-S"}, "enable name=posix/io/rw/read,failinfo=" + EIO_CODE + ",onetime", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {source, target});
        auto r = until_failed({c.command}, args, [&] {
            if (c.old_target)
                place_old_target();
            else
                unlink(target.c_str());
        });
        EXPECT_EQ(r.status, 71);
        EXPECT_EQ(r.err, "install: " + source + ": Input/output error\n");
        if (c.old_target) {
            EXPECT_EQ(ts::read_file(target), old_bytes);
            expect_only({"target"});
        } else {
            expect_only({});
        }
    }
}

// A read that fails while comparing only makes the files count as different.
TEST_F(SyscallFaults, FailedReadWhileComparingRewritesTheTarget) {
    // An old modification time shows whether the file was written again.
    ts::write_file(target, new_bytes);
    ts::make_old(target);
    auto r = ts::install_under_fiu({"enable name=posix/io/rw/read,failinfo=" + EIO_CODE + ",onetime"},
                                   {"-C", "-m", "644", source, target});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(ts::read_file(target), new_bytes);
    EXPECT_FALSE(ts::still_old(target));
}

TEST_F(SyscallFaults, FailedRenameKeepsTheOldTarget) {
    const std::string text = ": Invalid cross-device link\n";
    struct Case {
        std::vector<std::string> options;
        std::string message;
    } cases[] = {
        {{"-S"}, "install: rename: " + dir + "/INS@XXXX to " + target + text},
        {{"-S", "-b"}, "install: rename: " + target + " to " + backup + text},
        {{"-b"}, "install: rename: " + target + " to " + backup + text},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.options.size() == 2 ? "-S -b" : c.options[0]);
        place_old_target();
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {source, target});
        auto r = ts::install_with_failing_calls("renameat:" + EXDEV_CODE, args);
        EXPECT_EQ(r.status, 71);
        EXPECT_EQ(ts::mask_temporaries(r.err), c.message);
        EXPECT_EQ(ts::read_file(target), old_bytes);
        expect_only({"target"});
    }
}

// With -S the new file is synced before any name moves: when that fails,
// nothing is renamed or linked, not even the old file to its backup name.
TEST_F(SyscallFaults, FailedSyncKeepsTheOldTarget) {
    for (bool backup_asked : {false, true}) {
        SCOPED_TRACE(backup_asked ? "-S -b" : "-S");
        place_old_target();
        std::vector<std::string> args{"-S"};
        if (backup_asked) args.push_back("-b");
        args.insert(args.end(), {source, target});
        auto r = ts::install_under_fiu({"enable name=posix/io/sync/fdatasync,failinfo=" + EIO_CODE}, args);
        EXPECT_EQ(r.status, 71);
        EXPECT_EQ(ts::mask_temporaries(r.err),
                  "install: fdatasync: " + dir + "/INS@XXXX: Input/output error\n");
        EXPECT_EQ(ts::read_file(target), old_bytes);
        expect_only({"target"});
    }
}

// With -S -b the backup is made first (a link of the old target); when the
// final rename fails, the old file is still the target, the backup whole, and
// the temporary gone.
TEST_F(SyscallFaults, FailedFinalRenameKeepsTheBackup) {
    place_old_target();
    auto r = ts::install_with_failing_calls("renameat:" + EXDEV_CODE + ":2", {"-S", "-b", source, target});
    EXPECT_EQ(r.status, 71);
    EXPECT_EQ(ts::mask_temporaries(r.err),
              "install: rename: " + dir + "/INS@XXXX to " + target + ": Invalid cross-device link\n");
    EXPECT_EQ(ts::read_file(backup), old_bytes);
    EXPECT_EQ(ts::read_file(target), old_bytes);
    expect_only({"target", "target.old"});
}

TEST_F(SyscallFaults, FailedForkForStripRemovesTheFile) {
    std::string strip = ts::strip_script(temp, "strip.sh", "");
    ts::RunOptions options;
    options.env_set = {"STRIPBIN=" + strip};
    for (bool safe_copy : {false, true}) {
        SCOPED_TRACE(safe_copy ? "-S over an old target" : "new target");
        if (safe_copy) place_old_target();
        std::vector<std::string> args{"-s"};
        if (safe_copy) args.push_back("-S");
        args.insert(args.end(), {source, target});
        auto r = ts::install_with_failing_calls("posix_spawnp:" + EAGAIN_CODE, args, options);
        EXPECT_EQ(r.status, 75);
        EXPECT_EQ(r.err, "install: fork: Resource temporarily unavailable\n");
        if (safe_copy) {
            EXPECT_EQ(ts::read_file(target), old_bytes);
            expect_only({"target"});
        } else {
            expect_only({});
        }
    }
    EXPECT_EQ(ts::strip_log(strip), "") << "the strip program never runs";
}

// A large source is copied by the kernel. When that copy stops half way (here
// the preloaded shim copies half, then fails with EIO), the read and write loop
// goes on from the offset reached: it finishes the copy, or meets the failure
// itself and names the source or the target as for any other copy.
TEST_F(SyscallFaults, KernelCopyStoppedHalfWayGoesOnInTheLoop) {
    std::string large = ts::random_bytes(16 << 20, 9);
    ts::write_file(source, large);
    std::string log = temp / "copy_range.log";
    struct Case {
        const char *label;
        std::string command;  // libfiu's, for the loop's read or write
        int status;
        std::string err;
    } cases[] = {
        {"the loop finishes the copy", "", 0, ""},
        {"the loop's read fails", "enable name=posix/io/rw/read,failinfo=" + EIO_CODE + ",onetime", 71,
         "install: " + source + ": Input/output error\n"},
        {"the loop's write fails", "enable name=posix/io/rw/write,failinfo=" + ENOSPC_CODE + ",onetime", 71,
         "install: " + target + ": No space left on device\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        unlink(log.c_str());
        ts::RunOptions options;
        options.env_set = {"LD_PRELOAD=" + std::string(COPY_RANGE_PRELOAD) +
                               " /usr/lib/fiu/fiu_run_preload.so /usr/lib/fiu/fiu_posix_preload.so",
                           "FIU_ENABLE=" + c.command, "FIU_CTRL_FIFO=", "COPY_RANGE_PRELOAD_LOG=" + log};
        auto r = ts::install({"-m", "644", source, target}, options);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        EXPECT_TRUE(ts::exists(log)) << "the kernel copy was not tried";
        if (c.status == 0) {
            EXPECT_TRUE(ts::read_file(target) == large) << "installed bytes differ";
            unlink(target.c_str());
        }
        expect_only({});
    }
}

// The mapped routes are taken only on "ufs" and "cd9660", which Linux does not
// have; the preloaded shim makes every file look like ufs and notes each mmap.
class MappedRoute : public SyscallFaults {
protected:
    ts::RunResult run_mapped(const std::vector<std::string> &fiu_commands,
                             const std::vector<std::string> &args) {
        std::string enable;
        for (const auto &c : fiu_commands) enable += c + "\n";
        ts::RunOptions options;
        options.env_set = {"LD_PRELOAD=" + std::string(UFS_PRELOAD) +
                               " /usr/lib/fiu/fiu_run_preload.so /usr/lib/fiu/fiu_posix_preload.so",
                           "FIU_ENABLE=" + enable, "FIU_CTRL_FIFO=", "UFS_PRELOAD_LOG=" + log};
        return ts::install(args, options);
    }
    int mappings_tried() {
        if (!ts::exists(log)) return 0;
        std::string text = ts::read_file(log);
        unlink(log.c_str());
        return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
    }
    std::string log = temp / "mmap.log";
};

// With every read() failing, only the mappings can move and compare the data.
TEST_F(MappedRoute, CopiesAndComparesThroughTheMapping) {
    const std::string reads_fail = "enable name=posix/io/rw/read,failinfo=" + EIO_CODE;
    auto r = run_mapped({reads_fail}, {"-m", "644", source, target});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ts::read_file(target), new_bytes);
    EXPECT_EQ(mappings_tried(), 1) << "the copy should map its source once";

    ts::make_old(target);
    r = run_mapped({reads_fail}, {"-C", "-m", "644", source, target});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(ts::still_old(target)) << "equal contents were not found equal";
    EXPECT_EQ(mappings_tried(), 2) << "the compare should map both files";
}

TEST_F(MappedRoute, OnlySourcesUpToTheLimitAreCopiedByMapping) {
    const std::string reads_fail = "enable name=posix/io/rw/read,failinfo=" + EIO_CODE;
    for (size_t size : {8388608, 8388609}) {
        SCOPED_TRACE(size);
        std::string bytes = ts::random_bytes(size, 8);
        ts::write_file(source, bytes);
        auto r = run_mapped({reads_fail}, {"-m", "644", source, target});
        if (size == 8388608) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(ts::read_file(target), bytes);
        } else {
            EXPECT_EQ(r.status, 71);
            EXPECT_EQ(r.err, "install: " + source + ": Input/output error\n");
            expect_only({});
        }
    }
}

TEST_F(MappedRoute, FailedMappingFallsBackToReading) {
    const std::string mmap_fails = "enable name=posix/mm/mmap,failinfo=12";
    auto r = run_mapped({mmap_fails}, {"-m", "644", source, target});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ts::read_file(target), new_bytes);
    EXPECT_GE(mappings_tried(), 1);

    // Equal contents are still found equal by reading.
    ts::make_old(target);
    r = run_mapped({mmap_fails}, {"-C", "-m", "644", source, target});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(ts::still_old(target));
    EXPECT_GE(mappings_tried(), 1);

    // And different contents are found different.
    place_old_target();
    r = run_mapped({mmap_fails}, {"-C", "-m", "644", source, target});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ts::read_file(target), new_bytes);
}

TEST_F(MappedRoute, ShortWriteOfTheMappingReportsEio) {
    auto r = run_mapped({"enable name=posix/io/rw/write/reduce"}, {source, target});
    EXPECT_EQ(r.status, 71);
    EXPECT_EQ(r.err, "install: " + target + ": Input/output error\n");
    EXPECT_EQ(mappings_tried(), 1);
    expect_only({});
}

}  // namespace
