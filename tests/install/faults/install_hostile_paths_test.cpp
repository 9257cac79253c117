// Paths a careless or hostile caller may hand the installer: lengths around
// the 1024-byte buffers, odd characters, empty operands, symbolic links.
#include <sys/stat.h>
#include <unistd.h>

#include "fault_helpers.h"
#include "install_fixture.h"

namespace {

// Runs are made in the temporary folder (run_here), so that relative paths
// have exact lengths.
class HostilePaths : public ts::InstallTest {
protected:
    void SetUp() override { ts::write_file(tmp / "src", contents); }

    std::string contents = ts::random_bytes(70000, 9);
};

const std::string too_long = ": File name too long\n";

// A name that does not fit is refused before anything is written, never cut
// short; files named before it stay installed.
TEST_F(HostilePaths, JoinedTargetAtTheLimit) {
    // dir + "/" + "src" is 1023 bytes and fits; dir + "/" + "srcX" is 1024.
    std::string dir = ts::make_directory_of_length(tmp.path(), 1019);
    const std::string installed = "install: src -> " + dir + "/src\n";
    auto r = run_here({"-v", "src", dir});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, installed);
    EXPECT_EQ(ts::read_file(tmp / dir + "/src"), contents);
    ASSERT_EQ(unlink((tmp / dir + "/src").c_str()), 0);

    ts::write_file(tmp / "srcX", "x");
    r = run_here({"-v", "src", "srcX", dir});
    EXPECT_EQ(r.status, 71);
    EXPECT_EQ(r.out, installed);
    EXPECT_EQ(r.err, "install: " + dir + "/srcX" + too_long);
    EXPECT_EQ(ts::list_dir(tmp / dir), std::vector<std::string>{"src"});
    EXPECT_EQ(ts::read_file(tmp / dir + "/src"), contents);

    // Far beyond the limit: joined, 1100 bytes.
    std::string name(1100 - dir.size() - 1, 's');
    ts::write_file(tmp / name, "x");
    r = run_here({"-v", name, dir});
    EXPECT_EQ(r.status, 71);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "install: " + dir + "/" + name + too_long);
    EXPECT_EQ(ts::list_dir(tmp / dir), std::vector<std::string>{"src"});
}

// The target fits but its directory plus "INS@XXXX" does not, named as a file
// or reached through its directory.
TEST_F(HostilePaths, TemporaryPathAtTheLimit) {
    // The temporary is the target's directory part, "INS@XXXX" and a NUL.
    for (bool into_directory : {false, true}) {
        for (size_t length : {1014, 1015, 1016}) {
            SCOPED_TRACE((into_directory ? "into the directory, " : "file to file, ") +
                         std::to_string(length));
            std::string dir = ts::make_directory_of_length(tmp.path(), length);
            std::string target = dir + "/src";
            ts::write_file(tmp / target, "old");
            auto r = run_here({"-S", "src", into_directory ? dir : target});
            if (length == 1014) {
                EXPECT_EQ(r.status, 0) << r.err;
                EXPECT_EQ(ts::read_file(tmp / target), contents);
            } else {
                EXPECT_EQ(r.status, 71);
                EXPECT_EQ(r.err, "install: " + target + too_long);
                EXPECT_EQ(ts::read_file(tmp / target), "old");
            }
            EXPECT_EQ(ts::list_dir(tmp / dir), std::vector<std::string>{"src"});
            ts::sh("rm -rf '" + tmp.path() + "/" + dir.substr(0, dir.find('/')) + "'");
        }
    }
}

