// A file's Linux inode attributes, the two ways the tests compare them: as
// the FS_*_FL bits the kernel keeps, and as the letters lsattr shows.
#pragma once

#include <string>

namespace ts {

// The attribute bits (FS_*_FL) of a file, or -1 when they cannot be read.
long attributes_of(const std::string &path);

// The attribute letters lsattr shows for path, without the name. When lsattr
// fails the test has failed, and the result is "".
std::string attribute_letters(const std::string &path);

// Whether lsattr shows the attribute letter for path.
bool has_attribute(const std::string &path, char letter);

}  // namespace ts
