// The parts of the platform layer that talk to the kernel: attributes,
// temporary files, file system names and the diagnostics on standard error.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "file_attributes.h"
#include "file_flags.h"
#include "fs_type.h"
#include "messages.h"
#include "printable_name.h"
#include "temp_file.h"
#include "test_support.h"

namespace {

// Opens the path read-only and asks fs_type_name for its file system's name, folding a failed open
// into "open failed" and a null result into "null" so callers need only one string comparison, as
// SetUp does with "ext4".
std::string type_of(const std::string &path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "open failed";
    const char *name = fs_type_name(fd);
    close(fd);
    return name != nullptr ? name : "null";
}

// A failing stat_flags is recorded as a non-fatal failure carrying errno's text, so the test goes
// on; the flag word from the filled FlaggedStat is returned.
unsigned long flags_of(const std::string &path) {
    FlaggedStat info;
    EXPECT_EQ(stat_flags(path.c_str(), &info), 0) << strerror(errno);
    return info.st_flags;
}

// Each test gets a fresh temporary directory holding the file "data\n" and is skipped unless that
// file reports ext4, since the checks read ext4 attribute letters through ts::has_attribute.
class FileFlags : public ::testing::Test {
protected:
    void SetUp() override {
        file_ = dir_ / "file";
        ts::write_file(file_, "data\n");
        if (type_of(file_) != "ext4") GTEST_SKIP() << "temporary folder is not on ext4";
    }
    // Clears the immutable and append-only attributes a test may have left, since an immutable
    // file cannot be changed or unlinked; chattr's complaints are discarded because only root can
    // clear them.
    void TearDown() override { ts::sh("chattr -i -a '" + file_ + "' 2>/dev/null"); }

