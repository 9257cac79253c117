// The copy and compare layer called directly, including the mapping routes
// that the file systems of this machine never take through the program.
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "contents.h"
#include "install_options.h"
#include "interruption.h"
#include "messages.h"
#include "test_support.h"

namespace {

// A descriptor closed when the test is done with it.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) close(fd);
    }
    Fd(const Fd &) = delete;
    operator int() const { return fd; }
};

off_t offset_of(int fd) { return lseek(fd, 0, SEEK_CUR); }

class Contents : public ::testing::Test {
protected:
    ts::TempDir tmp;
    void SetUp() override {
        set_program_name("install");
        install_options = InstallOptions{};
    }
    void TearDown() override { install_options = InstallOptions{}; }
    int open_with(const std::string &name, const std::string &contents) {
        ts::write_file(tmp / name, contents);
        int fd = open((tmp / name).c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        return fd;
    }
    int create(const std::string &name) {
        int fd = open((tmp / name).c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        EXPECT_GE(fd, 0);
        return fd;
    }
};

TEST_F(Contents, CopyByMapping) {
    for (size_t size : {size_t(1), size_t(4096), size_t(100001), size_t(MAP_COPY_LIMIT)}) {
        SCOPED_TRACE(size);
        std::string data = ts::random_bytes(size, static_cast<unsigned>(size));
        Fd source(open_with("src", data));
        Fd target(create("t"));
        ASSERT_TRUE(copy_by_mapping(source, target, (tmp / "t").c_str(), static_cast<off_t>(size)));
        EXPECT_EQ(ts::read_file(tmp / "t"), data);
    }
}

TEST_F(Contents, EmptySourceCopiesNothing) {
    Fd source(open_with("src", ""));
    Fd target(create("t"));
    copy_by_mapping(source, target, (tmp / "t").c_str(), 0);  // either route result is fine
    EXPECT_EQ(ts::stat_of(tmp / "t").st_size, 0);
    copy_contents(source, "src", target, (tmp / "t").c_str(), 0);
    EXPECT_EQ(ts::stat_of(tmp / "t").st_size, 0);
    copy_by_reading(source, "src", target, (tmp / "t").c_str());
    EXPECT_EQ(ts::stat_of(tmp / "t").st_size, 0);
}

// copy_contents starts both files at offset 0 and copies the whole source.
TEST_F(Contents, CopyContentsFromTheStart) {
    for (off_t size : {off_t(3), off_t(COPY_BLOCK) + 1, MAP_COPY_LIMIT + 1}) {
        SCOPED_TRACE(size);
        std::string data = ts::random_bytes(static_cast<size_t>(size), 11);
        Fd source(open_with("src", data));
        Fd target(create("t"));
        lseek(source, 2, SEEK_SET);
        lseek(target, 100, SEEK_SET);
        copy_contents(source, "src", target, (tmp / "t").c_str(), size);
        EXPECT_EQ(ts::read_file(tmp / "t"), data);
    }
}

// Neither ext4 nor tmpfs may be mapped, so copy_contents reads to the end of
// the source whatever size it is told, and -M turns mapping off everywhere.
TEST_F(Contents, MappingAllowedOnlyOnTheNamedFileSystems) {
    Fd here(open_with("src", "0123456789"));
    EXPECT_FALSE(mapping_allowed(here));
    int shm = open("/dev/shm", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (shm >= 0) {
        EXPECT_FALSE(mapping_allowed(shm));
        close(shm);
    }
    EXPECT_FALSE(mapping_allowed(-1)) << "fstatfs fails: no mapping";
    install_options.mapping_disabled = true;
    EXPECT_FALSE(mapping_allowed(here));
    install_options.mapping_disabled = false;
    Fd target(create("t"));
    copy_contents(here, "src", target, (tmp / "t").c_str(), 4);
    EXPECT_EQ(ts::read_file(tmp / "t"), "0123456789");
}

TEST_F(Contents, CopyByReadingCopiesEverything) {
    std::string data = ts::random_bytes(3 * COPY_BLOCK + 17, 5);
    Fd source(open_with("src", data));
    Fd target(create("t"));
    copy_by_reading(source, "src", target, (tmp / "t").c_str());
    EXPECT_EQ(ts::read_file(tmp / "t"), data);
}

struct CompareCase {
    const char *label;
    std::string a, b;
    int sign;
};

int sign_of(int v) { return (v > 0) - (v < 0); }

TEST_F(Contents, CompareRoutes) {
    std::string big = ts::random_bytes(3 * COPY_BLOCK + 5, 3);
    std::string big_last = big;
    big_last.back() ^= 1;
    const CompareCase cases[] = {
        {"empty", "", "", 0},
        {"equal", "abc", "abc", 0},
        {"last byte lower", "abc", "abd", -1},
        {"last byte higher", "abd", "abc", 1},
        {"first difference decides", "az", "bA", -1},
        {"bytes are unsigned", "\x80", "\x7f", 1},
        {"large equal", big, big, 0},
        {"large, last byte differs", big, big_last,
         static_cast<unsigned char>(big.back()) < static_cast<unsigned char>(big_last.back()) ? -1 : 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        Fd a(open_with("a", c.a));
        Fd b(open_with("b", c.b));
        off_t size = static_cast<off_t>(c.a.size());
        if (size > 0) {
            int result = 99;
            ASSERT_TRUE(compare_by_mapping(a, b, size, &result));
            EXPECT_EQ(sign_of(result), c.sign);
        }
        // The read route gives equal/different and leaves both files at 0.
        lseek(a, 1, SEEK_SET);
        lseek(b, 2, SEEK_SET);
        EXPECT_EQ(compare_by_reading(a, b) == 0, c.sign == 0);
        EXPECT_EQ(offset_of(a), 0);
        EXPECT_EQ(offset_of(b), 0);
        EXPECT_EQ(contents_differ(a, size, b, size) == 0, c.sign == 0);
        install_options.mapping_disabled = true;
        EXPECT_EQ(contents_differ(a, size, b, size) == 0, c.sign == 0);
        install_options.mapping_disabled = false;
    }
}

TEST_F(Contents, ReadCompareOfDifferentLengths) {
    Fd a(open_with("a", "abcdef"));
    Fd b(open_with("b", "abc"));
    // The longer file first: its first read asks more of the second file than
    // it holds. (contents_differ never gets here with unequal sizes.)
    EXPECT_NE(compare_by_reading(a, b), 0);
    EXPECT_EQ(offset_of(a), 0);
    EXPECT_EQ(offset_of(b), 0);
}

// Sizes are taken from the caller, not re-read: a size mismatch is a
// difference without looking at the data. Equal sizes are read, however
// large (at and above the largest compared by mapping).
TEST_F(Contents, ContentsDifferTrustsTheGivenSizes) {
    Fd a(open_with("a", "same"));
    Fd b(open_with("b", "same"));
    lseek(a, 3, SEEK_SET);
    lseek(b, 3, SEEK_SET);
    EXPECT_NE(contents_differ(a, 4, b, 5), 0);
    EXPECT_EQ(offset_of(a), 3) << "the files were read";
    EXPECT_EQ(offset_of(b), 3) << "the files were read";
    EXPECT_EQ(contents_differ(a, COMPARE_LIMIT, b, COMPARE_LIMIT), 0);
    EXPECT_EQ(contents_differ(a, COMPARE_LIMIT + 1, b, COMPARE_LIMIT + 1), 0);
}

// A child holding many separate mappings, paused until it is killed: its
// /proc/<pid>/maps says 0 bytes, holds far more than one read gives (a page
// at a time), and does not change meanwhile.
pid_t start_child_with_many_mappings() {
    int ready[2];
    if (pipe(ready) != 0) return -1;
    pid_t child = ts::start_function([&] {
        // Neighbours with different protections are never merged into one.
        for (int i = 0; i < 3000; ++i)
            mmap(nullptr, 4096, i % 2 ? PROT_READ : PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (write(ready[1], "r", 1) != 1) _exit(2);
        for (;;) pause();
    });
    close(ready[1]);
    char byte;
    if (read(ready[0], &byte, 1) != 1) child = -1;
    close(ready[0]);
    return child;
}

// A source whose status says 0 bytes is copied to the end of the file on
// either route, and the compare reads it.
TEST_F(Contents, SourceWhoseStatusSaysNoBytesIsCopiedToItsEnd) {
    struct Child {
        pid_t pid = start_child_with_many_mappings();
        ~Child() {
            if (pid > 0 && kill(pid, SIGKILL) == 0) ts::wait_for(pid);
        }
    } child;
    ASSERT_GT(child.pid, 0);
    std::string maps = "/proc/" + std::to_string(child.pid) + "/maps";
    Fd source(open(maps.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat status;
    ASSERT_EQ(fstat(source, &status), 0);
    ASSERT_EQ(status.st_size, 0);
    std::string expected = ts::read_file(maps);
    ASSERT_GT(expected.size(), 2 * COPY_BLOCK);
    const struct {
        const char *label;
        std::function<void(int target)> copy;
    } routes[] = {
        {"copy_contents", [&](int target) { copy_contents(source, "maps", target, "t", status.st_size); }},
        {"copy_to_new_file", [&](int target) { copy_to_new_file(source, "maps", target, "t", status); }},
    };
    for (const auto &route : routes) {
        SCOPED_TRACE(route.label);
        lseek(source, 0, SEEK_SET);
        Fd target(create("t"));
        route.copy(target);
        EXPECT_EQ(ts::stat_of(tmp / "t").st_size, static_cast<off_t>(expected.size()));
        EXPECT_TRUE(ts::read_file(tmp / "t") == expected) << "the copy differs";
    }
    Fd empty(open_with("empty", ""));
    EXPECT_NE(contents_differ(source, 0, empty, 0), 0);
}

// Fatal copy failures: status 71, the target removed (except for a failed
// seek, which happens before anything is written).
using ContentsDeathTest = Contents;

// SIGXFSZ at its default, as a shell leaves it: the handling the installer
// sets up must keep it from ending the run, so that the write fails instead.
void limit_file_size(rlim_t bytes) {
    signal(SIGXFSZ, SIG_DFL);
    struct rlimit limit = {bytes, bytes};
    setrlimit(RLIMIT_FSIZE, &limit);
}

// Copy size bytes by the mapping route or by the read and write loop, then
// end the process with 0: a fatal failure on the way ends it with 71 first,
// and its exit removes the target, registered as the installer does.
void copy_and_exit(bool mapped, int source, int target, const std::string &target_name, off_t size) {
    prepare_for_signals(false);
    creating_file();
    file_created(AT_FDCWD, target_name.c_str());
    if (mapped)
        copy_by_mapping(source, target, target_name.c_str(), size);
    else
        copy_contents(source, "src", target, target_name.c_str(), size);
    exit(0);
}

// A write cut short is followed by a write of the rest, whose error is the
// report: here the file size limit (EFBIG), as ENOSPC on a full disk. (A
// rest that is cut short again is EIO: the fault tests inject that.)
TEST_F(ContentsDeathTest, ShortWriteIsReportedWithTheErrorOfTheRest) {
    std::string data = ts::random_bytes(5000, 1);
    std::string target_name = tmp / "t";
    for (bool mapped : {false, true}) {
        SCOPED_TRACE(mapped ? "mapping route" : "loop route");
        Fd source(open_with("src", data));
        Fd target(create("t"));
        EXPECT_EXIT(
            {
                limit_file_size(1000);
                copy_and_exit(mapped, source, target, target_name, 5000);
            },
            ::testing::ExitedWithCode(71), "install: " + target_name + ": File too large\n");
        EXPECT_FALSE(ts::exists(target_name));
    }
}

// A write that fails outright reports its own error (here: a target open
// only for reading).
TEST_F(ContentsDeathTest, FailedWriteReportsItsOwnError) {
    std::string target_name = tmp / "t";
    for (bool mapped : {false, true}) {
        SCOPED_TRACE(mapped ? "mapping route" : "loop route");
        Fd source(open_with("src", "some bytes"));
        ts::write_file(target_name, "");
        Fd target(open(target_name.c_str(), O_RDONLY | O_CLOEXEC));
        EXPECT_EXIT(copy_and_exit(mapped, source, target, target_name, 10), ::testing::ExitedWithCode(71),
                    "install: " + target_name + ": Bad file descriptor\n");
        EXPECT_FALSE(ts::exists(target_name));
    }
}

TEST_F(ContentsDeathTest, FailedReadNamesTheSource) {
    ts::write_file(tmp / "src", "unreadable through this descriptor");
    Fd source(open((tmp / "src").c_str(), O_WRONLY | O_CLOEXEC));
    Fd target(create("t"));
    std::string target_name = tmp / "t";
    EXPECT_EXIT(copy_and_exit(false, source, target, target_name, 34), ::testing::ExitedWithCode(71),
                "install: src: Bad file descriptor\n");
    EXPECT_FALSE(ts::exists(target_name));
    EXPECT_EXIT(copy_by_reading(source, "the-source", target, target_name.c_str()),
                ::testing::ExitedWithCode(71), "install: the-source: Bad file descriptor\n");
}

TEST_F(ContentsDeathTest, FailedSeekRemovesNothing) {
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    Fd read_end(pipe_fds[0]), write_end(pipe_fds[1]);
    Fd target(create("t"));
    std::string target_name = tmp / "t";
    EXPECT_EXIT(copy_contents(read_end, "the-pipe", target, target_name.c_str(), 1),
                ::testing::ExitedWithCode(71), "install: lseek: the-pipe: Illegal seek\n");
    EXPECT_TRUE(ts::exists(target_name));
    Fd source(open_with("src", "x"));
    EXPECT_EXIT(copy_contents(source, "src", read_end, "the-pipe-target", 1), ::testing::ExitedWithCode(71),
                "install: lseek: the-pipe-target: Illegal seek\n");
    EXPECT_TRUE(ts::exists(target_name));
}

}  // namespace