// target + suffix reaching 1024 bytes is refused with its own message.
TEST_F(HostilePaths, BackupNameAtTheLimit) {
    std::string dir = ts::make_directory_of_length(tmp.path(), 1000);
    struct {
        std::vector<std::string> options;
        std::string suffix;
        size_t name_length;  // of the target's last component
        bool fits;
    } cases[] = {
        // target + ".old" is 1023, then 1024 bytes
        {{"-b"}, ".old", 18, true},
        {{"-b"}, ".old", 19, false},
        // target + ".bakup" is 1023, then 1024 bytes
        {{"-B", ".bakup"}, ".bakup", 16, true},
        {{"-B", ".bakup"}, ".bakup", 17, false},
    };
    for (const auto &c : cases) {
        for (bool safe_copy : {false, true}) {
            SCOPED_TRACE(c.options.back() + " " + std::to_string(c.name_length) + (safe_copy ? " -S" : ""));
            std::string name(c.name_length, 'n');
            std::string target = dir + "/" + name;
            ts::write_file(tmp / target, "old");
            std::vector<std::string> args = c.options;
            if (safe_copy) args.insert(args.begin(), "-S");
            args.insert(args.end(), {"src", target});
            auto r = run_here(args);
            if (c.fits) {
                EXPECT_EQ(r.status, 0) << r.err;
                EXPECT_EQ(ts::read_file(tmp / target), contents);
                EXPECT_EQ(ts::read_file(tmp / target + c.suffix), "old");
            } else {
                EXPECT_EQ(r.status, 71);
                EXPECT_EQ(r.err, "install: " + target + ": backup filename too long\n");
                EXPECT_EQ(ts::read_file(tmp / target), "old");
                EXPECT_EQ(ts::list_dir(tmp / dir), std::vector<std::string>{name});
            }
            EXPECT_EQ(ts::temporaries(tmp / dir), std::vector<std::string>{});
            ts::sh("rm -f '" + tmp.path() + "/" + dir + "'/*");
        }
    }
}

