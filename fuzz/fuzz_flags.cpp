// Any text through the flag-word parser. A refused text must point at one of
// its own words; an accepted one must survive being printed and read back.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "file_flags.h"

namespace {

constexpr unsigned long KNOWN_FLAGS = UF_NODUMP | UF_IMMUTABLE | UF_APPEND | UF_OPAQUE | UF_NOUNLINK |
                                      SF_ARCHIVED | SF_IMMUTABLE | SF_APPEND | SF_NOUNLINK;

bool is_separator(char c) { return c == ',' || c == ' ' || c == '\t'; }

struct Parsed {
    int status;
    unsigned long set;
    unsigned long clear;
    size_t offset;     // where the text pointer was left
    std::string word;  // what it points at (the offending word on failure)
};

Parsed parse(const std::string &text, bool want_clear) {
    std::vector<char> buffer(text.begin(), text.end());
    buffer.push_back('\0');
    char *p = buffer.data();
    Parsed r{};
    r.status = strtofflags(&p, &r.set, want_clear ? &r.clear : nullptr);
    // The pointer must stay inside the caller's buffer, whatever happened.
    if (p < buffer.data() || p >= buffer.data() + buffer.size()) abort();
    r.offset = static_cast<size_t>(p - buffer.data());
    r.word = p;
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    text.resize(text.find('\0') == std::string::npos ? size : text.find('\0'));

    Parsed with_clear = parse(text, true);
    Parsed without = parse(text, false);
    // Asking for the clear word must not change what is set or refused.
    if ((with_clear.status != 0) != (without.status != 0)) abort();

    if (with_clear.status != 0) {
        // The offending word: a whole word of the input, cut at its separator.
        for (const Parsed *r : {&with_clear, &without}) {
            if (r->word.empty()) abort();
            if (r->offset != with_clear.offset) abort();
            if (r->offset > 0 && !is_separator(text[r->offset - 1])) abort();
            if (text.compare(r->offset, r->word.size(), r->word) != 0) abort();
            size_t end = r->offset + r->word.size();
            if (end < text.size() && !is_separator(text[end])) abort();
        }
        // The same word on its own is refused too.
        if (parse(with_clear.word, true).status == 0) abort();
        return 0;
    }

    if (with_clear.set != without.set) abort();
    if ((with_clear.set | with_clear.clear) & ~KNOWN_FLAGS) abort();

    // Printing the set word into the advertised room and reading it back
    // gives the same word, and the printed form holds no clearing names.
    char printed[FLAGS_TEXT_SIZE + 8];
    memset(printed, 'X', sizeof printed);
    fflagstostr(with_clear.set, printed, FLAGS_TEXT_SIZE);
    if (memchr(printed, '\0', FLAGS_TEXT_SIZE) == nullptr) abort();
    for (size_t i = FLAGS_TEXT_SIZE; i < sizeof printed; ++i)
        if (printed[i] != 'X') abort();
    Parsed again = parse(printed, true);
    if (again.status != 0 || again.set != with_clear.set || again.clear != 0) abort();

    // Too little room: whole names only, never past the end, never a name
    // the word does not hold.
    size_t small = size % FLAGS_TEXT_SIZE;
    memset(printed, 'X', sizeof printed);
    fflagstostr(with_clear.set, printed, small);
    for (size_t i = small; i < sizeof printed; ++i)
        if (printed[i] != 'X') abort();
    if (small > 0) {
        if (memchr(printed, '\0', small) == nullptr) abort();
        Parsed part = parse(printed, true);
        if (part.status != 0 || (part.set & ~with_clear.set) != 0 || part.clear != 0) abort();
    }

    // set & clear may overlap ("nouchg,uchg" clears and then sets again);
    // what holds is that the last word decides the set word: a clearing word
    // appended at the end takes its bit out and puts it in the clear word.
    Parsed cleared = parse(text + ",dump", true);
    if (cleared.status != 0 || cleared.set != (with_clear.set & ~UF_NODUMP) ||
        cleared.clear != (with_clear.clear | UF_NODUMP))
        abort();
    Parsed reset = parse(text + " nodump", true);
    if (reset.status != 0 || reset.set != (with_clear.set | UF_NODUMP)) abort();
    return 0;
}
