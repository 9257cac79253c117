// Owner and group ids given by number, read strictly: no sign, no wrap-around,
// nothing after the digits.
#include "numeric_id.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <sysexits.h>

#include "messages.h"

namespace {

// Largest id that means an account: all ones is reserved for "leave unchanged".
constexpr unsigned long LARGEST_ID = 4294967294UL;

}  // namespace

int parse_id(const char *text, unsigned long *value) {
    const char *start = text;
    while (isspace(static_cast<unsigned char>(*start))) ++start;
    // A minus sign is refused as out of range: strtoul would quietly negate
    // "-1" into all ones, which as an id means "leave unchanged". A plus sign
    // changes nothing and is read as strtoul reads it.
    bool negative = *start == '-';

    char *end;
    errno = 0;
    unsigned long number = strtoul(text, &end, 10);
    int code = errno;
    if (end == text)
        code = EINVAL;
    else if (code == 0 && (negative || number > LARGEST_ID))
        code = ERANGE;  // never keep just the low bits: 4294967296 is not root
    if (code != 0) return code;
    if (*end != '\0') return ID_TRAILING_TEXT;
    *value = number;
    return 0;
}

unsigned long id_from_text(const char *text, const char *kind) {
    unsigned long value = 0;
    int code = parse_id(text, &value);
    if (code == ID_TRAILING_TEXT) errx(EX_NOUSER, "unknown %s %s", kind, text);
    if (code != 0) errc(EX_NOUSER, code, "%s", text);
    return value;
}