// Where the installer builds no path of its own, only the system's limits apply.
TEST_F(HostilePaths, LongPathsWithoutBuiltNamesWork) {
    std::string dir = ts::make_directory_of_length(tmp.path(), 1500);
    auto r = run_here({"src", dir + "/file"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ts::read_file(tmp / dir + "/file"), contents);
    r = run_here({"-d", dir + "/x/y"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(S_ISDIR(ts::stat_of(tmp / dir + "/x/y").st_mode));
}

TEST_F(HostilePaths, NamesWithBlanksNewlinesAndDashes) {
    const std::vector<std::string> names{"with space", "new\nline", "-dash",      " lead",
                                         "tab\there",  "*?[glob]",  "back\\slash"};
    ASSERT_EQ(run_here({"-d", "-m", "755", "--", "-dir/\nsub dir"}).status, 0);
    std::string dir = "-dir/\nsub dir";
    std::vector<std::string> args{"-m", "640", "--"};
    for (const auto &name : names) {
        ts::write_file(tmp / name, "contents of " + name);
        args.push_back(name);
    }
    args.push_back(dir);
    auto r = run_here(args);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> sorted = names;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(ts::list_dir(tmp / dir), sorted);
    for (const auto &name : names) {
        EXPECT_EQ(ts::read_file(tmp / dir + "/" + name), "contents of " + name);
        EXPECT_EQ(ts::stat_of(tmp / dir + "/" + name).st_mode & 07777, 0640u);
    }

    // File to file, verbose: the names are printed as they are, but for
    // bytes that would forge a line or drive the terminal.
    r = run_here({"-v", "--", "-dash", "new\nline target"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "install: -dash -> new\\nline target\n");
    EXPECT_EQ(ts::read_file(tmp / "new\nline target"), "contents of -dash");
    const struct {
        std::vector<std::string> args;
        const char *out;
        const char *err;
    } printed[] = {
        {{"-v", "--", "new\nline", "evil\ninstall: evil -> passwd"},
         "install: new\\nline -> evil\\ninstall: evil -> passwd\n",
         ""},
        {{"-v", "-d", "\x1b[2J\xc3\xa9"}, "install: mkdir \\033[2J\xc3\xa9\n", ""},
        {{"--", "no\nsuch", "x"}, "", "install: no\\nsuch: No such file or directory\n"},
    };
    for (const auto &p : printed) {
        SCOPED_TRACE(p.args.back());
        r = run_here(p.args);
        EXPECT_EQ(r.out, p.out);
        EXPECT_EQ(r.err, p.err);
    }

    // Without "--" a leading dash is an option: usage, and nothing is created.
    r = run_here({"-dash", "elsewhere"});
    EXPECT_EQ(r.status, 64);
    EXPECT_NE(r.err.find("usage: install"), std::string::npos);
    EXPECT_FALSE(ts::exists(tmp / "elsewhere"));
}

TEST_F(HostilePaths, EmptyOperands) {
    ASSERT_EQ(mkdir((tmp / "dir").c_str(), 0755), 0);
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"", "target"}, "install: : No such file or directory\n"},
        {{"src", ""}, "install: : No such file or directory\n"},
        {{"", "dir"}, "install: : No such file or directory\n"},
        {{"-d", ""}, "install: mkdir : No such file or directory\n"},
    };
    for (const auto &c : cases) {
        auto r = run_here(c.args);
        EXPECT_EQ(r.status, 71);
        EXPECT_EQ(r.err, c.message);
    }
    EXPECT_EQ(ts::list_dir(tmp.path()), (std::vector<std::string>{"dir", "src"}));
    EXPECT_EQ(ts::list_dir(tmp / "dir"), std::vector<std::string>{});
}

TEST_F(HostilePaths, SameFileThroughALink) {
    ASSERT_EQ(symlink("src", (tmp / "soft").c_str()), 0);
    ASSERT_EQ(link((tmp / "src").c_str(), (tmp / "hard").c_str()), 0);
    // A link at the target is replaced, never followed: "soft" as target is
    // not the source.
    for (const auto &pair :
         std::vector<std::pair<std::string, std::string>>{{"soft", "src"}, {"src", "hard"}}) {
        for (const char *option : {"-c", "-S"}) {
            auto r = run_here({option, pair.first, pair.second});
            EXPECT_EQ(r.status, 64);
            EXPECT_EQ(r.err, "install: " + pair.first + " and " + pair.second + " are the same file\n");
        }
    }
    EXPECT_EQ(ts::read_file(tmp / "src"), contents);
    EXPECT_EQ(ts::stat_of(tmp / "src").st_nlink, 2u);
}

TEST_F(HostilePaths, TargetDirectoryThroughALink) {
    ASSERT_EQ(mkdir((tmp / "real").c_str(), 0755), 0);
    ASSERT_EQ(symlink("real", (tmp / "linked").c_str()), 0);
    auto r = run_here({"-m", "644", "src", "linked"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ts::read_file(tmp / "real/src"), contents);
    r = run_here({"-d", "linked/sub"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(S_ISDIR(ts::stat_of(tmp / "real/sub").st_mode));
    struct stat link_status;
    ASSERT_EQ(lstat((tmp / "linked").c_str(), &link_status), 0);
    EXPECT_TRUE(S_ISLNK(link_status.st_mode));
}

// A link left where the new target goes is never written through: it is
// replaced, and when it cannot be removed, the run fails without writing.
TEST_F(HostilePaths, DanglingLinkAtTheTargetIsNotFollowed) {
    ASSERT_EQ(symlink("victim", (tmp / "target").c_str()), 0);
    auto r = run_here({"src", "target"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ts::read_file(tmp / "target"), contents);
    EXPECT_FALSE(ts::exists(tmp / "victim"));
}

TEST_F(HostilePaths, LinkThatCannotBeRemovedIsNotWrittenThrough) {
    if (auto why = ts::preload_unusable(); !why.empty()) GTEST_SKIP() << why;
    ts::write_file(tmp / "victim", "precious");
    ASSERT_EQ(symlink("victim", (tmp / "target").c_str()), 0);
    ts::RunOptions options;
    options.cwd = tmp.path();
    auto r = ts::install_with_failing_calls("unlinkat:13", {"src", "target"}, options);
    EXPECT_EQ(r.status, 71);
    EXPECT_EQ(r.err, "install: target: Permission denied\n");
    EXPECT_EQ(ts::read_file(tmp / "victim"), "precious");
}

}  // namespace
