/*
 * Runs the installer with faults injected, either under fiu-run with libfiu control lines or with
 * the failing-calls preload library named in LD_PRELOAD and its plan in FAILING_CALLS, and builds
 * fixtures and checks for the fault tests. Both runners hand their options on to install(), so
 * callers set the working directory and environment as for any plain run.
 */
#include "fault_helpers.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ts {

RunResult install_under_fiu(const std::vector<std::string> &fiu_commands,
                            const std::vector<std::string> &args, RunOptions options) {
    // -f "": no control fifos, which would otherwise be left in /tmp.
    std::vector<std::string> wrapper{"fiu-run", "-x", "-f", ""};
    // Each control line goes in as its own "-c" argument, in the order given.
    for (const auto &command : fiu_commands) {
        wrapper.push_back("-c");
        wrapper.push_back(command);
    }
    return install(args, options, wrapper);
}

RunResult install_with_failing_calls(const std::string &plan, const std::vector<std::string> &args,
                                     RunOptions options) {
    // options is a copy, so these environment entries reach only this run.
    options.env_set.push_back("LD_PRELOAD=" + std::string(FAILING_CALLS_PRELOAD));
    options.env_set.push_back("FAILING_CALLS=" + plan);
    return install(args, options);
}

std::string preload_unusable() {
#ifdef SANITIZED_BUILD
    return "a sanitized program refuses a preloaded library ahead of its runtime";
#else
    return "";
#endif
}

std::string fiu_unusable() {
#ifdef SANITIZED_BUILD
    return preload_unusable();
#else
    if (!have_program("fiu-run")) return "fiu-run (fiu-utils) is not installed";
    if (!exists("/usr/lib/fiu/fiu_posix_preload.so")) return "libfiu's POSIX preload library is missing";
    return "";
#endif
}

void make_two_versions(const std::string &folder, size_t size, unsigned seed, TwoVersions &versions) {
    // Seeds seed and seed + 1 give the two versions different random contents; they are written to
    // "a" and "b".
    for (int i = 0; i < 2; ++i) {
        versions.contents[i] = random_bytes(size, seed + static_cast<unsigned>(i));
        versions.sources[i] = folder + (i == 0 ? "/a" : "/b");
        write_file(versions.sources[i], versions.contents[i]);
    }
    versions.dir = folder + "/dest";
    versions.target = versions.dir + "/target";
    ASSERT_EQ(mkdir(versions.dir.c_str(), 0755), 0) << strerror(errno);
    // The target starts out holding the first version.
    write_file(versions.target, versions.contents[0]);
}

std::vector<std::string> unexpected_entries(const std::string &dir, const std::vector<std::string> &expected,
                                            bool temporaries_allowed) {
    std::vector<std::string> extra;
    for (const auto &name : list_dir(dir)) {
        if (std::find(expected.begin(), expected.end(), name) != expected.end()) continue;
        // rfind from position 0 is a prefix test: any name starting with "INS@" is passed over.
        if (temporaries_allowed && name.rfind("INS@", 0) == 0) continue;
        extra.push_back(name);
    }
    return extra;
}

std::string make_directory_of_length(const std::string &base, size_t length) {
    std::string path;
    size_t remaining = length;
    char letter = 'a';
    // Example for 450: 200 bytes of 'a' and a slash leave 249, then 200 of 'b' and a slash leave
    // 48, and 48 of 'c' end the path. Taking at most remaining - 2 keeps at least one byte for the
    // last component.
    while (remaining > 200) {
        size_t component = std::min<size_t>(200, remaining - 2);  // leave a last component
        path += std::string(component, letter++) + "/";
        remaining -= component + 1;
        EXPECT_EQ(mkdir((base + "/" + path).c_str(), 0755), 0) << strerror(errno);
    }
    path += std::string(remaining, letter);
    EXPECT_EQ(mkdir((base + "/" + path).c_str(), 0755), 0) << strerror(errno);
    EXPECT_EQ(path.size(), length);
    return path;
}

std::string mask_temporaries(std::string text) {
    for (size_t at = text.find("INS@"); at != std::string::npos; at = text.find("INS@", at + 4)) {
        size_t end = at + 4;
        while (end < text.size() && end < at + 8 && isalnum(static_cast<unsigned char>(text[end]))) ++end;
        // Only a marker followed by four letters or digits is masked; the replacement keeps the
        // length, so the search positions stay valid.
        if (end == at + 8) text.replace(at + 4, 4, "XXXX");
    }
    return text;
}

}  // namespace ts
