// A real service under the supervising launcher: python's http.server on a
// free local port, killed from outside by its pid file, restarted, then
// stopped through the supervisor; and run as a service is run, as another
// account with its log and the supervisor's pid file, stopped by the
// manual's recipe.
#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "daemon_helpers.h"
#include "test_support.h"

namespace {

using Clock = std::chrono::steady_clock;

long ms_since(Clock::time_point start) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// A port nobody listens on right now.
int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        close(fd);
        return -1;
    }
    close(fd);
    return ntohs(address.sin_port);
}

// GET the path over HTTP/1.0; the whole reply, or "" when nobody answers.
std::string fetch(int port, const std::string &path) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval timeout{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::string reply;
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) {
        std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
        if (write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
            char buffer[4096];
            ssize_t n;
            while ((n = read(fd, buffer, sizeof buffer)) > 0) reply.append(buffer, static_cast<size_t>(n));
        }
    }
    close(fd);
    return reply;
}

// Live processes whose command line mentions the text.
std::vector<pid_t> processes_mentioning(const std::string &text) {
    std::vector<pid_t> found;
    for (const auto &name : ts::list_dir("/proc")) {
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        pid_t pid = static_cast<pid_t>(std::atol(name.c_str()));
        if (ts::cmdline_of(pid).find(text) != std::string::npos && ts::running(pid)) found.push_back(pid);
    }
    return found;
}

// A setting of /etc/login.defs ("" when not set there).
std::string login_setting(const std::string &key) {
    std::ifstream defs("/etc/login.defs");
    std::string line, value;
    while (std::getline(defs, line)) {
        std::istringstream words(line);
        std::string name;
        if (words >> name && name == key) words >> value;
    }
    return value;
}

// The groups of an account, as /proc/PID/status lists them.
std::string groups_of(const struct passwd &account) {
    std::vector<gid_t> groups(256);
    int count = static_cast<int>(groups.size());
    if (getgrouplist(account.pw_name, account.pw_gid, groups.data(), &count) < 0) return "?";
    groups.resize(static_cast<size_t>(count));
    std::sort(groups.begin(), groups.end());
    groups.erase(std::unique(groups.begin(), groups.end()), groups.end());
    std::string text;
    for (gid_t g : groups) text += (text.empty() ? "" : " ") + std::to_string(g);
    return text;
}

class HttpService : public ::testing::Test {
protected:
    void SetUp() override {
        python = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "";
        if (python.empty()) GTEST_SKIP() << "python3 is not installed in /usr/bin";
        for (const char *tool : {"pkill", "flock"})
            if (!ts::have_program(tool)) GTEST_SKIP() << tool << " is not installed (procps, util-linux)";
        port = free_port();
        ASSERT_GT(port, 0);
        ASSERT_EQ(mkdir(docroot.c_str(), 0755), 0);
        ts::write_file(docroot + "/index.html", page);
    }

    void TearDown() override {
        // Whatever is still running was started by this test: the supervisor
        // and servers of our own (unique) document folder.
        std::vector<pid_t> ours = processes_mentioning(docroot);
        ours.push_back(supervisor);
        for (pid_t pid : ours)
            if (ts::running(pid)) {
                kill(pid, SIGKILL);
                ts::wait_until([&] { return !ts::running(pid); }, 5000);
            }
    }

    bool serving() { return fetch(port, "/index.html").find(page) != std::string::npos; }

    // Start the server under a restarting supervisor; the server's pid once it answers.
    pid_t start_service() {
        ts::RunOptions options;
        options.wait_for_eof = false;
        auto r = ts::run({ts::daemon_bin, "-f", "-p", pid_file, "-r", python, "-m", "http.server", "--bind",
                          "127.0.0.1", "--directory", docroot, std::to_string(port)},
                         options);
        EXPECT_EQ(r.status, 0) << r.err;
        if (!ts::wait_until([&] { return ts::running(ts::read_pid_file(pid_file)); }, 5000)) {
            ADD_FAILURE() << "no pid in the pid file";
            return 0;
        }
        pid_t server = ts::read_pid_file(pid_file);
        supervisor = ts::parent_of(server);
        EXPECT_TRUE(ts::running(supervisor));
        // The pid is in the file before the child's exec is over, and while the
        // kernel swaps its memory (slowly for a sanitized launcher) its command
        // line reads empty: wait for the settled picture.
        EXPECT_TRUE(ts::wait_until([&] {
            return processes_mentioning(docroot) == std::vector<pid_t>{server};
        })) << "processes mentioning the folder: "
            << processes_mentioning(docroot).size();
        EXPECT_TRUE(ts::wait_until([&] { return serving(); }, 10000)) << "the server never answered";
        return server;
    }

