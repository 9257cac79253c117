// Paths the installer builds itself (joined target, temporary, backup) must
// fit their 1024-byte buffers; a name that does not fit is refused before
// anything is written, never silently cut short.
#include "install_test_util.h"

#include <regex>

using namespace install_test;

namespace {

// Size of the installer's path buffers, the terminating NUL included.
constexpr size_t PATH_BUFFER = 1024;
// regex_match must match the whole error output, so it has to be exactly one line that starts with
// the program name and ends with the reason and its newline.
const std::regex too_long("install: [^\n]*: File name too long\n");

class PathLimits : public ::testing::Test {
protected:
    ts::TempDir tmp;
};

TEST_F(PathLimits, JoinedTargetPath) {
    std::string dir = deep_dir(tmp / "deep", 980);
    for (size_t joined : {1023u, 1024u, 1100u}) {
        SCOPED_TRACE(joined);
        // The name fills what is left after dir and the slash, so dir + "/" + name is exactly
        // joined bytes: 1023 plus its NUL fits the 1024-byte buffer, while 1024 and 1100 do not.
        std::string name(joined - dir.size() - 1, 's');
        ts::write_file(tmp / name, "contents\n");
        auto r = install({"-v", tmp / name, dir});
        if (joined < PATH_BUFFER) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(ts::read_file(dir + "/" + name), "contents\n");
            unlink((dir + "/" + name).c_str());
        } else {
            EXPECT_EQ(r.status, 71);
            EXPECT_TRUE(std::regex_match(r.err, too_long)) << r.err;
            EXPECT_EQ(r.out, "");
        }
        // On success the installed file is unlinked first, so in both outcomes an empty folder
        // shows that no temporary or partial file was left.
        EXPECT_EQ(ts::list_dir(dir), std::vector<std::string>{});
    }
}

// The target fits but its directory plus "INS@XXXX" does not.
TEST_F(PathLimits, TemporaryPath) {
    for (bool into_directory : {false, true}) {
        for (size_t dir_length : {1014u, 1015u, 1016u}) {
            SCOPED_TRACE((into_directory ? "into a directory, " : "file to file, ") +
                         std::to_string(dir_length));
            // Each case gets its own base folder, so the deep folders of earlier cases do not
            // collide with this one.
            std::string base = tmp / (std::to_string(dir_length) + (into_directory ? "d" : "f"));
            ASSERT_EQ(mkdir(base.c_str(), 0755), 0);
            std::string dir = deep_dir(base, dir_length);
            std::string target = dir + "/ab";
            ts::write_file(tmp / "ab", "new\n");
            ts::write_file(target, "old\n");
            auto r = into_directory ? install({"-S", tmp / "ab", dir})
                                    : install({"-S", tmp / "ab", target});
            // "/INS@XXXX" is 9 bytes: 1014 + 9 = 1023 fits and 1015 + 9 = 1024 does not, while the
            // target, 3 bytes past dir, fits in every case.
            bool fits = dir_length + std::string("/INS@XXXX").size() < PATH_BUFFER;
            if (fits) {
                EXPECT_EQ(r.status, 0) << r.err;
                EXPECT_EQ(ts::read_file(target), "new\n");
            } else {
                EXPECT_EQ(r.status, 71);
                EXPECT_TRUE(std::regex_match(r.err, too_long)) << r.err;
                EXPECT_EQ(ts::read_file(target), "old\n");
            }
            // Only the target remains, so no temporary built from the pattern was left behind.
            EXPECT_EQ(ts::list_dir(dir), std::vector<std::string>{"ab"});
        }
    }
}

// target + suffix reaching 1024 bytes is refused with its own message.
TEST_F(PathLimits, BackupName) {
    // A target length plus suffix length below 1024 fits: 1019 + 4 = 1023 and 1017 + 6 = 1023 fit,
    // while 1020 + 4 and 1018 + 6 reach 1024 and are refused.
    struct {
        size_t target_length;
        const char *suffix;
        bool fits;
    } cases[] = {
        {1019, ".old", true}, {1020, ".old", false}, {1018, ".bakup", false}, {1017, ".bakup", true},
    };
    int n = 0;
    for (const auto &c : cases) {
        // Each case runs with and without -S, and both must behave the same way.
        for (bool safe : {false, true}) {
            SCOPED_TRACE(std::to_string(c.target_length) + c.suffix + (safe ? " -S" : ""));
            std::string base = tmp / ("b" + std::to_string(n++));
            ASSERT_EQ(mkdir(base.c_str(), 0755), 0);
            // The folder is 101 bytes shorter than the target, so the slash and the 100-byte name
            // make exactly target_length, which the next assertion checks.
            std::string dir = deep_dir(base, c.target_length - 101);
            std::string target = dir + "/" + std::string(100, 'n');
            ASSERT_EQ(target.size(), c.target_length);
            ts::write_file(tmp / "src", "new\n");
            ts::write_file(target, "old\n");
            std::vector<std::string> args{"-B", c.suffix, tmp / "src", target};
            if (safe) args.insert(args.begin(), "-S");
            auto r = install(args);
            if (c.fits) {
                EXPECT_EQ(r.status, 0) << r.err;
                EXPECT_EQ(ts::read_file(target), "new\n");
                EXPECT_EQ(ts::read_file(target + c.suffix), "old\n");
            } else {
                EXPECT_EQ(r.status, 71);
                EXPECT_EQ(r.err, "install: " + target + ": backup filename too long\n");
                EXPECT_EQ(ts::read_file(target), "old\n");
                // No backup was made beside the untouched target.
                EXPECT_EQ(ts::list_dir(dir), std::vector<std::string>{std::string(100, 'n')});
            }
            EXPECT_EQ(temporaries(dir), std::vector<std::string>{});
        }
    }
}

}  // namespace
