// Stand-in strip programs for the installer's -s, which record how they were called.
#pragma once

#include <string>

#include "test_support.h"

namespace ts {

// A stand-in strip program named name in dir: appends its arguments, one per
// line, to <name>.log beside it, then runs body (with "$1" the file to strip).
std::string strip_script(const TempDir &dir, const std::string &name, const std::string &body);

// What the script has logged so far; "" when it never ran.
std::string strip_log(const std::string &script);

}  // namespace ts
