// Any text through the mode compiler: it must either refuse the text or yield
// a mode that never strays outside the permission bits, and an octal text
// must mean exactly its value.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <sys/stat.h>

#include "symbolic_mode.h"

namespace {

// Digits 0..7 only (and at least one): the texts that are read as a number.
bool is_octal_text(const std::string &text, unsigned long *value) {
    if (text.empty()) return false;
    unsigned long v = 0;
    for (char c : text) {
        if (c < '0' || c > '7') return false;
        if (v <= 07777) v = v * 8 + static_cast<unsigned long>(c - '0');
    }
    *value = v;
    return true;
}

bool is_decimal_digits(const std::string &text) {
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// A start mode drawn from the input itself, so a crash replays exactly.
mode_t start_from(const uint8_t *data, size_t size) {
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 16777619u;
    static const mode_t types[] = {S_IFREG, S_IFDIR, S_IFLNK, S_IFCHR, 0};
    return types[h % 5] | static_cast<mode_t>((h >> 8) & 07777);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The text ends at the first NUL, as a command-line argument would.
    std::string text(reinterpret_cast<const char *>(data), size);
    text.resize(text.find('\0') == std::string::npos ? size : text.find('\0'));

    mode_t mask_before = umask(022);
    umask(mask_before);
    void *compiled = setmode(text.c_str());
    mode_t mask_after = umask(mask_before);
    if (mask_after != mask_before) abort();  // the creation mask must be put back

    unsigned long octal = 0;
    bool octal_text = is_octal_text(text, &octal);
    if (!compiled) {
        // Refusing a plain octal value in range would make "-m 644" fail.
        if (octal_text && octal <= 07777) abort();
        return 0;
    }
    if (text.empty()) abort();
    // A digit string is octal or nothing: "8", "0778" and "10000" are errors.
    if (is_decimal_digits(text) && !(octal_text && octal <= 07777)) abort();

    const mode_t starts[] = {0, 0777, 07777, S_IFDIR | 0755, S_IFREG | 0644, start_from(data, size)};
    for (mode_t start : starts) {
        mode_t result = getmode(compiled, start);
        if (result & ~static_cast<mode_t>(07777)) abort();
        if (octal_text && result != octal) abort();
        if (getmode(compiled, start) != result) abort();  // no hidden state
    }
    free(compiled);
    return 0;
}