    // Supervision has ended for good: pid file gone, nothing answers, for
    // longer than the restart delay.
    void expect_stopped_for_good() {
        EXPECT_TRUE(ts::wait_until([&] { return !ts::exists(pid_file); }, 5000)) << "the pid file stayed";
        EXPECT_TRUE(ts::wait_until(
            [&] { return !ts::running(supervisor) && processes_mentioning(docroot).empty(); }, 5000));
        auto stopped_at = Clock::now();
        while (ms_since(stopped_at) < 1500) {
            ASSERT_FALSE(ts::exists(pid_file)) << "a new server was started";
            ASSERT_EQ(processes_mentioning(docroot), std::vector<pid_t>{}) << "a server is running";
            ASSERT_EQ(fetch(port, "/index.html"), "") << "something still answers";
            ts::sleep_ms(100);
        }
    }

    std::string python;
    int port = 0;
    pid_t supervisor = 0;
    ts::TempDir temp;
    std::string docroot = temp / "www";
    std::string pid_file = temp / "server.pid";
    std::string page = "<p>served under supervision</p>\n";
};

TEST_F(HttpService, RestartedAfterAKillAndStoppedWithTheSupervisor) {
    pid_t first = start_service();
    ASSERT_GT(first, 0);

    // The supervisor holds the lock for the whole time.
    EXPECT_NE(ts::sh("flock -n '" + pid_file + "' true"), 0);

    auto killed_at = Clock::now();
    ASSERT_EQ(ts::sh("pkill -F '" + pid_file + "'"), 0);
    bool replaced = ts::wait_until(
        [&] {
            pid_t now = ts::read_pid_file(pid_file);
            return now != 0 && now != first && ts::running(now);
        },
        3000);
    long replaced_ms = ms_since(killed_at);
    ASSERT_TRUE(replaced) << "no new server in the pid file";
    EXPECT_TRUE(ts::wait_until([&] { return serving(); }, 5000)) << "the new server never answered";
    long serving_ms = ms_since(killed_at);
    std::printf("new pid after %ld ms, serving after %ld ms\n", replaced_ms, serving_ms);
    // One second of restart delay, then a python start-up.
    EXPECT_LE(replaced_ms, 2000);
    EXPECT_LE(serving_ms, 4000);
    EXPECT_FALSE(ts::running(first));
    EXPECT_EQ(ts::parent_of(ts::read_pid_file(pid_file)), supervisor);
    EXPECT_NE(ts::sh("flock -n '" + pid_file + "' true"), 0);

    // SIGTERM to the supervisor ends the server and supervision for good.
    ASSERT_EQ(kill(supervisor, SIGTERM), 0);
    expect_stopped_for_good();
}

// A termination request that arrives during the restart delay ends
// supervision at once: no restart.
TEST_F(HttpService, StopRequestDuringTheRestartDelay) {
    pid_t first = start_service();
    ASSERT_GT(first, 0);
    ASSERT_EQ(kill(first, SIGKILL), 0);
    ASSERT_TRUE(ts::wait_until([&] { return !ts::running(first); }, 2000));
    ts::sleep_ms(200);  // well inside the one-second delay
    ASSERT_EQ(kill(supervisor, SIGTERM), 0);
    expect_stopped_for_good();
}

