// Directory mode (-d): walking and creating paths, the last component's
// attributes.
#include <unistd.h>

#include "install_helpers.h"

namespace {

class DirectoryMode : public ts::InstallTest {
protected:
    bool is_dir(const std::string &name) {
        struct stat st;
        return stat((tmp / name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
};

struct WalkCase {
    const char *label;
    std::vector<std::string> premade;  // directories made before the run
    std::vector<std::string> operands;
    std::string out;  // with -v
};

TEST_F(DirectoryMode, CreatesMissingComponentsInOrderAndReportsThem) {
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
        ts::TempDir fresh;
        for (const auto &d : c.premade) ASSERT_EQ(mkdir((fresh / d).c_str(), 0755), 0);
        std::vector<std::string> args{"-d", "-v"};
        args.insert(args.end(), c.operands.begin(), c.operands.end());
        ts::RunOptions options;
        options.cwd = fresh.path();
        auto r = ts::install(args, options);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, c.out);
        for (const auto &operand : c.operands)
            EXPECT_TRUE(S_ISDIR(ts::stat_of(fresh / operand).st_mode)) << operand;
    }
}

TEST_F(DirectoryMode, AbsolutePathReportsFullPrefixes) {
    auto r = ts::install({"-d", "-v", tmp / "x/y"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "install: mkdir " + tmp / "x" + "\ninstall: mkdir " + tmp / "x/y" + "\n");
    EXPECT_TRUE(is_dir("x/y"));
}

// Parents get 0755 reduced by the umask; only the full path gets mode and owner.
TEST_F(DirectoryMode, OnlyTheLastComponentGetsModeAndOwner) {
    std::vector<std::string> args{"-d", "-m", "711"};
    if (ts::is_root()) args.insert(args.end(), {"-o", "4242", "-g", "4343"});
    for (const char *operand : {"a/b/c", "p//q/"}) args.push_back(operand);
    auto r = run_here(args, 027);
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char *parent : {"a", "a/b", "p"}) {
        EXPECT_EQ(ts::mode_of(tmp / parent), 0750u) << parent;
        EXPECT_EQ(ts::stat_of(tmp / parent).st_uid, geteuid()) << parent;
    }
    for (const char *last : {"a/b/c", "p/q"}) {
        EXPECT_EQ(ts::mode_of(tmp / last), 0711u) << last;
        if (ts::is_root()) {
            EXPECT_EQ(ts::stat_of(tmp / last).st_uid, 4242u) << last;
            EXPECT_EQ(ts::stat_of(tmp / last).st_gid, 4343u) << last;
        }
    }
}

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
        auto r = run_here({"-d", c.operand, "after"}, 022);
        EXPECT_EQ(r.status, 71);
        EXPECT_EQ(r.err, std::string("install: ") + (c.culprit ? c.culprit : "ok/f") +
                             " exists but is not a directory\n");
        EXPECT_FALSE(ts::exists(tmp / "after")) << "the run must end at the first failure";
    }
    EXPECT_EQ(ts::read_file(tmp / "f"), "file");
}

}  // namespace
