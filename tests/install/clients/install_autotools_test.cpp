// A real build system drives the installer: a small autotools project, run
// through autoreconf, configure and the install rules automake generates, with
// our program given as INSTALL.
#include <dirent.h>
#include <gtest/gtest.h>
#include <set>
#include <sys/stat.h>

#include "test_support.h"

namespace {

const char CONFIGURE_AC[] = R"(AC_INIT([greet], [1.0])
AM_INIT_AUTOMAKE([foreign subdir-objects])
AC_PROG_CC
AC_CONFIG_FILES([Makefile])
AC_OUTPUT
)";

const char MAKEFILE_AM[] = R"(bin_PROGRAMS = greet
greet_SOURCES = greet.c
dist_bin_SCRIPTS = greet-all
dist_pkgdata_DATA = data/colours.txt data/table.bin
nobase_dist_pkgdata_DATA = data/nested/deep/one.txt data/nested/deep/two.txt
dist_man1_MANS = greet.1
)";

const char GREET_C[] = R"(#include <stdio.h>
int main(void) { puts("hello from greet"); return 0; }
)";

// Where each installed file comes from, relative to the prefix /usr.
struct Installed {
    std::string path;
    std::string source;  // in the project folder; empty for the built program
    mode_t mode;
};
const std::vector<Installed> installed_files = {
    {"bin/greet", "", 0755},
    {"bin/greet-all", "greet-all", 0755},
    {"share/greet/colours.txt", "data/colours.txt", 0644},
    {"share/greet/table.bin", "data/table.bin", 0644},
    {"share/greet/data/nested/deep/one.txt", "data/nested/deep/one.txt", 0644},
    {"share/greet/data/nested/deep/two.txt", "data/nested/deep/two.txt", 0644},
    {"share/man/man1/greet.1", "greet.1", 0644},
};

// Every file (not directory) below root, as paths relative to it.
void collect_files(const std::string &root, const std::string &relative, std::set<std::string> &files) {
    for (const auto &name : ts::list_dir(root + "/" + relative)) {
        std::string path = relative.empty() ? name : relative + "/" + name;
        struct stat st;
        ASSERT_EQ(lstat((root + "/" + path).c_str(), &st), 0);
        if (S_ISDIR(st.st_mode))
            collect_files(root, path, files);
        else
            files.insert(path);
    }
}

class Autotools : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char *tool : {"autoreconf", "automake", "make", "cc"})
            if (!ts::have_program(tool))
                GTEST_SKIP() << tool << " is not installed (autoconf, automake, make, a C compiler)";
        write_project();
        shell("autoreconf -i", 120000);
        shell("./configure --prefix=/usr INSTALL='" + std::string(ts::install_bin) + " -c'");
        shell("make");
        // The rules must really run our program, not a script of automake's.
        ASSERT_NE(
            ts::read_file(project / "Makefile").find(std::string("INSTALL = ") + ts::install_bin + " -c\n"),
            std::string::npos);
    }

    void write_project() {
        ASSERT_EQ(ts::sh("mkdir -p '" + project.path() + "/data/nested/deep'"), 0);
        ts::write_file(project / "configure.ac", CONFIGURE_AC);
        ts::write_file(project / "Makefile.am", MAKEFILE_AM);
        ts::write_file(project / "greet.c", GREET_C);
        ts::write_file(project / "greet-all", "#!/bin/sh\nexec greet \"$@\"\n", 0755);
        ts::write_file(project / "greet.1", ".TH GREET 1\n.SH NAME\ngreet \\- say hello\n");
        ts::write_file(project / "data/colours.txt", "red\ngreen\nblue\n");
        ts::write_file(project / "data/table.bin", ts::random_bytes(300000, 31));
        ts::write_file(project / "data/nested/deep/one.txt", "one\n");
        ts::write_file(project / "data/nested/deep/two.txt", "");
    }

    // Run a command line in the project folder; it must succeed.
    void shell(const std::string &command, int timeout_ms = 60000, std::vector<std::string> env = {}) {
        ts::RunOptions options;
        options.cwd = project.path();
        options.timeout_ms = timeout_ms;
        options.env_set = env;
        options.env_unset = {"DONTSTRIP", "MAKEFLAGS", "MFLAGS", "DESTDIR"};
        options.umask = 027;  // modes must come from the installer, not from us
        auto r = ts::run({"/bin/sh", "-c", command}, options);
        ASSERT_EQ(r.status, 0) << command << "\n" << r.out << r.err;
    }

    // The staged tree holds exactly the expected files, with their modes and
    // the contents of their sources (the program: of the built one, unless stripped).
    void check_tree(const std::string &destdir, bool stripped) {
        std::string prefix = destdir + "/usr";
        std::set<std::string> found, wanted;
        collect_files(prefix, "", found);
        for (const auto &file : installed_files) wanted.insert(file.path);
        EXPECT_EQ(found, wanted) << "stray or missing files below " << prefix;
        for (const auto &file : installed_files) {
            SCOPED_TRACE(file.path);
            std::string path = prefix + "/" + file.path;
            if (!ts::exists(path)) continue;
            EXPECT_EQ(ts::stat_of(path).st_mode & 07777, file.mode);
            if (!file.source.empty()) {
                EXPECT_EQ(ts::read_file(path), ts::read_file(project / file.source));
            } else if (!stripped) {
                EXPECT_EQ(ts::read_file(path), ts::read_file(project / "greet"));
            }
        }
        auto r = ts::run({prefix + "/bin/greet"});
        EXPECT_EQ(r.out, "hello from greet\n");
    }

    ts::TempDir project;
    ts::TempDir stage;
};

TEST_F(Autotools, InstallAndInstallStrip) {
    std::string plain = stage / "plain";
    shell("make install DESTDIR='" + plain + "'");
    check_tree(plain, false);

    // install-strip hands the strip job to INSTALL_STRIP_PROGRAM; ours strips
    // with the program named by STRIPBIN, here one that records its calls.
    std::string log = stage / "strip.log";
    std::string recorder = stage / "recording-strip";
    ts::write_file(recorder, "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + log + "'\nexec strip \"$1\"\n", 0755);
    std::string stripped = stage / "stripped";
    shell("make install-strip DESTDIR='" + stripped + "' INSTALL_STRIP_PROGRAM='" +
              std::string(ts::install_bin) + " -c -s'",
          60000, {"STRIPBIN=" + recorder});
    check_tree(stripped, true);
    EXPECT_EQ(ts::read_file(log), stripped + "/usr/bin/greet\n") << "only the program is stripped";
    EXPECT_LT(ts::stat_of(stripped + "/usr/bin/greet").st_size, ts::stat_of(project / "greet").st_size);
}

TEST_F(Autotools, ParallelInstallRepeatedOverOneTree) {
    std::string destdir = stage / "stage dir";
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        shell("make -j8 install 'DESTDIR=" + destdir + "'");
        check_tree(destdir, false);
    }
}

}  // namespace
