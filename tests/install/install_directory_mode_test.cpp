// Directory mode (-d): walking and creating paths, the last component's
// attributes; and the same walk for the directories of a target (-D).
#include <unistd.h>

#include "install_helpers.h"

namespace {

// Fixture for -d and -D runs; is_dir uses stat, which follows symbolic links, so a link to a
// directory counts as one and a missing path gives false rather than failing the test.
class DirectoryMode : public ts::InstallTest {
protected:
    bool is_dir(const std::string &name) {
        struct stat st;
        return stat((tmp / name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
};

// One -d walk: the premade directories are made with 0755 before the run, the operands follow "-d
// -v", and out is the exact standard output, empty when nothing has to be created.
struct WalkCase {
    const char *label;
    std::vector<std::string> premade;  // directories made before the run
    std::vector<std::string> operands;
    std::string out;  // with -v
};

TEST_F(DirectoryMode, CreatesMissingComponentsInOrderAndReportsThem) {
    // Rows pin down the report's spelling: "a//b/" is reported as "a" then "a//b", keeping the
    // doubled slash and dropping the trailing one, and operands are walked in the order given.
    const WalkCase cases[] = {
        {"nested", {}, {"a/b/c"}, "install: mkdir a\ninstall: mkdir a/b\ninstall: mkdir a/b/c\n"},
        {"doubled and trailing slash", {}, {"a//b/"}, "install: mkdir a\ninstall: mkdir a//b\n"},
        {"partly there", {"a", "a/b"}, {"a/b/c/d"}, "install: mkdir a/b/c\ninstall: mkdir a/b/c/d\n"},
        {"all there", {"a", "a/b"}, {"a/b"}, ""},
        {"one operand", {}, {"single"}, "install: mkdir single\n"},
        {"several operands",
         {},
         {"p", "q/r", "p/s"},
         "install: mkdir p\ninstall: mkdir q\ninstall: mkdir q/r\ninstall: mkdir p/s\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        // Each row gets its own directory, so directories made by one row cannot satisfy a later
        // one.
        ts::TempDir fresh;
        for (const auto &d : c.premade) ASSERT_EQ(mkdir((fresh / d).c_str(), 0755), 0);
        std::vector<std::string> args{"-d", "-v"};
        args.insert(args.end(), c.operands.begin(), c.operands.end());
        ts::RunOptions options;
        // The run's working directory is the fresh one, so relative operands and the reported
        // prefixes resolve there.
        options.cwd = fresh.path();
        auto r = ts::install(args, options);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, c.out);
        // Every operand, however it is spelled, must end up as a directory.
        for (const auto &operand : c.operands)
            EXPECT_TRUE(S_ISDIR(ts::stat_of(fresh / operand).st_mode)) << operand;
    }
}

// An absolute operand reports each created prefix in full; the existing ancestors of tmp are not
// reported.
TEST_F(DirectoryMode, AbsolutePathReportsFullPrefixes) {
    auto r = ts::install({"-d", "-v", tmp / "x/y"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "install: mkdir " + tmp / "x" + "\ninstall: mkdir " + tmp / "x/y" + "\n");
    EXPECT_TRUE(is_dir("x/y"));
}

// Parents get 0755 reduced by the umask; only the full path gets mode and owner.
TEST_F(DirectoryMode, OnlyTheLastComponentGetsModeAndOwner) {
    std::vector<std::string> args{"-d", "-m", "711"};
    // Owners are only requested as root, since giving files to another user needs privilege;
    // otherwise only the mode is checked.
    if (ts::is_root()) args.insert(args.end(), {"-o", "4242", "-g", "4343"});
    for (const char *operand : {"a/b/c", "p//q/"}) args.push_back(operand);
    // With umask 027 the parents come out as 0755 & ~027 = 0750, while the last components get
    // exactly 0711 from -m.
    auto r = run_here(args, 027);
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char *parent : {"a", "a/b", "p"}) {
        EXPECT_EQ(ts::mode_of(tmp / parent), 0750u) << parent;
        EXPECT_EQ(ts::stat_of(tmp / parent).st_uid, geteuid()) << parent;
    }
    // "p//q/" is checked under its plain name p/q.
    for (const char *last : {"a/b/c", "p/q"}) {
        EXPECT_EQ(ts::mode_of(tmp / last), 0711u) << last;
        if (ts::is_root()) {
            EXPECT_EQ(ts::stat_of(tmp / last).st_uid, 4242u) << last;
            EXPECT_EQ(ts::stat_of(tmp / last).st_gid, 4343u) << last;
        }
    }
}

// An existing directory produces no mkdir line, yet -m is still applied to it.
TEST_F(DirectoryMode, ExistingDirectoryGetsTheMode) {
    ASSERT_EQ(mkdir((tmp / "e").c_str(), 0755), 0);
    auto r = run_here({"-d", "-v", "-m", "700", "e"}, 022);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(ts::mode_of(tmp / "e"), 0700u);
    // Without -m the default 0755 is applied, whatever the umask.
    r = run_here({"-d", "e"}, 077);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ts::mode_of(tmp / "e"), 0755u);
}

TEST_F(DirectoryMode, NonDirectoryComponentIsFatal) {
    ts::write_file(tmp / "f", "file");
    struct {
        const char *operand;
        const char *culprit;
    } cases[] = {{"f/g", "f"}, {"f", "f"}, {"ok/f/g", nullptr}};
    ASSERT_EQ(mkdir((tmp / "ok").c_str(), 0755), 0);
    ts::write_file(tmp / "ok/f", "file");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.operand);
        // The operand "after" comes second, so its absence proves the run stopped at the first
        // failure.
        auto r = run_here({"-d", c.operand, "after"}, 022);
        EXPECT_EQ(r.status, 71);
        EXPECT_EQ(r.err, std::string("install: ") + (c.culprit ? c.culprit : "ok/f") +
                             " exists but is not a directory\n");
        EXPECT_FALSE(ts::exists(tmp / "after")) << "the run must end at the first failure";
    }
    // The file in the way is left with its contents.
    EXPECT_EQ(ts::read_file(tmp / "f"), "file");
}

// -D makes what is missing of the target's directory as -d makes parents
// (0755 less the umask, ours), and only then installs the file with every
// other option as usual: -o, -g and -m are the file's alone. The mkdir lines
// come first, then the file's.
struct LeadingCase {
    const char *label;
    std::vector<std::string> premade;  // directories made with mode 0700 before the run
    std::vector<std::string> args;     // after -v; sources "a" and "b"
    // Expected exit status: 0, or 71 when a component of the path is a file.
    int status;
    std::string out;
    std::string err;
    std::vector<std::string> made;       // directories made by the run
    std::vector<std::string> installed;  // files holding their source's bytes, mode 0711
};

TEST_F(DirectoryMode, LeadingDirectoriesOfTheTarget) {
    // Shared report prefix for the rows that have to create both x and x/y.
    const std::string made_xy = "install: mkdir x\ninstall: mkdir x/y\n";
    const LeadingCase cases[] = {
        {"two levels missing",
         {},
         {"-D", "a", "x/y/t"},
         0,
         made_xy + "install: a -> x/y/t\n",
         "",
         {"x", "x/y"},
         {"x/y/t"}},
        {"one level missing",
         {"x"},
         {"-Dm711", "a", "x/y/t"},
         0,
         "install: mkdir x/y\ninstall: a -> x/y/t\n",
         "",
         {"x/y"},
         {"x/y/t"}},
        {"all there", {"x", "x/y"}, {"-D", "a", "x/y/t"}, 0, "install: a -> x/y/t\n", "", {}, {"x/y/t"}},
        {"with -S",
         {},
         {"-S", "-D", "a", "x/y/t"},
         0,
         made_xy + "install: a -> x/y/t\n",
         "",
         {"x", "x/y"},
         {"x/y/t"}},
        {"with -b",
         {},
         {"-bD", "a", "x/y/t"},
         0,
         made_xy + "install: a -> x/y/t\n",
         "",
         {"x", "x/y"},
         {"x/y/t"}},
        {"with -C",
         {},
         {"-C", "-D", "a", "x/y/t"},
         0,
         made_xy + "install: a -> x/y/t\n",
         "",
         {"x", "x/y"},
         {"x/y/t"}},
        {"a directory target there", {"x"}, {"-D", "a", "x"}, 0, "install: a -> x/a\n", "", {}, {"x/a"}},
        {"several sources",
         {},
         {"-D", "a", "b", "x/y"},
         0,
         made_xy + "install: a -> x/y/a\ninstall: b -> x/y/b\n",
         "",
         {"x", "x/y"},
         {"x/y/a", "x/y/b"}},
        {"with -t",
         {"x"},
         {"-Dt", "x/y", "b", "a"},
         0,
         "install: mkdir x/y\ninstall: b -> x/y/b\ninstall: a -> x/y/a\n",
         "",
         {"x/y"},
         {"x/y/a", "x/y/b"}},
        {"a file in the path",
         {},
         {"-D", "a", "a/y/t"},
         71,
         "",
         "install: a exists but is not a directory\n",
         {},
         {}},
        {"a file as the -t directory",
         {},
         {"-D", "-t", "b/y", "a"},
         71,
         "",
         "install: b exists but is not a directory\n",
         {},
         {}},
    };
    // Checked once; -o and -g are only added when running as root.
    const bool root = ts::is_root();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        ts::TempDir fresh;
        ts::write_file(fresh / "a", "alpha\n");
        ts::write_file(fresh / "b", "beta\n");
        // Premade directories get 0700 so the check below can show that -D leaves the modes of
        // existing directories alone.
        for (const auto &d : c.premade) ASSERT_EQ(mkdir((fresh / d).c_str(), 0700), 0);
        // Every row installs with mode 0711, which each installed file must then carry; the made
        // directories must not receive it.
        std::vector<std::string> args{"-v", "-m", "0711"};
        if (root) args.insert(args.end(), {"-o", "4242", "-g", "4343"});
        args.insert(args.end(), c.args.begin(), c.args.end());
        ts::RunOptions options;
        options.cwd = fresh.path();
        // The umask 027 turns 0755 into the 0750 expected for every directory the run makes.
        options.umask = 027;
        auto r = ts::install(args, options);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        for (const auto &d : c.premade) EXPECT_EQ(ts::mode_of(fresh / d), 0700u) << d;
        for (const auto &d : c.made) {
            // Each made directory must be a directory, 0750, and owned by the running user even
            // when -o and -g were given.
            struct stat status = ts::stat_of(fresh / d);
            EXPECT_TRUE(S_ISDIR(status.st_mode)) << d;
            EXPECT_EQ(status.st_mode & 07777, 0750u) << d;
            EXPECT_EQ(status.st_uid, geteuid()) << d;
        }
        for (const auto &f : c.installed) {
            // The expected contents are chosen by the last letter of the installed name: names
            // ending in "b" come from source b, every other name from a.
            std::string source = f.substr(f.size() - 1) == "b" ? "beta\n" : "alpha\n";
            EXPECT_EQ(ts::read_file(fresh / f), source) << f;
            EXPECT_EQ(ts::mode_of(fresh / f), 0711u) << f;
            if (root) {
                EXPECT_EQ(ts::stat_of(fresh / f).st_uid, 4242u) << f;
                EXPECT_EQ(ts::stat_of(fresh / f).st_gid, 4343u) << f;
            }
        }
        // On failure nothing may be left behind: the directory must hold only the two sources and
        // the premade directories.
        if (c.status != 0) {
            std::vector<std::string> left{"a", "b"};
            left.insert(left.end(), c.premade.begin(), c.premade.end());
            EXPECT_EQ(ts::list_dir(fresh.path()), left);
        }
    }
}

}  // namespace
