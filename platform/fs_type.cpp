// The name of the file system type that holds an open file.
#include "fs_type.h"

#include <sys/vfs.h>

namespace {

struct FileSystemType {
    unsigned long magic;
    const char *name;
};

constexpr FileSystemType KNOWN_TYPES[] = {
    {0x00011954, "ufs"}, {0x9660, "cd9660"},    {0xEF53, "ext4"},        {0x01021994, "tmpfs"},
    {0x58465342, "xfs"}, {0x9123683E, "btrfs"}, {0x794C7630, "overlay"}, {0x6969, "nfs"},
};

}  // namespace

const char *fs_type_name(int fd) {
    struct statfs info;
    if (fstatfs(fd, &info) != 0) return nullptr;
    // f_type is signed on some architectures; the magic numbers are 32-bit.
    unsigned long magic = static_cast<unsigned long>(info.f_type) & 0xFFFFFFFFul;
    for (const FileSystemType &type : KNOWN_TYPES)
        if (type.magic == magic) return type.name;
    return "unknown";
}
