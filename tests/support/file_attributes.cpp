/*
 * Reads a file's inode attributes two ways: the raw flag word through the FS_IOC_GETFLAGS ioctl,
 * and the letters lsattr prints.
 */
#include "file_attributes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "test_support.h"

namespace ts {

long attributes_of(const std::string &path) {
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    int flags = 0;
    int r = ioctl(fd, FS_IOC_GETFLAGS, &flags);
    close(fd);
    return r == 0 ? flags : -1;
}

std::string attribute_letters(const std::string &path) {
    RunResult result = run({"lsattr", "-d", path});
    EXPECT_EQ(result.status, 0) << "lsattr -d " << path << ": " << result.err;
    if (result.status != 0) return "";
    // lsattr -d prints the letters, a space, then the name, so the text before the first space is
    // the letters.
    return result.out.substr(0, result.out.find(' '));
}

bool has_attribute(const std::string &path, char letter) {
    return attribute_letters(path).find(letter) != std::string::npos;
}

}  // namespace ts
