// What every build must ship: programs that need nothing but the C library at
// run time, and manual pages that render cleanly.
#include <gtest/gtest.h>
#include <sstream>

#include "test_support.h"

namespace {

TEST(Deliverables, ProgramsLinkOnlyTheCLibrary) {
#ifdef SANITIZED_BUILD
    GTEST_SKIP() << "the sanitized build links the sanitizer runtimes on purpose";
#endif
    for (const char *program : {ts::install_bin, ts::daemon_bin}) {
        // ldd prints one line for each shared object the program loads, and each line must be the
        // kernel's vdso, the C library or the dynamic loader.
        ts::RunResult listed = ts::run({"ldd", program});
        ASSERT_EQ(listed.status, 0) << listed.err;
        std::istringstream lines(listed.out);
        std::string line;
        int libraries = 0;
        while (std::getline(lines, line)) {
            bool allowed = line.find("linux-vdso.so") != std::string::npos ||
                           line.find("libc.so.6") != std::string::npos ||
                           line.find("ld-linux") != std::string::npos;
            EXPECT_TRUE(allowed) << program << " needs " << line;
            ++libraries;
        }
        // At least two lines are required, so an empty listing cannot pass by checking nothing.
        EXPECT_GE(libraries, 2) << listed.out;
    }
}

TEST(Deliverables, ManualPagesRenderWithoutWarnings) {
    if (!ts::have_program("man")) GTEST_SKIP() << "man (man-db) is not installed";
    for (const char *page : {"install/install.1", "daemon/daemon.8"}) {
        ts::RunOptions options;
        // A fixed width and locale keep the rendering independent of the terminal and environment,
        // --warnings sends troff warnings to standard error, which must stay empty, and -l reads
        // the page from the source tree by path.
        options.env_set = {"MANWIDTH=80", "LC_ALL=C.UTF-8"};
        ts::RunResult rendered =
            ts::run({"man", "--warnings", "-l", std::string(SOURCE_DIR) + "/" + page}, options);
        EXPECT_EQ(rendered.status, 0) << page;
        EXPECT_EQ(rendered.err, "") << page;
        EXPECT_NE(rendered.out.find("EXIT STATUS"), std::string::npos) << page;
    }
}

}  // namespace
