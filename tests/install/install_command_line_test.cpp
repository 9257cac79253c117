// The installer's command line: usage, option checks, owner/group ids, modes.
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "install_helpers.h"

namespace {

class CommandLine : public ts::InstallTest {
protected:
    // Creates the three sources a, b and c with different contents, so later checks can tell which
    // file ended up where and whether c was overwritten.
    void SetUp() override {
        ts::write_file(tmp / "a", "alpha\n");
        ts::write_file(tmp / "b", "beta\n");
        ts::write_file(tmp / "c", "gamma\n");
    }
};

struct UsageCase {
    const char *label;
    std::vector<std::string> args;
    std::vector<std::string> env;
    // The "?" marker is used where getopt prints its own diagnostic, whose exact wording the test
    // does not pin down.
    std::string before_usage;  // exact text before the usage; "?" = getopt's own line
};

// Every case must exit 64, print nothing on stdout, end stderr with the usage text, and leave no
// file or directory behind in tmp.
TEST_F(CommandLine, UsageErrorsPrintTheUsageTextAndExit64) {
    const std::string both = "install: -d and -s may not be specified together\n";
    const UsageCase cases[] = {
        {"no operands", {}, {}, ""},
        {"one operand without -d", {"a"}, {}, ""},
        {"options but no operands", {"-v", "-C"}, {}, ""},
        {"unknown option", {"-x", "a", "b"}, {}, "?"},
        {"missing option argument", {"-m"}, {}, "?"},
        {"-d with -s", {"-d", "-s", "newdir"}, {}, both},
        {"-s with -d", {"-s", "-d", "newdir"}, {}, both},
        {"-d -s with DONTSTRIP", {"-d", "-s", "newdir"}, {"DONTSTRIP=1"}, both},
        {"missing last of three",
         {"a", "b", "nodir"},
         {},
         "install: target directory `nodir' does not exist\n"},
        {"regular file last of three", {"a", "b", "c"}, {}, "install: target `c' is not a directory\n"},
        {"-d with -D", {"-d", "-D", "newdir"}, {}, "install: -d and -D may not be specified together\n"},
        {"-d with -t", {"-d", "-t", "newdir", "a"}, {}, "install: -d and -t may not be specified together\n"},
        {"-T with -d", {"-T", "-d", "newdir"}, {}, "install: -d and -T may not be specified together\n"},
        {"-t with -T", {"-Tt", "newdir", "a"}, {}, "install: -t and -T may not be specified together\n"},
        {"-t without a source", {"-D", "-t", "newdir"}, {}, ""},
        {"-T with one operand", {"-T", "a"}, {}, ""},
        {"-T with three operands",
         {"-DT", "a", "b", "newdir"},
         {},
         "install: -T takes exactly two operands\n"},
        {"-D with one operand", {"-D", "newdir"}, {}, ""},
        {"-t without its argument", {"-t"}, {}, "?"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        ts::RunOptions options;
        // The DONTSTRIP case expects stderr to be exactly the -d/-s conflict line plus the usage,
        // so no DONTSTRIP warning may come before it.
        options.env_set = c.env;
        auto r = run_here(c.args, options);
        EXPECT_EQ(r.status, 64);
        EXPECT_EQ(r.out, "");
        // For getopt's own message, only the tail is pinned: stderr must be longer than the usage,
        // end with it, and hold six newlines in all, counting getopt's line and the usage text's
        // own lines.
        if (c.before_usage == "?") {
            ASSERT_GT(r.err.size(), ts::install_usage.size());
            EXPECT_EQ(r.err.substr(r.err.size() - ts::install_usage.size()), ts::install_usage);
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 6) << r.err;
        } else {
            EXPECT_EQ(r.err, c.before_usage + ts::install_usage);
        }
        // An exact listing of a, b and c proves that no target, new directory or leftover
        // temporary was made, even in the "-d newdir" cases.
        EXPECT_EQ(ts::list_dir(tmp.path()), (std::vector<std::string>{"a", "b", "c"}));
    }
    // Pins the shared usage string at 301 bytes, because every comparison above uses the same
    // string and would not notice if it changed.
    EXPECT_EQ(ts::install_usage.size(), 301u);
    EXPECT_EQ(ts::read_file(tmp / "c"), "gamma\n");
}

// The last operand is looked at once, a link at its end on its own first:
// a link to a directory makes the directory form, any other link is a single
// target that is replaced, and the words of a refusal follow the link.
struct LastOperandCase {
    const char *label;
    const char *link_to;  // what the last operand "last" is a link to
    std::vector<std::string> sources;
    // A status of 64 means err is followed by the usage text; any other status means err is
    // compared as it stands.
    int status;
    std::string err;                 // before the usage text when the status is 64
    std::vector<std::string> lands;  // files that hold "alpha\n" afterwards
};

// The directory is made once; each case points the link "last" at a dangling name, at the file c
// or at dir, and then installs with two or three operands.
TEST_F(CommandLine, LastOperandIsALinkAsGiven) {
    ASSERT_EQ(mkdir((tmp / "dir").c_str(), 0755), 0);
    const LastOperandCase cases[] = {
        {"dangling link, three operands",
         "nowhere",
         {"a", "b"},
         64,
         "install: target directory `last' does not exist\n",
         {}},
        {"link to a file, three operands",
         "c",
         {"a", "b"},
         64,
         "install: target `last' is not a directory\n",
         {}},
        {"link to a directory, three operands", "dir", {"a", "b"}, 0, "", {"dir/a"}},
        {"link to a directory, two operands", "dir", {"a"}, 0, "", {"dir/a"}},
        {"dangling link, two operands", "nowhere", {"a"}, 0, "", {"last"}},
        {"link to a file, two operands", "c", {"a"}, 0, "", {"last"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        // The previous case may have replaced "last" with a regular file or left dir/a behind.
        // Both are removed so that symlink succeeds and a stale dir/a cannot satisfy this case's
        // checks. unlink failing on a missing name is ignored.
        unlink((tmp / "last").c_str());
        unlink((tmp / "dir/a").c_str());
        ASSERT_EQ(symlink(c.link_to, (tmp / "last").c_str()), 0);
        std::vector<std::string> args = c.sources;
        args.push_back("last");
        auto r = run_here(args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.status == 64 ? c.err + ts::install_usage : c.err);
        for (const auto &landed : c.lands) {
            struct stat status;
            // lstat rather than stat: a link still standing at "last" would fail the S_ISREG
            // check, so this proves the link itself was replaced and not written through.
            ASSERT_EQ(lstat((tmp / landed).c_str(), &status), 0) << landed;
            EXPECT_TRUE(S_ISREG(status.st_mode)) << landed;
            EXPECT_EQ(ts::read_file(tmp / landed), "alpha\n") << landed;
        }
        // c still holding "gamma" shows that a link to c was never written through, and the
        // absence of "nowhere" shows the same for the dangling link.
        EXPECT_EQ(ts::read_file(tmp / "c"), "gamma\n");
        EXPECT_FALSE(ts::exists(tmp / "nowhere"));
    }
}

// -t names the target directory first: every operand is a source put there
// as the directory form puts it. -T takes the last operand as the file to
// install to, whatever is there: a directory is refused as any target that is
// not a regular file, a link replaced as every link at a target is.
struct NamedTargetCase {
    const char *label;
    std::vector<std::string> args;
    int status;
    std::string out;  // with -v
    std::string err;
    std::vector<std::pair<std::string, std::string>> lands;  // file, its contents afterwards
};

// d is the target directory and link points to it. "-tlink" covers -t with its argument in the
// same word, and "-T b link" must replace the link with a regular file while d stays as it is.
TEST_F(CommandLine, TargetDirectoryFirstOrNeverADirectory) {
    ASSERT_EQ(mkdir((tmp / "d").c_str(), 0755), 0);
    ASSERT_EQ(symlink("d", (tmp / "link").c_str()), 0);
    const std::string eftype = ": Inappropriate file type or format\n";
    const NamedTargetCase cases[] = {
        {"-t, one source", {"-v", "-t", "d", "a"}, 0, "install: a -> d/a\n", "", {{"d/a", "alpha\n"}}},
        {"-t, three sources in order",
         {"-v", "-m", "600", "-t", "d", "c", "a", "b"},
         0,
         "install: c -> d/c\ninstall: a -> d/a\ninstall: b -> d/b\n",
         "",
         {{"d/a", "alpha\n"}, {"d/b", "beta\n"}, {"d/c", "gamma\n"}}},
        {"-t through a link", {"-tlink", "b"}, 0, "", "", {{"d/b", "beta\n"}}},
        {"-t, missing directory",
         {"-t", "nodir", "a"},
         71,
         "",
         "install: nodir: No such file or directory\n",
         {}},
        {"-t, a file", {"-t", "c", "a"}, 71, "", "install: c: Not a directory\n", {}},
        {"-t, /dev/null as a source", {"-t", "d", "/dev/null"}, 71, "", "install: /dev/null" + eftype, {}},
        {"-T over a directory", {"-v", "-T", "a", "d"}, 71, "", "install: d" + eftype, {}},
        {"-T over a directory, trailing slash", {"-T", "-S", "a", "d/"}, 71, "", "install: d/" + eftype, {}},
        {"-T over a file", {"-v", "-T", "a", "c"}, 0, "install: a -> c\n", "", {{"c", "alpha\n"}}},
        {"-T over a link to a directory", {"-T", "b", "link"}, 0, "", "", {{"link", "beta\n"}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        // d is emptied and c rewritten before each case, because the successful "-T over a file"
        // case overwrites c and the -t cases fill d.
        ts::sh("rm -f '" + tmp / "d" + "'/*");
        ts::write_file(tmp / "c", "gamma\n");
        auto r = run_here(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        // Counts the expected files under "d/" (rfind at position 0 is a prefix test); d must then
        // hold exactly that many entries, for example 3 in the three-source case, so no temporary
        // or stray file is left there.
        size_t in_d = 0;
        for (const auto &[name, contents] : c.lands) {
            struct stat status;
            ASSERT_EQ(lstat((tmp / name).c_str(), &status), 0) << name;
            EXPECT_TRUE(S_ISREG(status.st_mode)) << name;
            EXPECT_EQ(ts::read_file(tmp / name), contents) << name;
            in_d += name.rfind("d/", 0) == 0;
        }
        EXPECT_EQ(ts::list_dir(tmp / "d").size(), in_d);
        // d stays a directory in every case: -T over d is refused, and -T over link replaces only
        // the link.
        EXPECT_TRUE(S_ISDIR(ts::stat_of(tmp / "d").st_mode));
        EXPECT_FALSE(ts::exists(tmp / "nodir"));
        // c is checked only on failure, since "-T over a file" legitimately changes it to
        // "alpha\n".
        if (c.status != 0) {
            EXPECT_EQ(ts::read_file(tmp / "c"), "gamma\n");
        }
    }
    // The source a must never change, whichever target form was used.
    EXPECT_EQ(ts::read_file(tmp / "a"), "alpha\n");
}

struct RefusalCase {
    const char *label;
    std::vector<std::string> args;
    int status;
    std::string err;
};

// hard is a second name for a, so the same-file refusal has to come from file identity and not
// from the two names. The fifo and sub set up the wrong-type target and source.
TEST_F(CommandLine, RefusedOperandsAndOptionTexts) {
    ASSERT_EQ(link((tmp / "a").c_str(), (tmp / "hard").c_str()), 0);
    ASSERT_EQ(mkfifo((tmp / "fifo").c_str(), 0644), 0);
    ASSERT_EQ(mkdir((tmp / "sub").c_str(), 0755), 0);
    const std::string eftype = "Inappropriate file type or format\n";
    // The mode cases cover a non-octal digit (8, 0778), a value above 07777 (10000) and bad
    // symbolic forms. The flag cases show that one bad flag rejects the whole list and that a
    // blank separates flags like a comma.
    const RefusalCase cases[] = {
        {"same name", {"a", "a"}, 64, "install: a and a are the same file\n"},
        {"hard link", {"a", "hard"}, 64, "install: a and hard are the same file\n"},
        {"fifo target", {"a", "fifo"}, 71, "install: fifo: " + eftype},
        {"device target", {"a", "/dev/null"}, 71, "install: /dev/null: " + eftype},
        {"directory source", {"sub", "new"}, 71, "install: sub: " + eftype},
        {"missing source", {"nosrc", "new"}, 71, "install: nosrc: No such file or directory\n"},
        {"missing source, fifo target", {"nosrc", "fifo"}, 71, "install: nosrc: No such file or directory\n"},
        {"mode 8", {"-m", "8", "a", "new"}, 64, "install: invalid file mode: 8\n"},
        {"mode 0778", {"-m", "0778", "a", "new"}, 64, "install: invalid file mode: 0778\n"},
        {"mode 10000", {"-m", "10000", "a", "new"}, 64, "install: invalid file mode: 10000\n"},
        {"mode u+q", {"-m", "u+q", "a", "new"}, 64, "install: invalid file mode: u+q\n"},
        {"mode without operator", {"-m", "u", "a", "new"}, 64, "install: invalid file mode: u\n"},
        {"empty mode", {"-m", "", "a", "new"}, 64, "install: invalid file mode: \n"},
        {"flag among good ones",
         {"-f", "nodump,bogus,uchg", "a", "new"},
         64,
         "install: bogus: invalid flag\n"},
        {"blank separated flags", {"-f", "nodump frob", "a", "new"}, 64, "install: frob: invalid flag\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        auto r = run_here(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
        // new is never created. In "missing source, fifo target" the missing source is reported
        // and the fifo target is not.
        EXPECT_FALSE(ts::exists(tmp / "new"));
    }
    EXPECT_EQ(ts::read_file(tmp / "a"), "alpha\n");
    // The fifo target is still a fifo after the refused attempt.
    EXPECT_TRUE(S_ISFIFO(ts::stat_of(tmp / "fifo").st_mode));
}

// Options end at "--" or at the first operand; later words are operands.
TEST_F(CommandLine, OptionsStopAtTheFirstOperand) {
    ts::write_file(tmp / "-v", "dash\n");
    // "--" ends the options, so "-v" is taken as the source file name and is not treated as the
    // verbose flag, which is why stdout stays empty.
    auto r = run_here({"--", "-v", "t1"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(ts::read_file(tmp / "t1"), "dash\n");
    // After the first operand "a", the word "-m" is the target name rather than an option, and the
    // target gets the default mode 0755.
    r = run_here({"a", "-m"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ts::read_file(tmp / "-m"), "alpha\n");
    EXPECT_EQ(ts::mode_of(tmp / "-m"), 0755u);
}

TEST_F(CommandLine, DontstripTurnsStrippingOffWithAWarning) {
    std::string strip = ts::strip_script(tmp, "strip.sh", "printf X >> \"$1\"");
    const std::string warning = "install: DONTSTRIP set - will not strip installed binaries\n";
    struct {
        const char *label;
        std::vector<std::string> args;
        const char *value;
        const char *made;
    } cases[] = {
        {"with -s", {"-s", "a", "t1"}, "1", "t1"},
        {"empty value", {"-s", "a", "t2"}, "", "t2"},
        {"without -s", {"a", "t3"}, "yes", "t3"},
        {"directory mode", {"-d", "dir"}, "", "dir"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        ts::RunOptions options;
        // STRIPBIN is set in every case, so stripping would happen unless DONTSTRIP stops it. An
        // empty DONTSTRIP value still counts as set.
        options.env_set = {std::string("DONTSTRIP=") + c.value, "STRIPBIN=" + strip};
        auto r = run_here(c.args, options);
        EXPECT_EQ(r.status, 0);
        // The warning is printed in every case, even without -s and in -d mode, and it is the only
        // text on stderr.
        EXPECT_EQ(r.err, warning);
        EXPECT_TRUE(ts::exists(tmp / c.made));
    }
    EXPECT_EQ(ts::read_file(tmp / "t1"), "alpha\n");
    EXPECT_EQ(ts::read_file(tmp / "t2"), "alpha\n");
    EXPECT_EQ(ts::strip_log(strip), "");
    EXPECT_TRUE(S_ISDIR(ts::stat_of(tmp / "dir").st_mode));
}

// Owner and group texts that are refused: they end the run before anything is written.
TEST_F(CommandLine, UnusableOwnerAndGroupTexts) {
    // The range cases include 4294967295, which is refused here although 4294967294 is accepted as
    // the largest id further down. A name that is neither all digits nor known gets "Invalid
    // argument", while digits followed by letters get "unknown user/group".
    const std::string range = ": Numerical result out of range\n";
    const RefusalCase cases[] = {
        {"digits then letters", {"-o", "12abc"}, 67, "install: unknown user 12abc\n"},
        {"group digits then letters", {"-g", "12abc"}, 67, "install: unknown group 12abc\n"},
        {"no such user", {"-o", "nosuchuser"}, 67, "install: nosuchuser: Invalid argument\n"},
        {"empty user", {"-o", ""}, 67, "install: : Invalid argument\n"},
        {"no such group", {"-g", "nosuchgroup"}, 67, "install: nosuchgroup: Invalid argument\n"},
        {"minus one", {"-o", "-1"}, 67, "install: -1" + range},
        {"all ones", {"-o", "4294967295"}, 67, "install: 4294967295" + range},
        {"two to the 32", {"-o", "4294967296"}, 67, "install: 4294967296" + range},
        {"two to the 64", {"-o", "18446744073709551616"}, 67, "install: 18446744073709551616" + range},
        {"twenty digits", {"-o", "99999999999999999999"}, 67, "install: 99999999999999999999" + range},
        {"group all ones", {"-g", "4294967295"}, 67, "install: 4294967295" + range},
        {"group two to the 32", {"-g", "4294967296"}, 67, "install: 4294967296" + range},
        {"group two to the 64", {"-g", "18446744073709551616"}, 67, "install: 18446744073709551616" + range},
        {"group minus one", {"-g", "-1"}, 67, "install: -1" + range},
    };
    for (const auto &c : cases) {
        // Each text is tried twice, once installing a to new and once with -d making newdir. Both
        // runs must give the same status and message and create nothing.
        for (bool directory_mode : {false, true}) {
            SCOPED_TRACE(std::string(c.label) + (directory_mode ? " (-d)" : ""));
            std::vector<std::string> args = c.args;
            if (directory_mode) args.insert(args.begin(), "-d");
            args.push_back(directory_mode ? "newdir" : "a");
            if (!directory_mode) args.push_back("new");
            auto r = run_here(args);
            EXPECT_EQ(r.status, c.status);
            EXPECT_EQ(r.err, c.err);
            EXPECT_FALSE(ts::exists(tmp / "new"));
            EXPECT_FALSE(ts::exists(tmp / "newdir"));
        }
    }
}

TEST_F(CommandLine, OwnerAndGroupByNameAndNumber) {
    if (!ts::is_root()) GTEST_SKIP() << "changing owners needs root";
    // Account names resolve through the account database (getent shows the same).
    struct passwd *nobody = getpwnam("nobody");
    struct group *nogroup = getgrnam("nogroup");
    if (!nobody || !nogroup) GTEST_SKIP() << "no nobody/nogroup accounts";
    // The ids are copied out because getpwnam and getgrnam return records in storage that later
    // lookups may reuse.
    const uid_t nobody_uid = nobody->pw_uid;
    const gid_t nogroup_gid = nogroup->gr_gid;
    struct {
        const char *label;
        std::vector<std::string> args;
        uid_t uid;
        gid_t gid;
    } cases[] = {
        {"user root", {"-o", "root"}, 0, 4242},
        {"user nobody", {"-o", "nobody"}, nobody_uid, 4242},
        {"group nogroup", {"-g", "nogroup"}, 4242, nogroup_gid},
        {"numeric ids", {"-o", "1234", "-g", "4321"}, 1234, 4321},
        {"zero", {"-o", "0", "-g", "0"}, 0, 0},
        {"largest id", {"-o", "4294967294"}, 4294967294u, 4242},
        {"both names", {"-o", "nobody", "-g", "nogroup"}, nobody_uid, nogroup_gid},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        // An existing directory with other ids shows each change; a new file
        // would already belong to root.
        std::string dir = tmp / ("d" + std::to_string(n));
        std::string file = tmp / ("f" + std::to_string(n++));
        // The directory already exists and is given ids 4242, so -d must change the ids of an
        // existing directory and each requested id is visible.
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        ASSERT_EQ(chown(dir.c_str(), 4242, 4242), 0);
        ts::write_file(file, "old");
        ASSERT_EQ(chown(file.c_str(), 4242, 4242), 0);
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), "-d");
        args.push_back(dir);
        auto r = ts::install(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(ts::stat_of(dir).st_uid, c.uid);
        EXPECT_EQ(ts::stat_of(dir).st_gid, c.gid);
        // Same ids on an installed file. -C does not keep another account's
        // file: it is written anew, root's but for the ids asked for.
        ts::write_file(tmp / "src", "old");
        args = c.args;
        args.insert(args.begin(), "-C");
        args.push_back(tmp / "src");
        args.push_back(file);
        r = ts::install(args);
        EXPECT_EQ(r.status, 0) << r.err;
        // Because the file is written anew by root, an id that was not asked for comes out as 0
        // instead of 4242. For example, "group nogroup" expects uid 0 and the nogroup gid.
        EXPECT_EQ(ts::stat_of(file).st_uid, c.uid == 4242 ? 0 : c.uid);
        EXPECT_EQ(ts::stat_of(file).st_gid, c.gid == 4242 ? 0 : c.gid);
    }
}

// The installed file ends with exactly the requested mode whatever the umask.
TEST_F(CommandLine, FinalModeIsTheTargetModeUnderAnyUmask) {
    struct {
        const char *mode;  // nullptr: the default
        int umask;
        mode_t expected;
    } cases[] = {
        {"644", 022, 0644},         {"644", 0, 0644},        {"644", 0777, 0644},
        {"600", 0777, 0600},        {"600", 077, 0600},      {"0", 022, 0},
        {nullptr, 077, 0755},       {nullptr, 0777, 0755},   {"4755", 022, 04755},
        {"u=rwx,go=rx", 077, 0755}, {"+x", 022, 0111},       {"+x", 077, 0100},
        {"+w", 022, 0200},          {"a+w", 077, 0222},      {"=rw", 022, 0644},
        {"=rw", 0, 0666},           {"u+rw,g=u", 022, 0660}, {"u=rwx,o-w", 022, 0700},
        {"u+s", 022, 04000},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.mode ? c.mode : "default") + " umask " + std::to_string(c.umask));
        ts::RunOptions options;
        options.umask = c.umask;
        std::vector<std::string> args;
        if (c.mode) args = {"-m", c.mode};
        std::string name = "t" + std::to_string(n++);
        args.push_back("a");
        args.push_back(name);
        auto r = run_here(args, options);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(ts::mode_of(tmp / name), c.expected);
        // An equal target kept by -C still gets its mode corrected (it stays
        // readable so that the compare can open it without root).
        chmod((tmp / name).c_str(), (c.expected ^ 0111) | 0400);
        args.insert(args.begin(), "-C");
        r = run_here(args, options);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(ts::mode_of(tmp / name), c.expected);
        // Resets the mode to 0644 so that read_file can open the target without root even when the
        // expected mode is 0 or 0100.
        chmod((tmp / name).c_str(), 0644);
        EXPECT_EQ(ts::read_file(tmp / name), "alpha\n");
    }
}

}  // namespace