    ts::TempDir dir_;
    std::string file_;
};

// The stat fields must match a plain stat of the file whether reached by path, through the
// symbolic link or by descriptor. A matching inode for the link shows stat_flags follows links,
// unlike chflags below; a fresh file carries flag word 0.
TEST_F(FileFlags, StatRecordMatchesStat) {
    symlink(file_.c_str(), (dir_ / "link").c_str());
    struct stat expected = ts::stat_of(file_);
    FlaggedStat by_path, by_link, by_fd;
    ASSERT_EQ(stat_flags(file_.c_str(), &by_path), 0);
    ASSERT_EQ(stat_flags((dir_ / "link").c_str(), &by_link), 0);
    int fd = open(file_.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fstat_flags(fd, &by_fd), 0);
    close(fd);
    for (const FlaggedStat *got : {&by_path, &by_link, &by_fd}) {
        EXPECT_EQ(got->st.st_dev, expected.st_dev);
        EXPECT_EQ(got->st.st_ino, expected.st_ino);
        EXPECT_EQ(got->st.st_mode, expected.st_mode);
        EXPECT_EQ(got->st.st_nlink, expected.st_nlink);
        EXPECT_EQ(got->st.st_uid, expected.st_uid);
        EXPECT_EQ(got->st.st_size, expected.st_size);
        EXPECT_EQ(got->st.st_mtim.tv_sec, expected.st_mtim.tv_sec);
        EXPECT_EQ(got->st.st_mtim.tv_nsec, expected.st_mtim.tv_nsec);
        EXPECT_EQ(got->st_flags, 0u);
    }
    EXPECT_EQ(stat_flags((dir_ / "missing").c_str(), &by_path), -1);
    EXPECT_EQ(errno, ENOENT);
}

// The word passed to chflags replaces the whole flag set rather than adding to it: fchflags with 0
// takes nodump, shown as attribute letter d, away again.
TEST_F(FileFlags, NodumpNeedsNoPrivilege) {
    ASSERT_EQ(chflags(file_.c_str(), UF_NODUMP), 0) << strerror(errno);
    EXPECT_TRUE(ts::has_attribute(file_, 'd'));
    EXPECT_EQ(flags_of(file_), UF_NODUMP);
    int fd = open(file_.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fchflags(fd, 0), 0) << strerror(errno);
    FlaggedStat info;
    ASSERT_EQ(fstat_flags(fd, &info), 0);
    EXPECT_EQ(info.st_flags, 0u);
    close(fd);
    EXPECT_FALSE(ts::has_attribute(file_, 'd'));
    // Directories too.
    ASSERT_EQ(chflags(dir_.path().c_str(), UF_NODUMP), 0) << strerror(errno);
    EXPECT_EQ(flags_of(dir_.path()), UF_NODUMP);
}

// Both immutable bits map to the one attribute i, which reads back as SF_IMMUTABLE; likewise
// UF_APPEND reads back as SF_APPEND. Setting flags leaves unrelated attributes such as e in place.
TEST_F(FileFlags, ImmutableAndAppendKeepOtherAttributes) {
    if (!ts::is_root()) GTEST_SKIP() << "needs CAP_LINUX_IMMUTABLE";
    std::string before = ts::attribute_letters(file_);
    ASSERT_NE(before.find('e'), std::string::npos) << "ext4 files carry the extent attribute";

    ASSERT_EQ(chflags(file_.c_str(), UF_IMMUTABLE | UF_NODUMP), 0) << strerror(errno);
    EXPECT_EQ(flags_of(file_), SF_IMMUTABLE | UF_NODUMP);
    EXPECT_TRUE(ts::has_attribute(file_, 'i'));
    EXPECT_TRUE(ts::has_attribute(file_, 'e'));
    // While immutable, even opening for writing is refused with EPERM.
    EXPECT_LT(open(file_.c_str(), O_WRONLY | O_CLOEXEC), 0);
    EXPECT_EQ(errno, EPERM);

    int fd = open(file_.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Replacing the word with SF_APPEND alone drops both i and d, as the checks below show.
    ASSERT_EQ(fchflags(fd, SF_APPEND), 0) << strerror(errno);
    close(fd);
    EXPECT_EQ(flags_of(file_), SF_APPEND);
    EXPECT_TRUE(ts::has_attribute(file_, 'a'));
    EXPECT_FALSE(ts::has_attribute(file_, 'i'));
    EXPECT_FALSE(ts::has_attribute(file_, 'd'));

    ASSERT_EQ(chflags(file_.c_str(), SF_IMMUTABLE | UF_APPEND), 0);
    EXPECT_EQ(flags_of(file_), SF_IMMUTABLE | SF_APPEND);
    ASSERT_EQ(chflags(file_.c_str(), 0), 0);
    // Clearing every flag returns the attribute letters exactly to their starting set, so only the
    // mapped attributes were ever touched.
    EXPECT_EQ(ts::attribute_letters(file_), before);
}

TEST_F(FileFlags, RefusedWordsAndFiles) {
    // Each word holds a bit with no ext4 attribute, so the whole call fails with EOPNOTSUPP; for
    // SF_NOUNLINK | UF_NODUMP the supported nodump part is not applied either.
    for (unsigned long word : {UF_OPAQUE, UF_NOUNLINK, SF_ARCHIVED, SF_NOUNLINK | UF_NODUMP, 0x80000000ul}) {
        errno = 0;
        EXPECT_EQ(chflags(file_.c_str(), word), -1) << std::hex << word;
        EXPECT_EQ(errno, EOPNOTSUPP) << std::hex << word;
    }
    EXPECT_FALSE(ts::has_attribute(file_, 'd')) << "the last word, without nodump, leaves none";

    // Symbolic links are not followed; other file types are refused.
    std::string link = dir_ / "link";
    std::string fifo = dir_ / "fifo";
    ASSERT_EQ(symlink(file_.c_str(), link.c_str()), 0);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // chflags does not follow the link and fails with ELOOP; a FIFO is refused with EOPNOTSUPP.
    EXPECT_EQ(chflags(link.c_str(), UF_NODUMP), -1);
    EXPECT_EQ(errno, ELOOP);
    EXPECT_EQ(chflags(fifo.c_str(), UF_NODUMP), -1);
    EXPECT_EQ(errno, EOPNOTSUPP);
    EXPECT_EQ(chflags((dir_ / "missing").c_str(), 0), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(ts::has_attribute(file_, 'd'));
}

// The ext4 and tmpfs checks run only when df confirms that type for the location. A file system
// without a known name reports "unknown", while a bad descriptor gets null.
TEST(FsType, NamesOfThisMachine) {
    ts::TempDir dir;
    ts::write_file(dir / "f", "");
    if (system("df -T /tmp | grep -q ext4") == 0) {
        EXPECT_EQ(type_of(dir / "f"), "ext4");
    }
    if (system("df -T /dev/shm | grep -q tmpfs") == 0) {
        std::string shm = "/dev/shm/platform-test-" + std::to_string(getpid());
        ts::write_file(shm, "");
        EXPECT_EQ(type_of(shm), "tmpfs");
        unlink(shm.c_str());
    }
    EXPECT_EQ(type_of("/proc/self/status"), "unknown");
    EXPECT_EQ(fs_type_name(-1), nullptr);
}

TEST(TempFile, NameModeAndExclusiveCreation) {
    ts::TempDir dir;
    // The creation mask is fixed so the 0600 check does not hang on the runner's mask; it is put
    // back after the loop.
    mode_t saved = umask(022);
    std::string prefix = dir / "INS@";
    std::string names;
    for (int i = 0; i < 20; ++i) {
        std::string buffer = prefix + "XXXX";
        // Each call replaces the four trailing X characters in place with letters or digits and
        // returns a descriptor open for writing with close-on-exec set.
        int fd = make_temp_file(buffer.data());
        ASSERT_GE(fd, 0) << strerror(errno);
        std::string suffix = buffer.substr(prefix.size());
        ASSERT_EQ(suffix.size(), 4u);
        for (char c : suffix) {
            EXPECT_TRUE(isalnum(static_cast<unsigned char>(c))) << buffer;
        }
        struct stat st = ts::stat_of(buffer);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(write(fd, "x", 1), 1) << "opened for writing";
        EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
        close(fd);
        names += suffix;
    }
    umask(saved);
    EXPECT_EQ(ts::list_dir(dir.path()).size(), 20u) << "every call made a new file";
    // The 20 suffixes are joined into one string, so a character other than the first shows the
    // names were not all the same.
    EXPECT_NE(names.find_first_not_of(names[0]), std::string::npos) << "names vary";

    // One X leaves 62 names; once all are taken the call gives up with EEXIST.
    std::string one = dir / "oneX";
    // The 26 capitals, 26 small letters and 10 digits make 62 names; substr drops the final X of
    // "oneX", so every name the X could become already exists.
    for (const char *c = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"; *c; ++c)
        ts::write_file(one.substr(0, one.size() - 1) + *c, "");
    std::string buffer = one;
    errno = 0;
    EXPECT_EQ(make_temp_file(buffer.data()), -1);
    EXPECT_EQ(errno, EEXIST);

    // A template lacking trailing X characters (none, empty text, or a letter after them) is
    // refused with EINVAL before anything is created.
    for (const char *bad : {"INS@", "", "INS@XXXXa"}) {
        std::string text = bad;
        errno = 0;
        EXPECT_EQ(make_temp_file(text.data()), -1) << bad;
        EXPECT_EQ(errno, EINVAL) << bad;
    }
    // A template in a missing directory fails with the creation's ENOENT.
    buffer = dir / "no/such/INS@XXXX";
    EXPECT_EQ(make_temp_file(buffer.data()), -1);
    EXPECT_EQ(errno, ENOENT);
}

// ---- messages: run the body in a child whose standard output and error
// share one pipe, and collect its exit status and every byte it wrote.

ts::RunResult capture(const std::function<void()> &body) {
    ts::FunctionOptions options;
    // Standard output and error share one pipe so their order is kept, which the flushing case
    // depends on.
    options.merged_output = true;
    return ts::run_function(
        [&] {
            // Only the text after the last slash appears, as "prog:" in every expected line. The
            // memset overwrites every character but the terminator, so a name kept by pointer
            // would print as Z's.
            char argv0[] = "/usr/local/bin/prog";
            set_program_name(argv0);
            // The name must have been copied: the argument area may be reused.
            memset(argv0, 'Z', sizeof argv0 - 1);
            body();
        },
        options);
}

TEST(Messages, ExactLines) {
    const struct {
        const char *what;
        std::function<void()> body;
        int status;
        const char *bytes;
    } cases[] = {
        {"err",
         [] {
             errno = ENOENT;
             // err appends ": " and the errno text after the formatted message; with a null format
             // only the errno text follows the name.
             err(71, "%s: %s", "open", "x");
         },
         71, "prog: open: x: No such file or directory\n"},
        {"err without format",
         [] {
             errno = EACCES;
             err(1, nullptr);
         },
         1, "prog: Permission denied\n"},
        {"errx", [] { errx(64, "%s: invalid flag", "bogus"); }, 64, "prog: bogus: invalid flag\n"},
        {"errc with EFTYPE",
         [] {
             errno = 0;
             // errc takes its error code from the argument, not errno, which is 0 here.
             errc(71, EFTYPE, "%s", "src");
         },
         71, "prog: src: Inappropriate file type or format\n"},
        {"err with EFTYPE",
         [] {
             errno = EFTYPE;
             err(2, "t");
         },
         2, "prog: t: Inappropriate file type or format\n"},
        {"stdout flushed first",
         [] {
             // "out 2" has no newline and so waits in stdout's buffer; the expected bytes show
             // errx flushes it before writing its line.
             printf("out 1\nout 2");
             errx(3, "bye");
         },
         3, "out 1\nout 2prog: bye\n"},
        {"warnings return and keep errno",
         [] {
             errno = EPERM;
             warn("w %d", 5);
             int after_warn = errno;
             warnx("plain");
             // The exit status 0 proves that warn and warnx both return and leave errno as it was;
             // 9 marks a change.
             _exit(after_warn == EPERM && errno == EPERM ? 0 : 9);
         },
         0, "prog: w 5: Operation not permitted\nprog: plain\n"},
    };
    for (const auto &c : cases) {
        ts::RunResult got = capture(c.body);
        EXPECT_EQ(got.status, c.status) << c.what;
        EXPECT_EQ(got.out, c.bytes) << c.what;
    }
    // error_text supplies text for EFTYPE itself and defers to strerror for codes the system
    // knows.
    EXPECT_STREQ(error_text(EFTYPE), "Inappropriate file type or format");
    EXPECT_STREQ(error_text(ENOENT), strerror(ENOENT));
}

// Names are printed as they are unless a byte cannot be: controls, DEL,
// bytes that are no UTF-8, and UTF-8 controls become escapes; an escaped copy
// does not overwrite the one before it within PRINTABLE_SLOTS names.
TEST(Messages, PrintableNames) {
    const struct {
        const char *name;
        const char *printed;
    } cases[] = {
        {"plain/name with blanks-and\\backslash", "plain/name with blanks-and\\backslash"},
        {"caf\xc3\xa9/\xe2\x82\xac\xf0\x9f\x93\xa6", "caf\xc3\xa9/\xe2\x82\xac\xf0\x9f\x93\xa6"},
        {"evil\ninstall: evil -> passwd", "evil\\ninstall: evil -> passwd"},
        {"\x1b[2J\t\r\x7f", "\\033[2J\\t\\r\\177"},
        {"c1 \xc2\x9b, lone \xff, cut \xe2\x82, overlong \xc0\xaf, surrogate \xed\xa0\x80",
         "c1 \\302\\233, lone \\377, cut \\342\\202, overlong \\300\\257, surrogate \\355\\240\\200"},
    };
    for (const auto &c : cases) {
        const char *printed = printable_name(c.name);
        EXPECT_STREQ(printed, c.printed) << c.name;
        // When no byte needs escaping, the caller's own pointer comes back rather than a copy.
        if (strcmp(c.name, c.printed) == 0) {
            EXPECT_EQ(printed, c.name) << "a printable name is not copied";
        }
    }
    const char *names[PRINTABLE_SLOTS];
    // All slots are filled before any is checked, so each escaped copy must survive the calls made
    // after it.
    for (int i = 0; i < PRINTABLE_SLOTS; ++i) names[i] = printable_name(i % 2 ? "odd\n" : "even\n");
    for (int i = 0; i < PRINTABLE_SLOTS; ++i) EXPECT_STREQ(names[i], i % 2 ? "odd\\n" : "even\\n") << i;
    // Escaping 8 * PATH_MAX newlines would need 16 * PATH_MAX bytes; the result is cut below 4 *
    // PATH_MAX, keeps its last escape whole and ends in "...".
    std::string huge(8 * PATH_MAX, '\n');
    std::string printed = printable_name(huge.c_str());
    EXPECT_EQ(printed.substr(printed.size() - 5), "\\n...");
    EXPECT_LE(printed.size(), size_t(4 * PATH_MAX));
}

TEST(Messages, LongLineIsCutButEndsTheLine) {
    std::string huge(100000, 'a');
    ts::RunResult got = capture([&] {
        warnx("%s", huge.c_str());
        warnx("next");
    });
    EXPECT_EQ(got.status, 0);
    size_t end = got.out.find('\n');
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(got.out.compare(0, 10, "prog: aaaa"), 0);
    // The first newline arriving before 100000 bytes shows the message was shortened, yet the line
    // still ends and "next" starts a line of its own.
    EXPECT_LT(end, huge.size());
    EXPECT_EQ(got.out.substr(end), "\nprog: next\n");
}

}  // namespace
