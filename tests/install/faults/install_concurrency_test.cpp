// The installer while others use the same files and folders at the same time.
#include <algorithm>
#include <atomic>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "fault_helpers.h"
#include "loop_mount.h"

namespace {

// Each test once in the temporary folder, once on btrfs, where the copies
// are clones.
class Concurrency : public ::testing::TestWithParam<const char *> {
protected:
    void SetUp() override {
        if (!temp.ready()) GTEST_SKIP() << temp.why_not();
    }
    ts::ScratchFolder temp{GetParam()};
};

TEST_P(Concurrency, ReadersNeverSeeAPartialTarget) {
    ts::TwoVersions versions;
    ASSERT_NO_FATAL_FAILURE(ts::make_two_versions(temp.path(), 2 << 20, 21, versions));
    const auto &[contents, sources, dir, target] = versions;

    std::atomic<bool> done{false};
    std::atomic<int> reads{0}, bad{0};
    auto reader = [&] {
        while (!done) {
            std::string seen = ts::read_file_or_empty(target);
            if (seen != contents[0] && seen != contents[1]) ++bad;
            ++reads;
        }
    };
    std::thread readers[2] = {std::thread(reader), std::thread(reader)};
    int failures = 0;
    // At least 40 rounds, and on (in pairs, so the first contents end up in
    // place) until the readers have read 40 times: a clone is done before a
    // reader has read the file once.
    for (int round = 0; round < 4000 && (round < 40 || reads < 40 || round % 2 == 1); ++round) {
        auto r = ts::install({"-S", "-m", "644", sources[(round + 1) % 2], target});
        if (r.status != 0) ++failures;
    }
    done = true;
    for (auto &t : readers) t.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(bad, 0) << "of " << reads << " reads";
    EXPECT_GE(reads, 40);
    EXPECT_EQ(ts::read_file(target), contents[0]);
    EXPECT_EQ(ts::unexpected_entries(dir, {"target"}), std::vector<std::string>{});
}

// Start installers with these arguments all at once, then wait for all: every
// one must succeed silently.
void run_all_at_once(const std::vector<std::vector<std::string>> &runs, const std::string &scratch) {
    int gate[2];
    ASSERT_EQ(pipe(gate), 0);
    std::vector<pid_t> pids;
    for (size_t i = 0; i < runs.size(); ++i) {
        ts::StartOptions options;
        options.err = scratch + "/err." + std::to_string(i);
        options.gate = gate;
        pids.push_back(ts::start_install(runs[i], options));
    }
    close(gate[0]);
    close(gate[1]);  // lets them all go
    for (size_t i = 0; i < pids.size(); ++i) {
        int status = ts::wait_for(pids[i]);
        std::string err = ts::read_file(scratch + "/err." + std::to_string(i));
        EXPECT_EQ(status, 0) << "process " << i;
        EXPECT_EQ(err, "") << "process " << i;
    }
}

// A component made by another run between our check and our mkdir is not an
// error.
TEST_P(Concurrency, ParallelDirectoryCreationOfOneDeepPath) {
    ASSERT_EQ(mkdir((temp / "scratch").c_str(), 0755), 0);
    for (int round = 0; round < 5; ++round) {
        std::string path = temp / ("r" + std::to_string(round));
        for (int level = 0; level < 30; ++level) path += "/d" + std::to_string(level);
        std::vector<std::vector<std::string>> runs(16, {"-d", "-m", "750", path});
        run_all_at_once(runs, temp / "scratch");
        struct stat st = ts::stat_of(path);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0750u);
    }
}

TEST_P(Concurrency, ParallelInstallsIntoOneDirectory) {
    std::string dir = temp / "dest";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((temp / "scratch").c_str(), 0755), 0);
    std::vector<std::string> names;
    for (int i = 0; i < 16; ++i) names.push_back("file" + std::to_string(i));
    std::sort(names.begin(), names.end());
    // First into an empty folder, then each replacing its own file through a
    // temporary beside it, sixteen temporaries at once.
    for (int round = 0; round < 2; ++round) {
        std::vector<std::vector<std::string>> runs;
        for (int i = 0; i < 16; ++i) {
            std::string source = temp / names[i];
            ts::write_file(source, ts::random_bytes(300000, 100 * round + i));
            std::vector<std::string> args{"-m", "644"};
            if (round == 1) args.push_back("-S");
            args.insert(args.end(), {source, dir});
            runs.push_back(args);
        }
        run_all_at_once(runs, temp / "scratch");
        EXPECT_EQ(ts::list_dir(dir), names);
        for (int i = 0; i < 16; ++i)
            EXPECT_EQ(ts::read_file(dir + "/" + names[i]), ts::random_bytes(300000, 100 * round + i));
    }
}

// Safe copies of one target at once, as make -j runs them from two rules:
// every run succeeds, a reader finds the target at every moment and always
// one whole version, and nothing but the target and its backup is left.
// Before the mend, of 2 rounds of 30, 2 to 6 runs failed with -S, and -S -b
// left the target missing for a while and temporaries for good.
TEST_P(Concurrency, ParallelSafeCopiesOfOneTarget) {
    const std::vector<std::string> option_sets[] = {{"-S"}, {"-S", "-C"}, {"-S", "-b"}, {"-S", "-C", "-b"}};
    constexpr int RUNS = 30;
    std::string dir = temp / "dest", target = dir + "/target";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((temp / "scratch").c_str(), 0755), 0);
    std::set<std::string> versions{"old"};
    std::vector<std::string> sources;
    for (int i = 0; i < RUNS; ++i) {
        std::string contents = ts::random_bytes(64 << 10, 200 + i);
        versions.insert(contents);
        sources.push_back(temp / ("source" + std::to_string(i)));
        ts::write_file(sources.back(), contents);
    }
    for (const auto &options : option_sets) {
        bool backup = options.back() == "-b";
        std::string label;
        for (const auto &option : options) label += option + " ";
        SCOPED_TRACE(label);
        for (const auto &name : ts::list_dir(dir)) unlink((dir + "/" + name).c_str());
        ts::write_file(target, "old");
        std::atomic<bool> done{false};
        std::atomic<int> reads{0}, missing{0}, partial{0};
        std::thread reader([&] {
            while (!done) {
                int fd = open(target.c_str(), O_RDONLY | O_CLOEXEC);
                ++reads;
                if (fd < 0) {
                    ++missing;
                    continue;
                }
                std::string seen = ts::read_file_or_empty("/proc/self/fd/" + std::to_string(fd));
                close(fd);
                if (versions.count(seen) == 0) ++partial;
            }
        });
        for (int round = 0; round < 2; ++round) {
            std::vector<std::vector<std::string>> runs;
            for (int i = 0; i < RUNS; ++i) {
                runs.push_back(options);
                runs.back().insert(runs.back().end(), {"-m", "644", sources[i], target});
            }
            run_all_at_once(runs, temp / "scratch");
        }
        done = true;
        reader.join();
        EXPECT_EQ(missing, 0) << "of " << reads << " reads found no target";
        EXPECT_EQ(partial, 0) << "of " << reads << " reads found a partial target";
        EXPECT_EQ(versions.count(ts::read_file(target)), 1u);
        std::vector<std::string> left{"target"};
        if (backup) {
            left.push_back("target.old");
            EXPECT_EQ(versions.count(ts::read_file(target + ".old")), 1u);
        }
        EXPECT_EQ(ts::list_dir(dir), left);
    }
}

INSTANTIATE_TEST_SUITE_P(Places, Concurrency, ::testing::Values("", "btrfs"),
                         [](const auto &info) { return ts::scratch_folder_name(info.param); });

}  // namespace
