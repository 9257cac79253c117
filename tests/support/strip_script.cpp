#include "strip_script.h"

namespace ts {

std::string strip_script(const TempDir &dir, const std::string &name, const std::string &body) {
    std::string path = dir / name;
    write_file(path, "#!/bin/sh\nfor a; do printf '%s\\n' \"$a\"; done >> '" + path + ".log'\n" + body + "\n",
               0755);
    return path;
}

std::string strip_log(const std::string &script) {
    return exists(script + ".log") ? read_file(script + ".log") : std::string();
}

}  // namespace ts
