// The two shipped forms, built from this build tree: the Debian package (its
// contents list and control fields, and that the packaged programs still run)
// and `make install` into a staging folder. Nothing is installed on the machine.
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <sys/stat.h>

#include "test_support.h"

namespace fs = std::filesystem;

namespace {

const std::string prefix = PACKAGE_PREFIX;  // where the package puts everything

// The four files every shipped form holds, below its prefix, with their modes.
const std::map<std::string, mode_t> shipped_files = {
    {"/bin/install", 0755},
    {"/bin/daemon", 0755},
    {"/share/man/man1/install.1", 0644},
    {"/share/man/man8/daemon.8", 0644},
};

// A nested make must not pick up the jobserver of a make that runs ctest.
ts::RunOptions quiet_environment() {
    ts::RunOptions options;
    options.env_unset = {"MAKEFLAGS", "MFLAGS", "MAKELEVEL", "DESTDIR"};
    options.timeout_ms = 240000;
    return options;
}

std::string build_package(const ts::TempDir &dir) {
    ts::RunResult built = ts::run(
        {CPACK_BIN, "-G", "DEB", "--config", std::string(BUILD_DIR) + "/CPackConfig.cmake", "-B", dir.path()},
        quiet_environment());
    EXPECT_EQ(built.status, 0) << built.out << built.err;
    std::string deb;
    for (const auto &name : ts::list_dir(dir.path()))
        if (name.size() > 4 && name.substr(name.size() - 4) == ".deb") {
            EXPECT_TRUE(deb.empty()) << "more than one package: " << deb << " and " << name;
            deb = dir / name;
        }
    return deb;
}

struct ListedEntry {
    std::string permissions;
    std::string owner;
};

// "-rwxr-xr-x root/root 14336 2024-01-01 00:00 ./opt/sysutils/bin/install"
std::map<std::string, ListedEntry> contents_of(const std::string &deb) {
    ts::RunResult listed = ts::run({DPKG_DEB_BIN, "-c", deb});
    EXPECT_EQ(listed.status, 0) << listed.err;
    std::map<std::string, ListedEntry> entries;
    std::istringstream lines(listed.out);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string permissions, owner, size, date, time, path;
        fields >> permissions >> owner >> size >> date >> time >> path;
        if (path.size() > 1 && path.back() == '/') path.pop_back();
        if (path.rfind("./", 0) == 0) path.erase(0, 1);
        entries[path] = {permissions, owner};
    }
    return entries;
}

std::string field_of(const std::string &deb, const std::string &field) {
    ts::RunResult shown = ts::run({DPKG_DEB_BIN, "-f", deb, field});
    EXPECT_EQ(shown.status, 0) << shown.err;
    return shown.out.substr(0, shown.out.find('\n'));
}

std::string permissions_text(mode_t mode) {
    std::string text = "rwxrwxrwx";
    for (int bit = 0; bit < 9; ++bit)
        if (!(mode & (0400 >> bit))) text[bit] = '-';
    return text;
}

