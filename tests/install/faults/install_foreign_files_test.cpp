// Files the installer did not write, found where it works: a symbolic link
// at the target, and whatever a strip program hands back (a failure of its
// own, or something other than the file it was given at that name).
#include <sys/stat.h>
#include <unistd.h>

#include "install_fixture.h"
#include "strip_script.h"
#include "test_support.h"

namespace {

// A symbolic link at the target is replaced by the new file, never followed
// and never a failure: a dangling one, one to /dev/null and one to a file, in
// both forms, with and without -S, -C and -b.
TEST(LinkAtTheTarget, IsReplacedNeverFollowed) {
    ts::TempDir tmp;
    const std::string contents = "#!/bin/sh\necho installed\n";
    ts::write_file(tmp / "src", contents, 0755);
    ts::write_file(tmp / "named", "named by the link\n");
    ASSERT_EQ(mkdir((tmp / "dest").c_str(), 0755), 0);
    const std::string target = tmp / "dest/src";
    const struct {
        const char *label;
        std::string to;
    } links[] = {{"dangling", "nowhere"}, {"to /dev/null", "/dev/null"}, {"to a file", tmp / "named"}};
    const std::vector<std::vector<std::string>> option_sets = {{},     {"-S"},       {"-C"},
                                                               {"-b"}, {"-S", "-b"}, {"-C", "-b"}};
    for (const auto &link : links) {
        for (bool into_directory : {false, true}) {
            for (const auto &options : option_sets) {
                std::string label = std::string(link.label) + (into_directory ? ", into the directory" : "");
                for (const auto &option : options) label += " " + option;
                SCOPED_TRACE(label);
                ts::sh("rm -f '" + tmp.path() + "'/dest/*");
                ASSERT_EQ(symlink(link.to.c_str(), target.c_str()), 0);
                std::vector<std::string> args = options;
                args.insert(args.end(), {"src", into_directory ? "dest" : "dest/src"});
                ts::RunOptions run_options;
                run_options.cwd = tmp.path();
                ts::RunResult r = ts::install(args, run_options);
                EXPECT_EQ(r.status, 0);
                EXPECT_EQ(r.err, "");
                struct stat st;
                ASSERT_EQ(lstat(target.c_str(), &st), 0);
                EXPECT_TRUE(S_ISREG(st.st_mode)) << "the link itself is replaced";
                EXPECT_EQ(ts::read_file_or_empty(target), contents);
                // Nothing reached through the link, and a backup is the link itself.
                EXPECT_FALSE(ts::exists(tmp / "dest/nowhere"));
                EXPECT_EQ(ts::read_file(tmp / "named"), "named by the link\n");
                EXPECT_TRUE(S_ISCHR(ts::stat_of("/dev/null").st_mode));
                if (lstat((target + ".old").c_str(), &st) == 0) {
                    EXPECT_TRUE(S_ISLNK(st.st_mode));
                }
                EXPECT_EQ(ts::temporaries(tmp / "dest"), std::vector<std::string>{});
            }
        }
    }
}

class StripProgram : public ts::InstallTest {
protected:
    void SetUp() override { ts::write_file(tmp / "src", contents, 0755); }

    // Runs `install [-S] src t` with body as the strip program; t holds the
    // old bytes first when `over_old` (the strip program then works on a
    // temporary). Checks what every failure must leave.
    ts::RunResult strip_with(const std::string &body, bool over_old) {
        // What a run of today's code may have left there: anything, a directory too.
        ts::sh("rm -rf '" + tmp / "t" + "' '" + tmp.path() + "'/INS@*");
        if (over_old) ts::write_file(tmp / "t", "old\n", 0755);
        program = ts::strip_script(scripts, "strip", body);
        ts::RunOptions options;
        options.env_set = {"STRIPBIN=" + program};
        options.timeout_ms = 10000;  // a FIFO left at the name must not hang the run
        std::vector<std::string> args{"-s", "src", "t"};
        if (over_old) args.insert(args.begin(), "-S");
        ts::RunResult r = run_here(args, options);
        if (over_old)
            EXPECT_EQ(ts::read_file(tmp / "t"), "old\n");
        else
            EXPECT_FALSE(ts::exists(tmp / "t")) << "the name worked on is removed";
        EXPECT_EQ(ts::temporaries(tmp.path()), std::vector<std::string>{});
        return r;
    }

