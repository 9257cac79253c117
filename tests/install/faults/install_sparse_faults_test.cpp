// Injected failures while a source with holes is copied segment by segment:
// the same statuses, messages and removals as for any other source.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fault_helpers.h"

namespace {

// Kept as text so each number splices straight into the fiu command strings below.
const std::string ENOSPC_CODE = "28", EIO_CODE = "5", EFBIG_CODE = "27";

class SparseFaults : public ::testing::Test {
protected:
    void SetUp() override {
        // Skips with the helper's reason when fault injection cannot run here.
        if (auto why = ts::fiu_unusable(); !why.empty()) GTEST_SKIP() << why;
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        // Ten data segments of a few copy blocks each, 1 MiB apart, then a hole.
        int fd = open(source.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        for (int i = 0; i < 10; ++i) {
            // Each segment is 3 * 65536 + 123 = 196731 bytes, three whole blocks plus a short
            // tail, and gets its own seed so no two segments match.
            std::string bytes = ts::random_bytes(3 * 65536 + 123, 70 + i);
            // Widening i to off_t before the shift puts segment i at i MiB, e.g. the last one at 9
            // MiB, with holes between the segments.
            ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), off_t(i) << 20),
                      static_cast<ssize_t>(bytes.size()));
        }
        // Growing the file to 12 MiB leaves a trailing hole of almost 3 MiB after the last data,
        // so the copy must set the size on its own; the ftruncate case fails that step.
        ASSERT_EQ(ftruncate(fd, 12 << 20), 0);
        close(fd);
        // st_blocks counts 512-byte units, so about 1.9 MiB of data in a 12 MiB file shows far
        // fewer bytes than st_size where holes are kept.
        if (ts::stat_of(source).st_blocks * 512 >= ts::stat_of(source).st_size)
            GTEST_SKIP() << "the temporary folder's file system keeps no holes";
    }

    ts::TempDir temp;
    std::string source = temp / "sparse.bin";
    std::string dir = temp / "dest";
    std::string target = dir + "/target";
    // Placed as the existing target only in the -S case, and it must come through unchanged.
    std::string old_bytes = ts::random_bytes(3 * 65536 + 7, 2);
};

TEST_F(SparseFaults, FailuresInTheSegmentsAreReportedAsInTheLoop) {
    const std::string source_text = "install: " + source, target_text = "install: " + target;
    struct Case {
        const char *label;
        std::vector<std::string> options;
        std::string command;
        std::string message;
        bool old_target;  // an old target that -S must keep
    } cases[] = {
        {"first read",
         {},
         "enable name=posix/io/rw/read,failinfo=" + EIO_CODE + ",onetime",
         source_text + ": Input/output error\n",
         false},
        {"a later read",
         {},
         "enable_random name=posix/io/rw/read,failinfo=" + EIO_CODE + ",probability=0.1,onetime",
         source_text + ": Input/output error\n",
         false},
        {"first write",
         {},
         "enable name=posix/io/rw/write,failinfo=" + ENOSPC_CODE + ",onetime",
         target_text + ": No space left on device\n",
         false},
        {"a later write",
         {},
         "enable_random name=posix/io/rw/write,failinfo=" + ENOSPC_CODE + ",probability=0.1,onetime",
         target_text + ": No space left on device\n",
         false},
        {"short write",
         {},
         "enable name=posix/io/rw/write/reduce",
         target_text + ": Input/output error\n",
         false},
        {"setting the size",
         {},
         "enable name=posix/io/rw/ftruncate,failinfo=" + EFBIG_CODE,
         target_text + ": File too large\n",
         false},
        {"read with -S",
         {"-S"},
         "enable name=posix/io/rw/read,failinfo=" + EIO_CODE + ",onetime",
         source_text + ": Input/output error\n",
         true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {source, target});
        // Random points may miss a whole run; try again until one strikes.
        ts::RunResult r;
        // A run ending with status 0 means the random point never struck, so the target is reset
        // and the run repeated, at most 20 times.
        for (int attempt = 0; attempt < 20 && r.status <= 0; ++attempt) {
            if (c.old_target)
                ts::write_file(target, old_bytes);
            else
                unlink(target.c_str());
            r = ts::install_under_fiu({c.command}, args);
        }
        // Every failing call gives status 71; reads name the source, while writes and size setting
        // name the target.
        EXPECT_EQ(r.status, 71);
        EXPECT_EQ(r.err, c.message);
        if (c.old_target) {
            EXPECT_TRUE(ts::read_file(target) == old_bytes) << "the old target was changed";
            // With -S only the untouched target may remain, and no temporary.
            EXPECT_EQ(ts::unexpected_entries(dir, {"target"}), std::vector<std::string>{});
        } else {
            // Without -S the partly written target is removed, leaving the folder empty.
            EXPECT_EQ(ts::unexpected_entries(dir, {}), std::vector<std::string>{});
        }
    }
}

}  // namespace