TEST(DebianPackage, HoldsExactlyTheProgramsAndManualPagesUnderItsPrefix) {
    if (std::string(DPKG_DEB_BIN).empty()) GTEST_SKIP() << "dpkg-deb is not on this machine";
    ts::TempDir dir;
    std::string deb = build_package(dir);
    ASSERT_FALSE(deb.empty());

    std::map<std::string, std::string> files;
    for (const auto &[path, entry] : contents_of(deb)) {
        EXPECT_EQ(entry.owner, "root/root") << path;
        if (entry.permissions[0] == 'd') {
            // Directories only on the way to the prefix or below it.
            bool on_the_way = prefix.rfind(path + "/", 0) == 0 || path == "/" || path.empty();
            bool below = path == prefix || path.rfind(prefix + "/", 0) == 0;
            EXPECT_TRUE(on_the_way || below) << path;
            EXPECT_EQ(entry.permissions, "drwxr-xr-x") << path;
        } else {
            files[path] = entry.permissions;
        }
    }
    std::map<std::string, std::string> expected;
    for (const auto &[path, mode] : shipped_files) expected[prefix + path] = "-" + permissions_text(mode);
    EXPECT_EQ(files, expected);

    EXPECT_EQ(field_of(deb, "Package"), "sysutils");
#ifndef SANITIZED_BUILD  // sanitized programs load libasan and libubsan as well
    // The programs need the C library and nothing else at run time.
    std::string depends = field_of(deb, "Depends");
    EXPECT_EQ(depends.rfind("libc6", 0), 0u) << depends;
    EXPECT_EQ(depends.find(','), std::string::npos) << depends;
#endif

    // The stripped programs in the package still work.
    ts::RunResult unpacked = ts::run({DPKG_DEB_BIN, "-x", deb, dir / "root"});
    ASSERT_EQ(unpacked.status, 0) << unpacked.err;
    ts::RunResult install_usage = ts::run({dir / "root" + prefix + "/bin/install"});
    EXPECT_EQ(install_usage.status, 64);
    EXPECT_EQ(install_usage.err.rfind("usage: install ", 0), 0u) << install_usage.err;
    ts::RunResult daemon_usage = ts::run({dir / "root" + prefix + "/bin/daemon"});
    EXPECT_EQ(daemon_usage.status, 1);
    EXPECT_EQ(daemon_usage.err.rfind("usage: daemon ", 0), 0u) << daemon_usage.err;
}

// Every regular file below root with its permission bits.
std::map<std::string, mode_t> staged_files(const std::string &root) {
    std::map<std::string, mode_t> files;
    if (!ts::exists(root)) return files;
    for (const auto &entry : fs::recursive_directory_iterator(root))
        if (!entry.is_directory())
            files[entry.path().string().substr(root.size())] = ts::stat_of(entry.path()).st_mode & 07777;
    return files;
}

TEST(MakeInstall, StagesBothProgramsAndPagesWithTheirModesAndUninstallRemovesThem) {
    if (std::string(MAKE_BIN).empty()) GTEST_SKIP() << "make is not on this machine";
    ts::TempDir dir;
    const std::string usual_prefix = "/usr/local";
    std::vector<std::string> make = {MAKE_BIN,
                                     "-s",
                                     "-C",
                                     SOURCE_DIR,
                                     "BUILD=" BUILD_DIR,
                                     "PREFIX=" + usual_prefix,
                                     "DESTDIR=" + (dir / "stage")};
    // A tight umask must not leak into the modes: they are set explicitly.
    ts::RunOptions options = quiet_environment();
    options.umask = 077;

    auto install = make;
    install.push_back("install");
    ts::RunResult installed = ts::run(install, options);
    ASSERT_EQ(installed.status, 0) << installed.out << installed.err;

    std::map<std::string, mode_t> expected;
    for (const auto &[path, mode] : shipped_files) expected[usual_prefix + path] = mode;
    EXPECT_EQ(staged_files(dir / "stage"), expected);
    EXPECT_EQ(ts::read_file(dir / "stage" + usual_prefix + "/bin/install"), ts::read_file(ts::install_bin));
    EXPECT_EQ(ts::read_file(dir / "stage" + usual_prefix + "/share/man/man8/daemon.8"),
              ts::read_file(std::string(SOURCE_DIR) + "/daemon/daemon.8"));
    for (const char *folder : {"/bin", "/share/man/man1", "/share/man/man8"})
        EXPECT_EQ(ts::stat_of(dir / "stage" + usual_prefix + folder).st_mode & 07777, 0755u) << folder;

    auto uninstall = make;
    uninstall.push_back("uninstall");
    ts::RunResult removed = ts::run(uninstall, options);
    ASSERT_EQ(removed.status, 0) << removed.out << removed.err;
    EXPECT_EQ(staged_files(dir / "stage"), (std::map<std::string, mode_t>{}));
}

}  // namespace
