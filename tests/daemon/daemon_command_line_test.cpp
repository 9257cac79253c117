// The launcher's command line: refusals before detaching, and arguments that
// belong to the command.
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>

#include "daemon_fixture.h"

namespace {

struct UsageCase {
    const char *name;
    std::vector<std::string> args;
    int diagnostic_lines;  // lines before the usage text; -1: none or one
};

void PrintTo(const UsageCase &c, std::ostream *os) { *os << c.name; }

class Usage : public ts::DaemonTest, public ::testing::WithParamInterface<UsageCase> {};

TEST_P(Usage, PrintsUsageAndExitsOneWithoutDetaching) {
    const UsageCase &c = GetParam();
    std::vector<std::string> argv = {ts::daemon_bin};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ts::RunOptions options;
    options.cwd = tmp.path();
    options.timeout_ms = 5000;  // a detached process holding the pipes would hang here
    ts::RunResult r = ts::run(argv, options);

    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    std::string usage = ts::daemon_usage;
    ASSERT_GE(r.err.size(), usage.size()) << r.err;
    EXPECT_EQ(r.err.substr(r.err.size() - usage.size()), usage) << r.err;
    std::string before = r.err.substr(0, r.err.size() - usage.size());
    size_t lines = static_cast<size_t>(std::count(before.begin(), before.end(), '\n'));
    if (c.diagnostic_lines >= 0) {
        EXPECT_EQ(lines, static_cast<size_t>(c.diagnostic_lines)) << r.err;
    } else {
        EXPECT_LE(lines, 1u) << r.err;
    }
    if (!before.empty()) {
        EXPECT_EQ(before.back(), '\n') << r.err;
    }
    EXPECT_TRUE(ts::children_of(getpid()).empty()) << "something detached";
    EXPECT_TRUE(ts::list_dir(tmp.path()).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Daemon, Usage,
    ::testing::Values(UsageCase{"NoOperands", {}, 0}, UsageCase{"OptionsOnly", {"-c", "-f", "-r"}, 0},
                      UsageCase{"DoubleDashOnly", {"-f", "--"}, 0},
                      UsageCase{"UnknownOption", {"-x", "sleep", "30"}, 1},
                      UsageCase{"UnknownOptionInGroup", {"-cz", "sleep", "30"}, 1},
                      UsageCase{"LoneDash", {"-", "sleep", "30"}, -1},
                      UsageCase{"LoneDashAfterOption", {"-c", "-", "sleep", "30"}, -1},
                      UsageCase{"PidFileLastWithoutPath", {"-p"}, 1},
                      UsageCase{"PidFileLastAfterOptions", {"-c", "-r", "-p"}, 1},
                      UsageCase{"UserWithoutName", {"-f", "-u"}, 1},
                      UsageCase{"LogLastWithoutPath", {"-r", "-o"}, 1},
                      UsageCase{"SupervisorPidFileLastWithoutPath", {"-P"}, 1},
                      UsageCase{"TimeoutNotANumber", {"-t", "5s", "sleep", "30"}, 1},
                      UsageCase{"TimeoutZero", {"-t", "0", "sleep", "30"}, 1},
                      UsageCase{"BackOffCapNegative", {"-R", "-1", "sleep", "30"}, 1},
                      UsageCase{"BackOffCapTooLarge", {"-R", "1000001", "sleep", "30"}, 1}),
    [](const auto &info) { return std::string(info.param.name); });

using DaemonCommandLine = ts::DaemonTest;

TEST_F(DaemonCommandLine, PidFileInMissingDirectoryExitsTwo) {
    std::string path = tmp / "missing/x.pid";
    ts::RunOptions options;
    options.timeout_ms = 5000;
    ts::RunResult r = ts::run({ts::daemon_bin, "-p", path, "sleep", "30"}, options);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "daemon: pidfile ``" + path + "'': No such file or directory\n");
    EXPECT_TRUE(ts::children_of(getpid()).empty()) << "something detached";
}

TEST_F(DaemonCommandLine, PidFileHeldByRunningLauncherExitsThree) {
    std::string pid_file = tmp / "held.pid";
    ASSERT_EQ(ts::launch(ts::Launch({"-p", pid_file, "sleep", "30"})), 0);
    pid_t command, supervisor;
    ASSERT_NO_FATAL_FAILURE(find_supervised(pid_file, "sleep", command, supervisor));

    for (const auto &options : std::vector<std::vector<std::string>>{{}, {"-r", "-c"}}) {
        std::vector<std::string> argv = {ts::daemon_bin};
        argv.insert(argv.end(), options.begin(), options.end());
        for (const char *a : {"-p", pid_file.c_str(), "sleep", "31"}) argv.push_back(a);
        ts::RunOptions run_options;
        run_options.timeout_ms = 5000;
        ts::RunResult r = ts::run(argv, run_options);
        EXPECT_EQ(r.status, 3);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "daemon: process already running, pid: " + std::to_string(command) + "\n");
    }
    EXPECT_EQ(ts::children_of(getpid()), std::vector<pid_t>{supervisor}) << "something else detached";
    EXPECT_EQ(ts::read_pid_file(pid_file), command) << "the refused launch touched the pid file";
    EXPECT_TRUE(ts::running(command));
}

