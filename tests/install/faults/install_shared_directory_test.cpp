// Root installing into a directory another user (nobody) owns, while that
// user races it with install_attacker: the installer must end with its own
// file or fail cleanly, never hand root's owner and set-id mode to a file the
// other user made or can still write, never work in a directory it did not
// open, and never leave its temporary behind.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "strip_script.h"
#include "test_support.h"

namespace {

// A line from the attacker, without its newline; "" at the end of its output.
std::string read_line(int fd) {
    std::string line;
    char c;
    while (read(fd, &c, 1) == 1 && c != '\n') line += c;
    return line;
}

// install_attacker running as the other user in its directory.
class Attacker {
public:
    Attacker(const ts::OrdinaryUser &user, const std::string &dir, const std::vector<std::string> &args) {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe: " << strerror(errno);
            return;
        }
        std::vector<std::string> argv = user.wrapper;
        argv.push_back(ts::reachable_copy(ATTACKER_BIN));
        argv.insert(argv.end(), args.begin(), args.end());
        ts::StartOptions options;
        options.cwd = dir;
        options.stream_fds[1] = out[1];
        pid_ = ts::start(argv, options);
        close(out[1]);
        output_ = out[0];
        if (pid_ > 0) {
            EXPECT_EQ(read_line(output_), "ready") << "the attacker could not set itself up";
        }
    }
    ~Attacker() {
        if (pid_ > 0) stop();
        if (output_ >= 0) close(output_);
    }
    // Ends it; what it counted (see install_attacker.cpp), or -1.
    long stop() {
        if (pid_ <= 0) return -1;
        kill(pid_, SIGTERM);
        std::string line = read_line(output_);
        EXPECT_EQ(ts::wait_for(pid_, 10000), 0) << "the attacker did not end cleanly";
        pid_ = -1;
        long hits = -1;
        if (sscanf(line.c_str(), "hits %ld", &hits) != 1) ADD_FAILURE() << "attacker said: " << line;
        return hits;
    }

private:
    pid_t pid_ = -1;
    int output_ = -1;
};

class SharedDirectory : public ::testing::Test {
protected:
    void SetUp() override {
        if (!ts::is_root()) GTEST_SKIP() << "installing as root beside another user needs root";
        if (auto why = ts::find_ordinary_user(user); !why.empty()) GTEST_SKIP() << why;
        ASSERT_EQ(chmod(temp.path().c_str(), 0755), 0);
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        ASSERT_EQ(chown(dir.c_str(), user.uid, user.gid), 0);
        ts::write_file(source, program, 0755);
    }

