// Installing one file: what happens to an existing target under each option,
// backups, compare, times, stripping, /dev/null and directory targets.
#include <regex>
#include <sys/stat.h>
#include <unistd.h>

#include "install_helpers.h"

namespace {

class InstallFile : public ts::InstallTest {
protected:
    std::string src, target, keep;

    void SetUp() override {
        src = tmp / "src";
        target = tmp / "t";
        keep = tmp / "keep";
        ts::write_file(src, "new contents\n");
    }
    // An existing target with a second name: the second name holds on to the
    // old inode, so its number cannot be reused for the new file.
    void make_old_target(const std::string &contents, bool second_link = true) {
        ts::write_file(target, contents, 0600);
        ts::make_old(target);
        if (second_link) {
            ASSERT_EQ(link(target.c_str(), keep.c_str()), 0);
        }
    }
};

struct LifecycleCase {
    const char *label;
    std::vector<std::string> options;
    bool equal_contents;
    bool replaced;       // a new inode at the target
    std::string backup;  // name holding the old file afterwards, "" for none
    bool backup_linked;  // the backup name is already a second name of the old target
    std::string out;     // with -v; "%" stands for nothing expected
};

// The "State and lifecycle" rows for an existing target (no strip). A backup
// name that already is a link of the old target (a second run, an
// administrator's ln) stays the backup; before the mend -S -b left its
// temporary link there.
TEST_F(InstallFile, ExistingTargetUnderEachOption) {
    const LifecycleCase cases[] = {
        {"none", {}, false, true, "", false, "install: src -> t\n"},
        {"-c and -M change nothing", {"-c", "-M"}, false, true, "", false, "install: src -> t\n"},
        {"-b", {"-b"}, false, true, "t.old", false, "install: t -> t.old\ninstall: src -> t\n"},
        {"-S", {"-S"}, false, true, "", false, "install: src -> t\n"},
        {"-S -b", {"-S", "-b"}, false, true, "t.old", false, "install: t -> t.old\ninstall: src -> t\n"},
        {"-b, t.old a link of t",
         {"-b"},
         false,
         true,
         "t.old",
         true,
         "install: t -> t.old\ninstall: src -> t\n"},
        {"-S -b, t.old a link of t",
         {"-S", "-b"},
         false,
         true,
         "t.old",
         true,
         "install: t -> t.old\ninstall: src -> t\n"},
        {"-C different", {"-C"}, false, true, "", false, "install: src -> t\n"},
        {"-C equal", {"-C"}, true, false, "", false, ""},
        {"-C -S -b equal", {"-C", "-S", "-b"}, true, false, "", false, ""},
        {"-p equal", {"-p"}, true, false, "", false, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        ts::sh("rm -f '" + tmp.path() + "'/t* '" + keep + "'");
        make_old_target(c.equal_contents ? "new contents\n" : "old contents\n");
        if (c.backup_linked) {
            ASSERT_EQ(link(target.c_str(), (tmp / c.backup).c_str()), 0);
        }
        ino_t old_inode = ts::inode_of(target);
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"-v", "src", "t"});
        auto r = run_here(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(ts::read_file(target), "new contents\n");
        EXPECT_EQ(ts::mode_of(target), 0755u);
        EXPECT_EQ(ts::inode_of(target) != old_inode, c.replaced);
        if (!c.replaced) {
            EXPECT_EQ(ts::stat_of(target).st_mtime, ts::OLD_TIME);
        }
        // The old file lives on, untouched, under its other names.
        EXPECT_EQ(ts::inode_of(keep), old_inode);
        EXPECT_EQ(ts::read_file(keep), c.equal_contents ? "new contents\n" : "old contents\n");
        if (c.replaced) {
            EXPECT_EQ(ts::mode_of(keep), 0600u);
        }
        if (!c.backup.empty()) {
            EXPECT_EQ(ts::inode_of(tmp / c.backup), old_inode);
        }
        std::vector<std::string> names{"keep", "src", "t"};
        if (!c.backup.empty()) names.push_back(c.backup);
        std::sort(names.begin(), names.end());
        EXPECT_EQ(ts::list_dir(tmp.path()), names);
    }
}

// -C with -s forces a safe copy; a stripped result equal to the target keeps
// the target when it has one name, and replaces it (old times kept) when other
// names share it, so that those keep the old file.
TEST_F(InstallFile, CompareAfterStrip) {
    std::string noop = ts::strip_script(tmp, "noop.sh", "exit 0");
    std::string grow = ts::strip_script(tmp, "grow.sh", "printf ' stripped' >> \"$1\"");
    struct {
        const char *label;
        const std::string &strip;
        bool second_link;
        bool replaced;
        std::string contents;
    } cases[] = {
        {"equal, one link", noop, false, false, "new contents\n"},
        {"equal, two links", noop, true, true, "new contents\n"},
        {"stripped differs", grow, false, true, "new contents\n stripped"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        ts::sh("rm -f '" + target + "' '" + keep + "' '" + c.strip + ".log'");
        make_old_target("new contents\n", c.second_link);
        ino_t old_inode = ts::inode_of(target);
        ts::RunOptions options;
        options.env_set = {"STRIPBIN=" + c.strip};
        auto r = run_here({"-C", "-s", "-m", "640", "src", "t"}, options);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        std::string log = ts::strip_log(c.strip);
        EXPECT_EQ(log.rfind("INS@", 0), 0u) << "strip ran on " << log;
        EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
        EXPECT_EQ(ts::read_file(target), c.contents);
        EXPECT_EQ(ts::mode_of(target), 0640u);
        EXPECT_EQ(ts::inode_of(target) != old_inode, c.replaced);
        if (c.contents == "new contents\n") {
            EXPECT_EQ(ts::stat_of(target).st_mtime, ts::OLD_TIME);
        }
        if (c.second_link) {
            EXPECT_EQ(ts::inode_of(keep), old_inode);
            EXPECT_EQ(ts::mode_of(keep), 0600u);
        }
        EXPECT_EQ(ts::temporaries(tmp.path()), std::vector<std::string>{});
    }
}

// A missing target gets no backup. Without -S it is written directly; with
// -S through a temporary too, which the strip program gets, so that a power
// cut leaves it absent or whole.
TEST_F(InstallFile, MissingTargetIsCreatedDirectlyOrThroughATemporary) {
    const struct {
        std::vector<std::string> options;
        bool through_temporary;
    } cases[] = {{{"-b", "-s", "-v"}, false}, {{"-S", "-b", "-s", "-v"}, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.through_temporary ? "-S" : "in place");
        unlink(target.c_str());
        ts::TempDir scripts;
        std::string strip = ts::strip_script(scripts, "strip.sh", "exit 0");
        ts::RunOptions options;
        options.env_set = {"STRIPBIN=" + strip};
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"src", "t"});
        auto r = run_here(args, options);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "install: src -> t\n");
        std::string stripped = ts::strip_log(strip);
        if (c.through_temporary) {
            EXPECT_EQ(stripped.substr(0, 4), "INS@") << stripped;
            EXPECT_EQ(stripped.size(), 9u) << stripped;
        } else {
            EXPECT_EQ(stripped, "t\n");
        }
        EXPECT_EQ(ts::read_file(target), "new contents\n");
        EXPECT_FALSE(ts::exists(target + ".old"));
        EXPECT_EQ(ts::temporaries(tmp.path()), std::vector<std::string>{});
    }
}

