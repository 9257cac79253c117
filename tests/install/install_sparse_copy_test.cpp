// Sources with holes: the installed file holds the same bytes, and its holes
// stay holes (no more blocks allocated than the source has, give or take the
// last one), on file systems that clone and on those that do not.
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "install_helpers.h"
#include "loop_mount.h"

namespace {

struct Segment {
    off_t offset;
    size_t length;
};

// A file of `size` bytes holding random data in the segments and holes
// everywhere else; returns its contents.
std::string make_sparse(const std::string &path, const std::vector<Segment> &segments, off_t size,
                        unsigned seed) {
    std::string contents(static_cast<size_t>(size), '\0');
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0) << path << ": " << strerror(errno);
    for (const auto &s : segments) {
        std::string bytes = ts::random_bytes(s.length, seed++);
        EXPECT_EQ(pwrite(fd, bytes.data(), bytes.size(), s.offset), static_cast<ssize_t>(bytes.size()));
        contents.replace(static_cast<size_t>(s.offset), s.length, bytes);
    }
    EXPECT_EQ(ftruncate(fd, size), 0);
    close(fd);
    return contents;
}

// Blocks for length bytes after the end of a file of size bytes, which keeps
// its size.
void allocate_past_end(const std::string &path, off_t size, off_t length) {
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path << ": " << strerror(errno);
    EXPECT_EQ(fallocate(fd, FALLOC_FL_KEEP_SIZE, size, length), 0) << strerror(errno);
    close(fd);
    ASSERT_GE(ts::allocated_bytes(path), size) << "the blocks past the end do not count here";
}

// Where the source lies and where it is installed.
struct Places {
    const char *source_type;
    const char *target_type;
};

void PrintTo(const Places &places, std::ostream *out) {
    *out << places.source_type << " to " << places.target_type;
}

class SparseCopy : public ::testing::TestWithParam<Places> {
protected:
    void SetUp() override {
        if (!from.mounted()) GTEST_SKIP() << from.why_not();
        if (other && !other->mounted()) GTEST_SKIP() << other->why_not();
    }
    bool same_type = std::string(GetParam().source_type) == GetParam().target_type;
    ts::TempDir temp;
    ts::LoopMount from{temp.path(), "from", GetParam().source_type};
    // Source and target share one file system when the types are the same.
    std::unique_ptr<ts::LoopMount> other =
        same_type ? nullptr : std::make_unique<ts::LoopMount>(temp.path(), "to", GetParam().target_type);
    const ts::LoopMount &to = other ? *other : from;
};

TEST_P(SparseCopy, HolesStayHoles) {
    constexpr off_t MiB = 1 << 20;
    std::vector<Segment> many;
    for (int i = 0; i < 40; ++i) many.push_back({i * 256 * 1024 + 1000, 4096});
    struct Case {
        const char *label;
        std::vector<Segment> segments;
        off_t size;
        std::vector<std::string> options;
        off_t allocated_past_end = 0;  // fallocate keeping the size: blocks that count, but hold nothing
    } cases[] = {
        {"data, hole, data", {{0, 100000}, {5 * MiB, 70001}}, 5 * MiB + 70001, {}},
        {"hole at the start", {{3 * MiB, 4096}}, 3 * MiB + 4096, {}},
        {"hole at the end", {{0, 200000}}, 8 * MiB, {}},
        {"all hole", {}, 16 * MiB, {}},
        {"many small segments", many, 10 * MiB + 77, {}},
        {"segments larger than a read", {{MiB, 300000}, {4 * MiB, 65536 * 3}}, 6 * MiB, {}},
        {"-S over an existing target", {{0, 5000}, {2 * MiB, 5000}}, 4 * MiB, {"-S"}},
        {"blocks past the end cover the holes", {{MiB, 4096}}, 16 * MiB, {}, 16 * MiB},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        std::string source = from / ("source" + std::to_string(n));
        std::string target = to / ("target" + std::to_string(n));
        ++n;
        std::string contents = make_sparse(source, c.segments, c.size, 50 + n);
        if (c.allocated_past_end > 0) allocate_past_end(source, c.size, c.allocated_past_end);
        off_t source_data = ts::allocated_bytes(source) - c.allocated_past_end;
        ASSERT_LT(source_data, c.size) << "the source file system filled the holes";
        if (!c.options.empty()) ts::write_file(target, ts::random_bytes(300000, 1));
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"-m", "644", source, target});
        auto r = ts::install(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(ts::stat_of(target).st_size, c.size);
        EXPECT_TRUE(ts::read_file(target) == contents) << "installed bytes differ";
        EXPECT_LE(ts::allocated_bytes(target), source_data + ts::stat_of(target).st_blksize)
            << "the holes were written";
        EXPECT_EQ(ts::temporaries(to.path()), std::vector<std::string>{});
    }
}

// XFS clones within itself; between XFS and ext4 the copy goes segment by
// segment, reading holes from XFS or writing them there.
const Places places[] = {
    {"ext4", "ext4"}, {"tmpfs", "tmpfs"}, {"xfs", "xfs"}, {"xfs", "ext4"}, {"ext4", "xfs"}};

std::string places_name(const ::testing::TestParamInfo<Places> &info) {
    std::string from = info.param.source_type, to = info.param.target_type;
    return from == to ? from : from + "_to_" + to;
}

INSTANTIATE_TEST_SUITE_P(FileSystems, SparseCopy, ::testing::ValuesIn(places), places_name);

}  // namespace