// Launchers started at once for one pid file: one wins, and every loser
// names the winner's command, never pid 0, even before its pid is written.
TEST_F(DaemonCommandLine, RacingLaunchersNameTheWinner) {
    constexpr int ROUNDS = 10, LAUNCHERS = 4;
    for (int round = 0; round < ROUNDS; ++round) {
        std::string pid_file = tmp / ("race" + std::to_string(round) + ".pid");
        int gate[2];
        ASSERT_EQ(pipe2(gate, O_CLOEXEC), 0);
        std::vector<pid_t> launchers;
        for (int i = 0; i < LAUNCHERS; ++i) {
            ts::StartOptions options;
            options.err = tmp / ("err" + std::to_string(i));
            options.gate = gate;
            launchers.push_back(ts::start({ts::daemon_bin, "-p", pid_file, "sleep", "30"}, options));
        }
        close(gate[1]);
        close(gate[0]);
        int winners = 0;
        for (int i = 0; i < LAUNCHERS; ++i) {
            int status = ts::wait_for(launchers[i], 10000);
            std::string report = ts::read_file_or_empty(tmp / ("err" + std::to_string(i)));
            if (status == 0) {
                ++winners;
                continue;
            }
            EXPECT_EQ(status, 3) << report;
            EXPECT_TRUE(report.rfind("daemon: process already running, pid: ", 0) == 0 ||
                        report == "daemon: process already running, pid not yet known\n")
                << report;
            EXPECT_EQ(report.find("pid: 0\n"), std::string::npos) << "round " << round;
        }
        EXPECT_EQ(winners, 1) << "round " << round;
        pid_t command, supervisor;
        ASSERT_NO_FATAL_FAILURE(find_supervised(pid_file, "sleep", command, supervisor));
        ASSERT_EQ(kill(supervisor, SIGTERM), 0);
        EXPECT_EQ(ts::wait_gone(supervisor), 0);
    }
}

// Arguments after the command name are the command's, never the launcher's.
struct CommandArgsCase {
    const char *name;
    std::vector<std::string> args;
    std::string expected_out;  // "@" stands for the launcher's directory
};

void PrintTo(const CommandArgsCase &c, std::ostream *os) { *os << c.name; }

class CommandArgs : public ts::DaemonTest, public ::testing::WithParamInterface<CommandArgsCase> {};

TEST_P(CommandArgs, ReachTheCommandUnchanged) {
    const CommandArgsCase &c = GetParam();
    std::string out = tmp / "out";
    ASSERT_EQ(ts::launch(ts::Launch(c.args).at(tmp.path()).output(out)), 0);
    pid_t detached = only_detached();
    ASSERT_NE(detached, 0);
    EXPECT_EQ(ts::wait_gone(detached), 0);
    std::string expected = c.expected_out == "@\n" ? tmp.path() + "\n" : c.expected_out;
    EXPECT_EQ(ts::read_file_or_empty(out), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Daemon, CommandArgs,
    ::testing::Values(CommandArgsCase{"EchoDashC", {"echo", "-c"}, "-c\n"},
                      CommandArgsCase{
                          "EchoManyOptions", {"echo", "-f", "-p", "x", "-r", "-u", "y"}, "-f -p x -r -u y\n"},
                      CommandArgsCase{"AfterDoubleDash", {"-f", "--", "echo", "-c"}, ""},
                      CommandArgsCase{"DoubleDashKeepsStreams", {"--", "echo", "-c"}, "-c\n"},
                      CommandArgsCase{"ShellDashCKeepsDirectory", {"sh", "-c", "pwd"}, "@\n"},
                      CommandArgsCase{"LauncherDashCChangesDirectory", {"-c", "sh", "-c", "pwd"}, "/\n"}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