// As a service is run: as nobody, its output in a log, the supervisor's own
// pid beside the server's; the server ended three ways, and after each
// restart the newest one is in the pid file, runs as the account with its
// login settings and answers; then stopped by the manual's recipe.
TEST_F(HttpService, RunsAsAServiceWithItsLogAndStopsByTheSupervisorPidFile) {
    if (getuid() != 0) GTEST_SKIP() << "running the server as nobody needs root";
    const struct passwd *found = getpwnam("nobody");
    if (found == nullptr) GTEST_SKIP() << "no account named nobody";
    const struct passwd nobody = *found;
    const std::string nobody_name = nobody.pw_name, nobody_home = nobody.pw_dir;
    // The server, as nobody, must reach its document folder.
    ASSERT_EQ(chmod(temp.path().c_str(), 0755), 0);
    ASSERT_EQ(chmod((docroot + "/index.html").c_str(), 0644), 0);
    std::string log = temp / "server.log", supervisor_file = temp / "daemon.pid";
    std::string path = login_setting("ENV_PATH");
    if (path.rfind("PATH=", 0) == 0) path = path.substr(5);
    if (path.empty()) path = "/usr/local/bin:/usr/bin:/bin";
    std::string umask = login_setting("UMASK");
    umask = umask.empty() ? "0022" : std::string(4 - std::min<size_t>(umask.size(), 4), '0') + umask;
    std::string uid = std::to_string(nobody.pw_uid), uids = uid + "\t" + uid + "\t" + uid + "\t" + uid;
    std::string groups = groups_of(nobody);

    ts::RunOptions options;
    options.wait_for_eof = false;
    auto r = ts::run(
        {ts::daemon_bin, "-o", log, "-P", supervisor_file, "-p", pid_file, "-r", "-u", "nobody", python, "-u",
         "-m", "http.server", "--bind", "127.0.0.1", "--directory", docroot, std::to_string(port)},
        options);
    ASSERT_EQ(r.status, 0) << r.err;
    pid_t server = ts::read_pid_file(pid_file);
    supervisor = ts::read_pid_file(supervisor_file);
    ASSERT_NE(server, 0) << "no pid in the pid file when the launcher returned";
    ASSERT_EQ(ts::parent_of(server), supervisor) << "the supervisor's pid file does not name the supervisor";

    auto check_server = [&](pid_t pid) {
        EXPECT_EQ(ts::status_field(pid, "Uid"), uids);
        EXPECT_EQ(ts::status_field(pid, "Groups"), groups);
        EXPECT_EQ(ts::status_field(pid, "Umask"), umask);
        bool found_path = false, found_home = false;
        EXPECT_EQ(ts::env_of(pid, "PATH", &found_path), path);
        EXPECT_EQ(ts::env_of(pid, "HOME", &found_home), nobody_home);
        EXPECT_TRUE(found_path && found_home);
        EXPECT_TRUE(ts::wait_until([&] { return serving(); }, 10000)) << "the server never answered";
    };
    // Until its exec, the child shows the launcher's environment area.
    ASSERT_TRUE(ts::wait_exec(server, python));
    check_server(server);

    for (int ending : {SIGTERM, SIGKILL, SIGINT}) {
        SCOPED_TRACE(std::string("ended by ") + strsignal(ending));
        ASSERT_EQ(kill(server, ending), 0);
        pid_t previous = server;
        ASSERT_TRUE(ts::wait_until(
            [&] {
                server = ts::read_pid_file(pid_file);
                return server != previous && ts::parent_of(server) == supervisor;
            },
            5000))
            << "no new server in the pid file";
        ASSERT_TRUE(ts::wait_exec(server, python));
        EXPECT_FALSE(ts::running(previous));
        check_server(server);
    }

    std::vector<std::string> lines;
    auto count = [&](const std::string &text) {
        return std::count_if(lines.begin(), lines.end(),
                             [&](const std::string &line) { return line.find(text) != std::string::npos; });
    };
    // The last request's line is logged after its answer, and passes the
    // supervisor's pipe on its way to the log: it may come a moment later.
    ts::wait_until([&] {
        lines = ts::lines_of(ts::read_file_or_empty(log));
        return count("\"GET /index.html HTTP/1.0\" 200") >= 4;
    });
    EXPECT_EQ(count("Serving HTTP on 127.0.0.1 port " + std::to_string(port)), 4)
        << ts::read_file_or_empty(log);
    EXPECT_GE(count("\"GET /index.html HTTP/1.0\" 200"), 4) << ts::read_file_or_empty(log);
    struct stat log_status;
    ASSERT_EQ(stat(log.c_str(), &log_status), 0);
    EXPECT_EQ(log_status.st_uid, 0u) << "the log is the launcher's, not the account's";
    EXPECT_EQ(log_status.st_mode & 07777, 0600u);

    // The recipe of the manual page, with this test's file.
    EXPECT_EQ(ts::sh("kill -TERM $(cat '" + supervisor_file + "')"), 0);
    expect_stopped_for_good();
    EXPECT_FALSE(ts::exists(supervisor_file)) << "the supervisor's pid file stayed";
}

}  // namespace