    ts::TempDir scripts;
    std::string program;  // STRIPBIN of the last run
    std::string contents = "#!/bin/sh\necho installed\n";
};

TEST_F(StripProgram, FailureIsNamedAsTheStripPrograms) {
    const struct {
        const char *body;
        std::string message;  // after "install: strip program `PROG' "
    } cases[] = {
        {"exit 3", "exited with status 3"},
        {"kill -SEGV $$", "was killed by signal 11"},
    };
    for (const auto &c : cases) {
        for (bool over_old : {false, true}) {
            SCOPED_TRACE(std::string(c.body) + (over_old ? ", -S over an old target" : ", new target"));
            ts::RunResult r = strip_with(c.body, over_old);
            EXPECT_EQ(r.status, 70);
            EXPECT_EQ(r.err, "install: strip program `" + program + "' " + c.message + "\n");
        }
    }
}

// What is at the name after the strip program is opened without following a
// link or waiting on a FIFO, and kept only when it is a regular file of ours
// with one link.
TEST_F(StripProgram, OnlyOurOwnRegularFileIsKept) {
    ts::OrdinaryUser user;
    bool other_owner_possible = ts::find_ordinary_user(user).empty() && ts::is_root();
    const std::string extra = scripts / "extra";
    const std::string wrong_type = "Inappropriate file type or format", not_ours = "not the file written";
    const struct {
        const char *label;
        std::string body;
        std::string message;
        bool needs_other_user;
    } cases[] = {
        {"a directory", "rm -f \"$1\" && mkdir \"$1\"", wrong_type, false},
        {"a FIFO", "rm -f \"$1\" && mkfifo \"$1\"", wrong_type, false},
        {"a symbolic link", "rm -f \"$1\" && ln -s /etc/passwd \"$1\"", wrong_type, false},
        {"a second link", "rm -f '" + extra + "' && ln \"$1\" '" + extra + "'", not_ours, false},
        {"another owner", "chown " + std::to_string(user.uid) + " \"$1\"", not_ours, true},
    };
    for (const auto &c : cases) {
        if (c.needs_other_user && !other_owner_possible) continue;  // giving a file away needs root
        for (bool over_old : {false, true}) {
            SCOPED_TRACE(std::string(c.label) + (over_old ? ", -S over an old target" : ", new target"));
            ts::RunResult r = strip_with(c.body, over_old);
            EXPECT_EQ(r.status, 71);
            EXPECT_EQ(r.err, "install: stripping t: " + c.message + "\n");
        }
    }
}

// Every failure removes the file being written, whichever step failed.
TEST(NoTemporaryLeft, OnAnyFailure) {
    ts::OrdinaryUser user;
    if (auto why = ts::find_ordinary_user(user); !why.empty()) GTEST_SKIP() << why;
    ts::TempDir temp, scripts;
    ASSERT_EQ(chmod(temp.path().c_str(), 0755), 0);
    // The user runs the strip program, which writes its log beside itself.
    ASSERT_EQ(chmod(scripts.path().c_str(), 0755), 0);
    ASSERT_EQ(chown(scripts.path().c_str(), user.uid, user.gid), 0);
    const std::string dir = temp / "out", target = dir + "/t";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    ASSERT_EQ(chown(dir.c_str(), user.uid, user.gid), 0);
    ts::write_file(temp / "src", "#!/bin/sh\n", 0755);
    const struct {
        const char *label;
        std::vector<std::string> options;
        std::string strip;
        mode_t old_mode;
        bool may_replace;  // replacing a target it may not read, in its own directory, is a clean ending too
    } cases[] = {
        {"-C -s over a target the user may not read", {"-C", "-s"}, "true", 0, true},
        {"-S -s with a strip program that leaves a link",
         {"-S", "-s"},
         "rm -f \"$1\" && ln -s t \"$1\"",
         0644,
         false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        ts::sh("rm -f '" + dir + "'/*");
        ts::write_file(target, "old\n", c.old_mode);
        ts::RunOptions options;
        options.env_set = {"STRIPBIN=" + ts::strip_script(scripts, "strip", c.strip)};
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {temp / "src", target});
        ts::RunResult r = ts::install(args, options, user.wrapper);
        if (c.may_replace && r.status == 0) {
            EXPECT_EQ(ts::read_file(target), "#!/bin/sh\n");
        } else {
            EXPECT_EQ(r.status, 71) << r.err;
        }
        EXPECT_EQ(ts::temporaries(dir), std::vector<std::string>{});
    }
}

}  // namespace
