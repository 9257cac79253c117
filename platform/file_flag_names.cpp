// Flag words to and from their names.
#include <cstring>

#include "file_flags.h"

namespace {

struct FlagName {
    const char *name;
    unsigned long bit;
};

// The first name given for a bit is the one fflagstostr writes.
constexpr FlagName FLAG_NAMES[] = {
    {"nodump", UF_NODUMP},        {"uchg", UF_IMMUTABLE},       {"uchange", UF_IMMUTABLE},
    {"uimmutable", UF_IMMUTABLE}, {"uappnd", UF_APPEND},        {"uappend", UF_APPEND},
    {"opaque", UF_OPAQUE},        {"uunlnk", UF_NOUNLINK},      {"uunlink", UF_NOUNLINK},
    {"arch", SF_ARCHIVED},        {"archived", SF_ARCHIVED},    {"schg", SF_IMMUTABLE},
    {"schange", SF_IMMUTABLE},    {"simmutable", SF_IMMUTABLE}, {"sappnd", SF_APPEND},
    {"sappend", SF_APPEND},       {"sunlnk", SF_NOUNLINK},      {"sunlink", SF_NOUNLINK},
};

bool is_separator(char c) { return c == ',' || c == ' ' || c == '\t'; }

// The bit a name stands for, 0 when it is not a name.
unsigned long bit_named(const char *word, size_t length) {
    // Lengths are compared first because the word is not terminated where it ends; a prefix such
    // as "uchg" of "uchange" must not match.
    for (const FlagName &entry : FLAG_NAMES)
        if (strlen(entry.name) == length && memcmp(entry.name, word, length) == 0) return entry.bit;
    return 0;
}

}  // namespace

// Words naming a flag add its bit to the set word, while "dump" or "no" plus a name add it to the
// clear word. A later word overrides an earlier one for the same bit, so "uchg,nouchg" ends with
// UF_IMMUTABLE only in clear.
int strtofflags(char **text, unsigned long *set, unsigned long *clear) {
    unsigned long to_set = 0;
    unsigned long to_clear = 0;
    char *next = *text;
    for (;;) {
        while (is_separator(*next)) ++next;
        if (*next == '\0') break;
        char *word = next;
        while (*next != '\0' && !is_separator(*next)) ++next;
        // The length is at least 1, since the word starts at a character that is neither a
        // separator nor the terminator.
        size_t length = static_cast<size_t>(next - word);

        unsigned long bit = bit_named(word, length);
        if (bit != 0) {
            to_set |= bit;
            to_clear &= ~bit;
            continue;
        }
        // "nodump" is itself a table name, so it sets UF_NODUMP; "dump" is its negation.
        if (length == 4 && memcmp(word, "dump", 4) == 0)
            bit = UF_NODUMP;
        else if (length > 2 && word[0] == 'n' && word[1] == 'o')
            bit = bit_named(word + 2, length - 2);
        // On failure *set and *clear are left untouched, and the separator after the word is
        // overwritten, so the text must be writable.
        if (bit == 0) {
            *next = '\0';
            *text = word;
            return 1;
        }
        to_clear |= bit;
        to_set &= ~bit;
    }
    *set = to_set;
    if (clear != nullptr) *clear = to_clear;
    return 0;
}

// For example, UF_NODUMP|SF_IMMUTABLE with size 10 keeps "nodump" (6 bytes), then drops "schg"
// because 6+5+1 is more than 10.
char *fflagstostr(unsigned long flags, char *buffer, unsigned long size) {
    // A size of 0 leaves no room even for a terminator, so the buffer is not touched.
    if (size == 0) return buffer;
    size_t length = 0;
    buffer[0] = '\0';
    unsigned long written = 0;
    for (const FlagName &entry : FLAG_NAMES) {
        // written stops a later alias of a bit, such as "uchange", from being written after its
        // first name.
        if ((flags & entry.bit) == 0 || (written & entry.bit) != 0) continue;
        written |= entry.bit;
        size_t name_length = strlen(entry.name);
        size_t needed = name_length + (length > 0 ? 1 : 0);
        // Only whole names: a cut one could read back as another flag.
        if (length + needed + 1 > size) break;
        if (length > 0) buffer[length++] = ',';
        memcpy(buffer + length, entry.name, name_length + 1);
        length += name_length;
    }
    return buffer;
}