// Two sources of one name into one folder: the second is installed over what
// the first left, as if each had gone in alone (with -S they wait to go into
// place together, but not past a second install of the same target).
TEST_F(InstallFile, OneTargetNamedTwiceInOneCall) {
    const struct {
        std::vector<std::string> options;
        std::string old_contents;
        std::string backup;  // "" for none
    } cases[] = {
        {{}, "old", ""},
        {{"-S"}, "old", ""},
        {{"-S", "-C"}, "second", ""},
        {{"-S", "-b"}, "old", "first"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.options.empty() ? "none" : c.options.back());
        ts::sh("rm -rf '" + tmp / "one" + "' '" + tmp / "two" + "' '" + tmp / "dest" + "'");
        for (const char *folder : {"one", "two", "dest"}) ASSERT_EQ(mkdir((tmp / folder).c_str(), 0755), 0);
        ts::write_file(tmp / "one/x", "first");
        ts::write_file(tmp / "two/x", "second");
        ts::write_file(tmp / "dest/x", c.old_contents);
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"one/x", "two/x", "dest"});
        auto r = run_here(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(ts::read_file(tmp / "dest/x"), "second");
        EXPECT_EQ(ts::read_file_or_empty(tmp / "dest/x.old"), c.backup);
        EXPECT_EQ(ts::temporaries(tmp / "dest"), std::vector<std::string>{});
    }
}

