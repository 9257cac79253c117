#include <cstring>

#include "contents.h"
#include "fs_type.h"
#include "install_options.h"

bool mapping_allowed(int fd) {
    if (install_options.mapping_disabled) return false;
    const char *type = fs_type_name(fd);
    if (type == nullptr) return false;
    // Only these two are trusted to serve a read-only shared mapping well.
    return strcmp(type, "ufs") == 0 || strcmp(type, "cd9660") == 0;
}
