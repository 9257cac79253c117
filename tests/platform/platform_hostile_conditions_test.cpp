// The platform layer where callers are hostile or unlucky: flag words with
// bits Linux lacks, messages near the line limit, warnings among buffered
// output, temporary names, closed standard descriptors, a standard output
// that cannot be written.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "file_attributes.h"
#include "file_flags.h"
#include "fs_type.h"
#include "messages.h"
#include "standard_output.h"
#include "temp_file.h"
#include "test_support.h"

namespace {

bool on_ext4(const std::string &path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const char *name = fs_type_name(fd);
    close(fd);
    return name != nullptr && strcmp(name, "ext4") == 0;
}

// Every bit with a Linux attribute is set even when the word also holds bits
// without one; the call still fails with EOPNOTSUPP for those.
TEST(PartlySupportedFlags, SupportedBitsAreSetBeforeTheRefusal) {
    ts::TempDir dir;
    std::string file = dir / "file";
    ts::write_file(file, "data\n");
    if (!on_ext4(file)) GTEST_SKIP() << "temporary folder is not on ext4";
    const struct {
        const char *label;
        unsigned long word;
        bool by_descriptor;
        bool needs_root;
        const char *letters;  // attributes lsattr must show afterwards
        const char *absent;   // and must not show
    } cases[] = {
        {"schg,sunlnk by path", SF_IMMUTABLE | SF_NOUNLINK, false, true, "i", "ad"},
        {"schg,sunlnk by descriptor", SF_IMMUTABLE | SF_NOUNLINK, true, true, "i", "ad"},
        {"sappnd,uunlnk,nodump", SF_APPEND | UF_NOUNLINK | UF_NODUMP, false, true, "ad", "i"},
        {"nodump,arch", UF_NODUMP | SF_ARCHIVED, false, false, "d", "ia"},
        {"nodump,opaque by descriptor", UF_NODUMP | UF_OPAQUE, true, false, "d", "ia"},
        {"opaque alone clears the others", UF_OPAQUE, false, false, "", "iad"},
        {"arch alone", SF_ARCHIVED, true, false, "", "iad"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        if (c.needs_root && !ts::is_root()) continue;
        ts::sh("chattr -i -a +d '" + file + "'");
        errno = 0;
        int result;
        if (c.by_descriptor) {
            int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            result = fchflags(fd, c.word);
            int saved = errno;
            close(fd);
            errno = saved;
        } else {
            result = chflags(file.c_str(), c.word);
        }
        EXPECT_EQ(result, -1);
        EXPECT_EQ(errno, EOPNOTSUPP);
        std::string letters = ts::attribute_letters(file);
        for (const char *l = c.letters; *l; ++l) EXPECT_NE(letters.find(*l), std::string::npos) << letters;
        for (const char *l = c.absent; *l; ++l) EXPECT_EQ(letters.find(*l), std::string::npos) << letters;
        EXPECT_NE(letters.find('e'), std::string::npos) << "other attributes are kept: " << letters;
        ts::sh("chattr -i -a '" + file + "'");
    }
}

// Putting lock flags back on a failure path changes the flags but not errno,
// which the report that follows names.
TEST(FlagsKeepingErrno, FlagsChangeAndErrnoStays) {
    ts::TempDir dir;
    std::string file = dir / "file";
    ts::write_file(file, "data\n");
    if (!on_ext4(file)) GTEST_SKIP() << "temporary folder is not on ext4";
    errno = EXDEV;
    chflags_at_keeping_errno(AT_FDCWD, file.c_str(), UF_NODUMP);
    EXPECT_EQ(errno, EXDEV);
    EXPECT_NE(ts::attribute_letters(file).find('d'), std::string::npos);
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    errno = ENOSPC;
    fchflags_keeping_errno(fd, 0);
    EXPECT_EQ(errno, ENOSPC);
    close(fd);
    EXPECT_EQ(ts::attribute_letters(file).find('d'), std::string::npos);
    errno = EPERM;
    chflags_at_keeping_errno(AT_FDCWD, (dir / "missing").c_str(), 0);
    EXPECT_EQ(errno, EPERM) << "a failing clean-up keeps it too";
}

// lstat_flags describes a symbolic link itself, so that a caller can tell a
// link planted at a path from the file it names.
TEST(LinkStatus, TheLinkItselfIsDescribed) {
    ts::TempDir dir;
    std::string file = dir / "file", link = dir / "link", dangling = dir / "dangling";
    ts::write_file(file, "data\n");
    ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
    ASSERT_EQ(symlink((dir / "missing").c_str(), dangling.c_str()), 0);
    const struct {
        const char *label;
        std::string path;
        bool is_link;
    } cases[] = {{"a file", file, false}, {"a link to it", link, true}, {"a dangling link", dangling, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        struct stat expected;
        ASSERT_EQ(lstat(c.path.c_str(), &expected), 0);
        FlaggedStat got;
        ASSERT_EQ(lstat_flags(c.path.c_str(), &got), 0) << strerror(errno);
        EXPECT_EQ(S_ISLNK(got.st.st_mode), c.is_link);
        EXPECT_EQ(got.st.st_ino, expected.st_ino);
        EXPECT_EQ(got.st.st_size, expected.st_size);
    }
    FlaggedStat got;
    EXPECT_EQ(lstat_flags((dir / "missing").c_str(), &got), -1);
    EXPECT_EQ(errno, ENOENT);
}

// ---- messages and standard output, in a child whose standard output and
// error share one pipe (or whose standard output is set up by prepare).

ts::RunResult capture(
    const std::function<void()> &body, const std::function<void()> &prepare = [] {}) {
    ts::FunctionOptions options;
    options.merged_output = true;
    return ts::run_function(
        [&] {
            set_program_name("/usr/bin/prog");
            prepare();
            body();
        },
        options);
}

std::string path_of_length(size_t length) {
    std::string path = "/";
    while (path.size() < length)
        path += path.size() % 100 == 99 ? '/' : static_cast<char>('a' + path.size() % 26);
    path.back() = 'Z';
    return path;
}

// A line that would not fit loses the middle of its message, never the
// reason or the newline; one that fits is left whole.
TEST(LongMessages, MiddleIsShortenedAndTheReasonKept) {
    const std::string p4000 = path_of_length(4000), p4095 = path_of_length(4095),
                      p4060 = path_of_length(4060);
    const std::string reason = std::string(": ") + strerror(ENAMETOOLONG) + "\n";
    const struct {
        const char *label;
        std::function<void()> body;
        int status;
        std::string head;  // the line starts with this
        std::string tail;  // and ends with this
        bool shortened;
    } cases[] = {
        {"warn, 4000-byte path fits whole",
         [&] {
             errno = ENAMETOOLONG;
             warn("%s", p4000.c_str());
         },
         0, "prog: " + p4000.substr(0, 200), p4000.substr(3800) + reason, false},
        {"warn, 4095-byte path",
         [&] {
             errno = ENAMETOOLONG;
             warn("%s", p4095.c_str());
         },
         0, "prog: " + p4095.substr(0, 1000), p4095.substr(p4095.size() - 1000) + reason, true},
        {"err, two 4000-byte paths",
         [&] {
             errno = ENAMETOOLONG;
             err(71, "rename: %s to %s", p4000.c_str(), p4000.c_str());
         },
         71, "prog: rename: " + p4000.substr(0, 1000), p4000.substr(p4000.size() - 1000) + reason, true},
        {"errc, directory and name",
         [&] { errc(71, ENAMETOOLONG, "%s/%s", p4060.c_str(), std::string(100, 'n').c_str()); }, 71,
         "prog: " + p4060.substr(0, 1000), "/" + std::string(100, 'n') + reason, true},
        {"warnx has no reason to keep", [&] { warnx("%s and %s", p4095.c_str(), p4095.c_str()); }, 0,
         "prog: " + p4095.substr(0, 1000), p4095.substr(p4095.size() - 1000) + "\n", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        ts::RunResult got = capture(c.body);
        EXPECT_EQ(got.status, c.status);
        ASSERT_FALSE(got.out.empty());
        EXPECT_EQ(got.out.find('\n'), got.out.size() - 1) << "one line";
        EXPECT_LE(got.out.size(), 4096u);
        EXPECT_EQ(got.out.compare(0, c.head.size(), c.head), 0) << got.out.substr(0, 100);
        ASSERT_GE(got.out.size(), c.tail.size());
        EXPECT_EQ(got.out.substr(got.out.size() - c.tail.size()), c.tail)
            << got.out.substr(got.out.size() - 100);
        EXPECT_EQ(got.out.find("...") != std::string::npos, c.shortened);
        if (c.shortened) {
            EXPECT_EQ(got.out.size(), 4096u) << "the line uses the whole buffer";
        }
    }
}

// Every message flushes standard output first, so that with both on one
// pipe each line comes out where it was written.
TEST(MessageOrder, WarningsComeAfterEarlierOutput) {
    const struct {
        const char *label;
        std::function<void()> body;
        int status;
        const char *bytes;
    } cases[] = {
        {"warnx",
         [] {
             printf("install: a -> d/a\n");
             warnx("second");
             printf("install: b -> d/b\n");
         },
         0, "install: a -> d/a\nprog: second\ninstall: b -> d/b\n"},
        {"warn",
         [] {
             print_output("install: a -> d/a\n");
             errno = EOPNOTSUPP;
             warn("%s: chflags", "d/a");
             print_output("install: b -> d/b\n");
         },
         0, "install: a -> d/a\nprog: d/a: chflags: Operation not supported\ninstall: b -> d/b\n"},
        {"errx still flushes",
         [] {
             printf("one\n");
             errx(64, "bye");
         },
         64, "one\nprog: bye\n"},
    };
    for (const auto &c : cases) {
        ts::RunResult got = capture(c.body);
        EXPECT_EQ(got.status, c.status) << c.label;
        EXPECT_EQ(got.out, c.bytes) << c.label;
    }
}

// Each of the four X's of "INS@XXXX" is replaced, by a different character
// from name to name: a generator that leaves one position fixed (or an X in
// it) is caught.
TEST(TempNames, EveryPositionVaries) {
    ts::TempDir dir;
    std::set<char> seen[4];
    const int names = 400;
    for (int i = 0; i < names; ++i) {
        std::string buffer = dir / "INS@XXXX";
        int fd = make_temp_file(buffer.data());
        ASSERT_GE(fd, 0) << strerror(errno);
        close(fd);
        std::string suffix = buffer.substr(buffer.size() - 4);
        for (int position = 0; position < 4; ++position) seen[position].insert(suffix[position]);
        unlink(buffer.c_str());
    }
    for (int position = 0; position < 4; ++position) {
        // 400 draws from 62 characters show nearly all of them; fewer than 40
        // distinct ones would take a broken generator.
        EXPECT_GE(seen[position].size(), 40u) << "position " << position;
    }
}

// ---- standard descriptors

// Closed standard descriptors are opened on /dev/null, so the next file
// opened never takes their number; open ones are left as they are.
TEST(StandardDescriptors, ClosedOnesAreOpenedOnDevNull) {
    for (int closed = 1; closed < 8; ++closed) {
        SCOPED_TRACE("closed mask " + std::to_string(closed));
        // The report goes to standard output's pipe, kept on a descriptor above 2.
        ts::RunResult result = ts::run_function([&] {
            int moved = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 10);
            if (moved < 0) _exit(2);
            // Open ones on a pipe, so that they cannot be taken for /dev/null.
            int fds[2];
            if (pipe(fds) != 0) _exit(5);
            for (int fd = 0; fd < 3; ++fd) dup2(fds[fd == 0 ? 0 : 1], fd);
            close(fds[0]);
            close(fds[1]);
            for (int fd = 0; fd < 3; ++fd)
                if (closed & (1 << fd)) close(fd);
            if (open_standard_descriptors() != 0) _exit(3);
            std::string text;
            for (int fd = 0; fd < 3; ++fd) {
                char target[64] = "";
                ssize_t n =
                    readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
                text += (n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string("closed")) + "\n";
            }
            int next = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
            text += std::to_string(next) + "\n";
            if (write(moved, text.data(), text.size()) != static_cast<ssize_t>(text.size())) _exit(4);
            _exit(0);
        });
        ASSERT_EQ(result.status, 0);
        const std::string &text = result.out;
        std::string lines[4];
        size_t start = 0;
        for (auto &line : lines) {
            size_t end = text.find('\n', start);
            ASSERT_NE(end, std::string::npos) << text;
            line = text.substr(start, end - start);
            start = end + 1;
        }
        for (int fd = 0; fd < 3; ++fd) {
            if (closed & (1 << fd))
                EXPECT_EQ(lines[fd], "/dev/null") << "fd " << fd;
            else
                EXPECT_EQ(lines[fd].rfind("pipe:", 0), 0u) << "fd " << fd << " was open and stays as it was";
        }
        EXPECT_GE(std::stoi(lines[3]), 3) << "a file opened afterwards takes a number above 2";
    }
}

// A failed write to standard output is remembered with its reason; stdio
// itself keeps no more than a flag.
TEST(StandardOutput, FailedWritesAreRemembered) {
    ts::TempDir dir;
    std::string good = dir / "good";
    const struct {
        const char *label;
        std::function<void()> open_stdout;
        int expected;
    } cases[] = {
        {"full device",
         [] {
             int fd = open("/dev/full", O_WRONLY);
             dup2(fd, STDOUT_FILENO);
         },
         ENOSPC},
        {"closed pipe, SIGPIPE ignored",
         [] {
             int fds[2];
             if (pipe(fds) != 0) _exit(5);
             close(fds[0]);
             dup2(fds[1], STDOUT_FILENO);
             signal(SIGPIPE, SIG_IGN);
         },
         EPIPE},
        {"a file",
         [&] {
             int fd = open(good.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
             dup2(fd, STDOUT_FILENO);
         },
         0},
    };
    for (const auto &c : cases) {
        ts::RunResult got = capture(
            [] {
                if (standard_output_error() != 0) _exit(6);
                // Enough lines to fill stdio's buffer several times.
                for (int i = 0; i < 2000; ++i) print_output("install: file%d -> dest/file%d\n", i, i);
                flush_output();
                printf("%d\n", standard_output_error());
                fflush(stdout);
                fprintf(stderr, "%d\n", standard_output_error());
                _exit(0);
            },
            c.open_stdout);
        EXPECT_EQ(got.status, 0) << c.label;
        EXPECT_EQ(got.out, std::to_string(c.expected) + "\n") << c.label;
    }
    std::string written = ts::read_file(good);
    EXPECT_EQ(written.substr(0, 27), "install: file0 -> dest/file");
    EXPECT_EQ(written.substr(written.size() - 2), "0\n") << "the file case's own report of 0";
}

}  // namespace