TEST_F(InstallFile, BackupSuffixAndVerboseOrder) {
    for (bool safe : {false, true}) {
        SCOPED_TRACE(safe ? "-S" : "in place");
        ts::sh("rm -f '" + target + "' '" + target + ".bak' '" + keep + "'");
        make_old_target("old contents\n");
        std::vector<std::string> args{"-v", "-B", ".bak", "src", "t"};
        if (safe) args.insert(args.begin(), "-S");
        auto r = run_here(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "install: t -> t.bak\ninstall: src -> t\n");
        EXPECT_EQ(ts::read_file(target + ".bak"), "old contents\n");
        EXPECT_EQ(ts::read_file(target), "new contents\n");
        EXPECT_FALSE(ts::exists(target + ".old"));
    }
}

// -C compares files of any size: an equal large target is left alone, one
// that differs in its last byte only is rewritten.
TEST_F(InstallFile, CompareOfAnySize) {
    struct Case {
        off_t size;
        bool last_byte_differs;
    } cases[] = {{16777216, false}, {16777217, false}, {40 << 20, false}, {40 << 20, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + (c.last_byte_differs ? ", last byte differs" : ", equal"));
        for (const std::string &path : {src, target}) {
            ts::write_file(path, "head");
            ASSERT_EQ(truncate(path.c_str(), c.size), 0);  // sparse: cheap to make
        }
        if (c.last_byte_differs) {
            int fd = open(target.c_str(), O_WRONLY | O_CLOEXEC);
            ASSERT_EQ(pwrite(fd, "x", 1, c.size - 1), 1);
            close(fd);
        }
        ts::make_old(target);
        ino_t old_inode = ts::inode_of(target);
        ASSERT_EQ(link(target.c_str(), keep.c_str()), 0);
        auto r = run_here({"-C", "src", "t"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(ts::inode_of(target) != old_inode, c.last_byte_differs);
        EXPECT_EQ(ts::stat_of(target).st_mtime != ts::OLD_TIME, c.last_byte_differs);
        EXPECT_EQ(ts::stat_of(target).st_size, c.size);
        EXPECT_EQ(ts::read_file(target).back(), '\0');
        unlink(keep.c_str());
    }
}

TEST_F(InstallFile, PreserveTimesInWholeSeconds) {
    ts::set_times(src, 1111111111, 500000000, 1222222222, 750000000);
    auto r = run_here({"-p", "src", "t"});
    ASSERT_EQ(r.status, 0) << r.err;
    struct stat st = ts::stat_of(target);
    EXPECT_EQ(st.st_atim.tv_sec, 1111111111);
    EXPECT_EQ(st.st_atim.tv_nsec, 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1222222222);
    EXPECT_EQ(st.st_mtim.tv_nsec, 0);
    // -p compares: an equal target keeps its own times and inode.
    ts::make_old(target);
    ino_t old_inode = ts::inode_of(target);
    r = run_here({"-p", "src", "t"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ts::inode_of(target), old_inode);
    EXPECT_EQ(ts::stat_of(target).st_mtime, ts::OLD_TIME);
}

TEST_F(InstallFile, StripRunsTheProgramOnTheWrittenFile) {
    std::string strip = ts::strip_script(tmp, "strip.sh", "printf ' stripped' >> \"$1\"");
    ts::RunOptions options;
    options.env_set = {"STRIPBIN=" + strip};
    auto r = ts::install({"-s", src, target}, options);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ts::strip_log(strip), target + "\n");
    EXPECT_EQ(ts::read_file(target), "new contents\n stripped");
    EXPECT_EQ(ts::mode_of(target), 0755u);
    // Without STRIPBIN the program "strip" is looked up along PATH.
    ASSERT_EQ(mkdir((tmp / "bin").c_str(), 0755), 0);
    std::string path_strip = ts::strip_script(tmp, "bin/strip", "printf ' by path' >> \"$1\"");
    options.env_set = {"PATH=" + tmp / "bin" + ":" + getenv("PATH")};
    r = ts::install({"-s", src, tmp / "t2"}, options);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ts::strip_log(path_strip), tmp / "t2" + "\n");
    EXPECT_EQ(ts::read_file(tmp / "t2"), "new contents\n by path");
}

TEST_F(InstallFile, FailingStripRemovesTheFileAndExits70) {
    std::string failing = ts::strip_script(tmp, "fail.sh", "exit 3");
    std::string missing = tmp / "no-such-strip";
    struct {
        const char *label;
        std::string program;
        std::string source;
        std::string err_regex;
    } cases[] = {
        {"exit 3", failing, "src", "install: strip program `" + failing + "' exited with status 3\n"},
        {"exit 3, null source", failing, "/dev/null",
         "install: strip program `" + failing + "' exited with status 3\n"},
        {"missing program", missing, "src",
         "install: exec\\(" + missing + "\\): No such file or directory\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        ts::RunOptions options;
        options.env_set = {"STRIPBIN=" + c.program};
        // stdout is a pipe here: the verbose line must not be repeated by the child.
        auto r = run_here({"-s", "-v", c.source, "t"}, options);
        EXPECT_EQ(r.status, 70);
        EXPECT_TRUE(std::regex_match(r.err, std::regex(c.err_regex))) << r.err;
        EXPECT_EQ(r.out, "install: " + c.source + " -> t\n");
        EXPECT_FALSE(ts::exists(target));
    }
    EXPECT_EQ(ts::strip_log(failing), "t\nt\n");
}

TEST_F(InstallFile, NullSource) {
    std::string strip = ts::strip_script(tmp, "strip.sh", "printf stripped >> \"$1\"");
    auto r = run_here({"-p", "-m", "640", "/dev/null", "t"});
    ASSERT_EQ(r.status, 0) << r.err;
    struct stat st = ts::stat_of(target);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_GT(st.st_mtime, time(nullptr) - 3600) << "-p sets no times for /dev/null";
    // -C with an existing empty target writes nothing.
    ts::make_old(target);
    ino_t old_inode = ts::inode_of(target);
    r = run_here({"-C", "-v", "/dev/null", "t"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(ts::inode_of(target), old_inode);
    EXPECT_EQ(ts::stat_of(target).st_mtime, ts::OLD_TIME);
    EXPECT_EQ(ts::mode_of(target), 0755u);
    // The strip program still runs, on the empty file.
    ts::RunOptions options;
    options.env_set = {"STRIPBIN=" + strip};
    r = run_here({"-s", "-m", "600", "/dev/null", "t2"}, options);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ts::strip_log(strip), "t2\n");
    EXPECT_EQ(ts::read_file(tmp / "t2"), "stripped");
    EXPECT_EQ(ts::mode_of(tmp / "t2"), 0600u);
    // Into a directory /dev/null is an ordinary source, and not a regular file.
    ASSERT_EQ(mkdir((tmp / "d").c_str(), 0755), 0);
    r = run_here({"/dev/null", "d"});
    EXPECT_EQ(r.status, 71);
    EXPECT_EQ(r.err, "install: /dev/null: Inappropriate file type or format\n");
    EXPECT_EQ(ts::list_dir(tmp / "d"), std::vector<std::string>{});
}

TEST_F(InstallFile, SeveralSourcesIntoADirectory) {
    ASSERT_EQ(mkdir((tmp / "d").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((tmp / "sub").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((tmp / "d/x").c_str(), 0755), 0);
    ts::write_file(tmp / "sub/b", "bee\n");
    ts::write_file(tmp / "x", "ex\n");
    ts::write_file(tmp / "c", "sea\n");
    auto r = run_here({"-v", "-m", "600", "src", "sub/b", "x", "c", "d"});
    EXPECT_EQ(r.status, 0) << "a directory in the way only warns";
    EXPECT_EQ(r.out, "install: src -> d/src\ninstall: sub/b -> d/b\ninstall: c -> d/c\n");
    EXPECT_EQ(r.err, "install: d/x: Inappropriate file type or format\n");
    EXPECT_EQ(ts::read_file(tmp / "d/src"), "new contents\n");
    EXPECT_EQ(ts::read_file(tmp / "d/b"), "bee\n");
    EXPECT_EQ(ts::read_file(tmp / "d/c"), "sea\n");
    EXPECT_EQ(ts::mode_of(tmp / "d/c"), 0600u);
    EXPECT_TRUE(S_ISDIR(ts::stat_of(tmp / "d/x").st_mode));
    EXPECT_EQ(ts::list_dir(tmp / "d/x"), std::vector<std::string>{});
}

// A symbolic link at the target is replaced by the new file, never followed:
// whether it dangles or names a file, nothing is created or changed there.
TEST_F(InstallFile, SymbolicLinkAtTheTarget) {
    for (bool dangling : {true, false}) {
        for (const char *option : {"-v", "-S", "-b", "-C"}) {
            SCOPED_TRACE(std::string(option) + (dangling ? " dangling" : " to a file"));
            ts::sh("rm -f '" + target + "' '" + target + ".old' '" + tmp / "elsewhere" + "'");
            if (!dangling) ts::write_file(tmp / "elsewhere", "new contents\n");
            ASSERT_EQ(symlink((tmp / "elsewhere").c_str(), target.c_str()), 0);
            auto r = run_here({option, "src", "t"});
            EXPECT_EQ(r.status, 0) << r.err;
            struct stat st;
            ASSERT_EQ(lstat(target.c_str(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(ts::read_file(target), "new contents\n");
            EXPECT_EQ(ts::exists(tmp / "elsewhere"), !dangling);
        }
    }
}

// A target kept because its contents match has its lock flags cleared for a
// mode change; when the source is locked as well, the lock is put back.
TEST_F(InstallFile, KeptTargetGetsTheSourceLockBackAfterAModeChange) {
    if (!ts::is_root()) GTEST_SKIP() << "setting the immutable flag needs root";
    ts::write_file(target, "new contents\n", 0600);
    if (ts::attributes_of(target) < 0) GTEST_SKIP() << "this file system keeps no attributes";
    ASSERT_EQ(ts::sh("chattr +i '" + src + "' '" + target + "'"), 0);
    ino_t old_inode = ts::inode_of(target);
    auto r = run_here({"-C", "-m", "644", "src", "t"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ts::inode_of(target), old_inode);
    EXPECT_EQ(ts::mode_of(target), 0644u);
    EXPECT_EQ(ts::attributes_of(target) & FS_IMMUTABLE_FL, FS_IMMUTABLE_FL);
    ts::sh("chattr -i '" + src + "' '" + target + "'");
}

// When the stripped file cannot be reopened, the report gives the open's
// reason, not that of the attempt to make the file readable again.
TEST_F(InstallFile, UnreadableStripResultReportsTheOpenError) {
    if (!ts::is_root()) GTEST_SKIP() << "switching to nobody needs root";
    ts::OrdinaryUser nobody;
    if (auto why = ts::find_ordinary_user(nobody); !why.empty()) GTEST_SKIP() << why;
    ASSERT_EQ(chmod(tmp.path().c_str(), 0777), 0);
    // The strip program leaves a file nobody may neither read nor chmod.
    ts::write_file(tmp / "foreign", "foreign\n", 0);
    std::string strip = ts::strip_script(tmp, "strip.sh", "mv '" + tmp / "foreign" + "' \"$1\"");
    ts::RunOptions options;
    options.env_set = {"STRIPBIN=" + strip};
    auto r = ts::install({"-s", src, target}, options, nobody.wrapper);
    EXPECT_EQ(r.status, 71);
    EXPECT_EQ(r.err, "install: stripping " + target + ": Permission denied\n");
}

// A source that is already the file in the target directory is refused, as
// for two operands: it would be unlinked before being copied.
TEST_F(InstallFile, SourceAlreadyInTheTargetDirectory) {
    std::string failing = ts::strip_script(tmp, "fail.sh", "exit 1");
    ts::RunOptions options;
    options.env_set = {"STRIPBIN=" + failing};
    ino_t inode = ts::inode_of(src);
    auto r = run_here({"-s", "src", "."}, options);
    EXPECT_EQ(r.status, 64);
    EXPECT_EQ(r.err, "install: src and ./src are the same file\n");
    EXPECT_EQ(ts::read_file(src), "new contents\n");
    EXPECT_EQ(ts::inode_of(src), inode);
    EXPECT_EQ(ts::strip_log(failing), "");
}

}  // namespace
