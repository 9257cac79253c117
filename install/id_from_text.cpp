#include "command_line.h"
#include "messages.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

// Largest id that means an account: all ones is reserved for "leave unchanged".
constexpr unsigned long LARGEST_ID = 4294967294UL;

unsigned long id_from_text(const char *text, const char *kind)
{
    const char *start = text;
    while (isspace(static_cast<unsigned char>(*start)))
        ++start;
    // strtoul would quietly negate "-1" into the largest value, which as an id
    // means "leave unchanged"; a sign has no place in an id.
    bool negative = *start == '-';

    char *end;
    errno = 0;
    unsigned long value = strtoul(text, &end, 10);
    if (end == text)
        errno = EINVAL;
    else if (errno == 0 && (negative || value > LARGEST_ID))
        errno = ERANGE;  // never keep just the low bits: 4294967296 is not root
    if (errno != 0)
        err(67, "%s", text);
    if (*end != '\0')
        errx(67, "unknown %s %s", kind, text);
    return value;
}
