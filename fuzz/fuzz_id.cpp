// Any text through the numeric id reader behind "-o" and "-g". An accepted id
// is a real account number (never all ones, never wrapped), written in
// decimal digits, and reads back the same once printed.
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "numeric_id.h"

namespace {

constexpr unsigned long LARGEST_ID = 4294967294UL;
constexpr unsigned long UNTOUCHED = 0xdeadbeefUL;

// What the text should give, worked out without strtoul: leading blanks and
// one sign are allowed, a minus sign or a value above LARGEST_ID is out of
// range, no digits at all is invalid, anything after the digits is trailing.
int expected_code(const std::string &text, unsigned long *value) {
    size_t i = 0;
    while (i < text.size() && isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = i < text.size() && text[i] == '-';
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
    size_t first = i;
    unsigned long v = 0;
    bool too_big = false;
    for (; i < text.size() && isdigit(static_cast<unsigned char>(text[i])); ++i) {
        unsigned long digit = static_cast<unsigned long>(text[i] - '0');
        if (v > (LARGEST_ID - digit) / 10) too_big = true;
        if (!too_big) v = v * 10 + digit;
    }
    if (i == first) return EINVAL;
    if (negative || too_big) return ERANGE;
    if (i != text.size()) return ID_TRAILING_TEXT;
    *value = v;
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    text.resize(text.find('\0') == std::string::npos ? size : text.find('\0'));

    unsigned long value = UNTOUCHED;
    int code = parse_id(text.c_str(), &value);
    if (code != 0 && code != EINVAL && code != ERANGE && code != ID_TRAILING_TEXT) abort();

    unsigned long expected = UNTOUCHED;
    if (code != expected_code(text, &expected)) abort();
    if (code != 0) {
        if (value != UNTOUCHED) abort();  // a refused text leaves the id alone
        return 0;
    }
    if (value > LARGEST_ID || value != expected) abort();
    // Accepted text: optional leading blanks and plus, then decimal digits only.
    size_t i = 0;
    while (isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (text[i] == '+') ++i;
    if (text[i] == '\0') abort();
    for (; text[i] != '\0'; ++i)
        if (!isdigit(static_cast<unsigned char>(text[i]))) abort();

    char printed[32];
    snprintf(printed, sizeof printed, "%lu", value);
    unsigned long again = UNTOUCHED;
    if (parse_id(printed, &again) != 0 || again != value) abort();
    return 0;
}