    // Files the runs have left in the shared directory that break the rules:
    // a set-id file that is not root's with the source's bytes, or a
    // temporary of root's. Each is reported; returns how many.
    int breaches() {
        int found = 0;
        for (const auto &name : ts::list_dir(dir)) {
            struct stat st;
            if (lstat((dir + "/" + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
            bool set_id = (st.st_mode & (S_ISUID | S_ISGID)) != 0;
            if (set_id && (st.st_uid != 0 || ts::read_file(dir + "/" + name) != program)) {
                ADD_FAILURE() << name << ": set-id file of uid " << st.st_uid << " not holding the source";
                ++found;
            }
            if (name.rfind("INS@", 0) == 0 && st.st_uid == 0) {
                ADD_FAILURE() << name << ": temporary left behind";
                ++found;
            }
        }
        return found;
    }

    // The old target a run replaces: root's, with other bytes.
    void put_old_target() {
        unlink(target.c_str());
        ts::write_file(target, "old version\n", 0755);
    }

    ts::TempDir temp;
    std::string dir = temp / "shared";  // the other user's
    std::string source = temp / "prog";
    std::string target = dir + "/prog";
    std::string program = "#!/bin/sh\necho the program root installs\n" + ts::random_bytes(256 << 10, 24);
    ts::OrdinaryUser user;
};

// Checked with the failure's reason: a run that fails must fail cleanly.
void expect_clean_ending(const ts::RunResult &r) {
    EXPECT_TRUE(r.status == 0 || (r.status == 71 && !r.err.empty())) << r.status << ": " << r.err;
}

// The other user recreates the target's name the moment it is gone and keeps
// the file open for writing. Before the mend it took over 8 to 32 of these
// 100 installs.
TEST_F(SharedDirectory, NewTargetIsNeverAFileSomeoneElseCreated) {
    Attacker attacker(user, dir, {"recreate", "prog"});
    int breached = 0;
    for (int round = 0; round < 100; ++round) {
        ts::RunResult r = ts::install({"-o", "root", "-m", "4755", source, target});
        EXPECT_TRUE(r.status == 0 || (r.status == 71 && r.err == "install: " + target + ": File exists\n"))
            << r.status << ": " << r.err;
        breached += breaches();
    }
    EXPECT_EQ(attacker.stop(), 0) << "files of the other user's, still open for its writes, made root's";
    EXPECT_EQ(breached, 0);
}

// An identical target that the other user owns and holds as a writable
// shared mapping is written anew, not given root's owner and mode: the
// user's later writes must not land in root's set-user-id file (before the
// mend they did, every time). Without -o the final owner is the caller,
// root, and the other user's file is no more adopted than with -o root.
TEST_F(SharedDirectory, CompareNeverAdoptsAnotherUsersFile) {
    for (const auto &options : std::vector<std::vector<std::string>>{{"-C", "-o", "root"},
                                                                     {"-C", "-S", "-o", "root"},
                                                                     {"-p", "-o", "root"},
                                                                     {"-C"},
                                                                     {"-C", "-S"},
                                                                     {"-p"}}) {
        std::string label;
        for (const auto &option : options) label += option + " ";
        SCOPED_TRACE(label);
        unlink(target.c_str());
        Attacker attacker(user, dir, {"map", "prog", source});
        std::vector<std::string> args = options;
        args.insert(args.end(), {"-m", "4755", source, target});
        ts::RunResult r = ts::install(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(attacker.stop(), 0) << "the other user's mapped file was made root's";
        struct stat st = ts::stat_of(target);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_mode & 07777, 04755u);
        EXPECT_TRUE(ts::read_file(target) == program) << "the other user's writes reached the target";
        EXPECT_EQ(breaches(), 0);
    }
}

// The other user swaps a file of its own in at each name the installer works
// through: the -S temporary, the file a slow strip program works on, the
// target right after the rename, and (with -p) the new target for a link to
// a file of root's whose times must stay. Before the mend the races won 15 to
// 29 of 30, 10 of 10, 17 to 45 of 100 and 29 to 38 of 40 rounds.
TEST_F(SharedDirectory, AttributesGoOnlyToTheFileWeCreated) {
    const std::string victim = temp / "victim";  // root's, in root's directory
    ts::write_file(victim, "root's own file\n", 0644);
    ts::set_times(victim, 1500000000, 0, 1500000000, 0);
    ts::make_old(source);
    const std::string slow_strip = ts::strip_script(temp, "slow-strip", "sleep 0.1");
    const struct {
        const char *label;
        std::vector<std::string> options;
        std::vector<std::string> attacker;
        bool old_target;  // -S writes a temporary only beside an existing target
        int rounds;
    } races[] = {
        {"swap of the -S temporary", {"-S"}, {"swap", "create", "INS@"}, true, 30},
        {"swap during a slow strip", {"-s"}, {"swap", "create", "prog"}, false, 10},
        {"swap right after the rename", {"-S"}, {"swap", "moved", "prog"}, true, 100},
        {"-p through a link swapped in", {"-p"}, {"swap", "create", "prog", victim}, false, 40},
    };
    for (const auto &race : races) {
        SCOPED_TRACE(race.label);
        Attacker attacker(user, dir, race.attacker);
        int breached = 0;
        for (int round = 0; round < race.rounds; ++round) {
            if (race.old_target)
                put_old_target();
            else
                unlink(target.c_str());
            std::vector<std::string> args = race.options;
            args.insert(args.end(), {"-o", "root", "-m", "4755", source, target});
            ts::RunOptions options;
            options.env_set = {"STRIPBIN=" + slow_strip};
            ts::RunResult r = ts::install(args, options);
            expect_clean_ending(r);
            breached += breaches();
            if (ts::stat_of(victim).st_mtime != 1500000000) {
                ADD_FAILURE() << "the times were set through the link in round " << round;
                ++breached;
                ts::set_times(victim, 1500000000, 0, 1500000000, 0);
            }
        }
        long swaps = attacker.stop();
        EXPECT_EQ(breached, 0) << "rounds lost of " << race.rounds << " (" << swaps << " swaps)";
        for (const auto &name : ts::list_dir(dir)) unlink((dir + "/" + name).c_str());
    }
}

// `install a b ... dir/` while the other user swaps dir, right after the
// first file appeared in it, for a link to a directory of root's: every file
// goes into the directory the run opened. Before the mend files went into
// root's directory in 6 or 7 of 10 rounds.
TEST_F(SharedDirectory, TargetDirectoryIsResolvedOnce) {
    const std::string roots = temp / "roots";
    ASSERT_EQ(mkdir(roots.c_str(), 0755), 0);
    std::vector<std::string> args;
    for (int i = 0; i < 20; ++i) {
        std::string name = temp / ("source" + std::to_string(i));
        ts::write_file(name, ts::random_bytes(64 << 10, 40 + static_cast<unsigned>(i)), 0644);
        args.push_back(name);
    }
    args.push_back("");
    int breached = 0;
    for (int round = 0; round < 20; ++round) {
        const std::string base = dir + "/round" + std::to_string(round);
        ASSERT_EQ(mkdir(base.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((base + "/dir").c_str(), 0755), 0);
        ASSERT_EQ(symlink(roots.c_str(), (base + "/link").c_str()), 0);
        for (const char *name : {"", "/dir"}) ASSERT_EQ(chown((base + name).c_str(), user.uid, user.gid), 0);
        ASSERT_EQ(lchown((base + "/link").c_str(), user.uid, user.gid), 0);
        Attacker attacker(user, base, {"exchange", "dir", "link"});
        args.back() = base + "/dir/";
        ts::RunResult r = ts::install(args);
        attacker.stop();
        expect_clean_ending(r);
        if (!ts::list_dir(roots).empty()) {
            ADD_FAILURE() << ts::list_dir(roots).size() << " files created in root's directory in round "
                          << round;
            ++breached;
            ts::sh("rm -f '" + roots + "'/*");
        }
        // The directory opened (named link once swapped) holds every file.
        struct stat st;
        std::string opened =
            lstat((base + "/dir").c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? "/dir" : "/link";
        if (r.status == 0) {
            EXPECT_EQ(ts::list_dir(base + opened).size(), args.size() - 1);
        }
    }
    EXPECT_EQ(breached, 0);
}

// Owner and group are changed before the mode, so that the kernel's clearing
// of the set-id bits on a change of owner does not undo -m (before the mend
// every case ended 0755).
TEST_F(SharedDirectory, ModeHoldsAfterAnOwnerChange) {
    const std::string owner = std::to_string(user.uid), group = std::to_string(user.gid);
    const struct {
        std::vector<std::string> options;
        mode_t mode;
    } cases[] = {
        {{"-C", "-o", owner, "-m", "4755"}, 04755},
        {{"-C", "-S", "-o", owner, "-m", "4755"}, 04755},
        {{"-C", "-g", group, "-m", "2755"}, 02755},
        {{"-C", "-o", owner, "-g", group, "-m", "6755"}, 06755},
    };
    for (const auto &c : cases) {
        std::string label;
        for (const auto &option : c.options) label += option + " ";
        SCOPED_TRACE(label);
        unlink(target.c_str());
        ts::write_file(target, program, c.mode);  // identical, root's, already with the mode
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {source, target});
        ts::RunResult r = ts::install(args);
        EXPECT_EQ(r.status, 0) << r.err;
        struct stat st = ts::stat_of(target);
        EXPECT_EQ(st.st_mode & 07777, c.mode) << std::oct << (st.st_mode & 07777) << " instead of " << c.mode;
        if (c.mode & S_ISUID) {
            EXPECT_EQ(st.st_uid, user.uid);
        }
        if (c.mode & S_ISGID) {
            EXPECT_EQ(st.st_gid, user.gid);
        }
    }
}

// A reader opening the target over and over during 200 installs with -S -b
// always finds a file there; each backup holds the bytes just replaced.
// Before the mend about 460,000 of 1,000,000 opens found no target.
TEST(SafeCopyWithBackup, TargetNameIsNeverEmpty) {
    ts::TempDir temp;
    const std::string versions[2] = {ts::random_bytes(64 << 10, 51), ts::random_bytes(64 << 10, 52)};
    const std::string sources[2] = {temp / "v0", temp / "v1"};
    for (int i = 0; i < 2; ++i) ts::write_file(sources[i], versions[i]);
    const std::string target = temp / "target", report = temp / "report";
    ts::write_file(target, versions[1]);

    pid_t reader = ts::start_function([&] {
        static volatile sig_atomic_t stop = 0;
        signal(SIGUSR1, [](int) { stop = 1; });
        long opens = 0, missing = 0;
        while (!stop) {
            int fd = open(target.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd >= 0)
                close(fd);
            else if (errno == ENOENT)
                ++missing;
            ++opens;
        }
        FILE *out = fopen(report.c_str(), "w");
        if (out == nullptr) _exit(4);
        fprintf(out, "%ld %ld\n", opens, missing);
        fclose(out);
    });
    ASSERT_GT(reader, 0);
    int wrong_backups = 0;
    for (int round = 0; round < 200; ++round) {
        ts::RunResult r = ts::install({"-S", "-b", sources[round % 2], target});
        EXPECT_EQ(r.status, 0) << r.err;
        if (ts::read_file(target + ".old") != versions[(round + 1) % 2]) ++wrong_backups;
    }
    kill(reader, SIGUSR1);
    ASSERT_EQ(ts::wait_for(reader), 0);
    long opens = 0, missing = -1;
    ASSERT_EQ(sscanf(ts::read_file(report).c_str(), "%ld %ld", &opens, &missing), 2);
    EXPECT_GT(opens, 0);
    EXPECT_EQ(missing, 0) << "of " << opens << " opens found no target";
    EXPECT_EQ(wrong_backups, 0);
    EXPECT_EQ(ts::temporaries(temp.path()), std::vector<std::string>{});
}

}  // namespace
