// Printable copies of file names, in fixed buffers: nothing is allocated,
// and an ordinary name is not copied at all.
#include "printable_name.h"

#include <climits>
#include <cstring>

namespace {

// Room for a name of PATH_MAX bytes with every byte escaped.
constexpr size_t SLOT_SIZE = 4 * PATH_MAX + 1;
char slots[PRINTABLE_SLOTS][SLOT_SIZE];
int next_slot = 0;

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The length of the printable character that starts at text: 1 for
// printable ASCII, 2 to 4 for a well-formed UTF-8 sequence (no overlong form,
// no surrogate, nothing past U+10FFFF) that is not a C1 control; 0 when the
// byte there must be escaped.
size_t printable_length(const unsigned char *text) {
    unsigned char lead = text[0];
    if (lead >= 0x20 && lead < 0x7F) return 1;
    size_t length;
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    if (lead == 0xC2) {
        low = 0xA0;  // U+0080 to U+009F are controls
        length = 2;
    } else if (lead > 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
        length = 3;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
        length = 4;
    } else {
        return 0;
    }
    if (text[1] < low || text[1] > high) return 0;
    for (size_t i = 2; i < length; ++i)
        if (!is_continuation(text[i])) return 0;
    return length;
}

bool all_printable(const unsigned char *text) {
    while (*text != '\0') {
        size_t length = printable_length(text);
        if (length == 0) return false;
        text += length;
    }
    return true;
}

// The escape of one byte into out (4 bytes); its length.
size_t escape(unsigned char byte, char *out) {
    static const char letters[] = "abtnvfr";  // for the bytes 7 to 13
    out[0] = '\\';
    if (byte >= 7 && byte <= 13) {
        out[1] = letters[byte - 7];
        return 2;
    }
    out[1] = static_cast<char>('0' + (byte >> 6));
    out[2] = static_cast<char>('0' + ((byte >> 3) & 7));
    out[3] = static_cast<char>('0' + (byte & 7));
    return 4;
}

// The escaped form of text into a buffer of SLOT_SIZE bytes; one that does
// not fit ends in "..." where its room ends.
void write_escaped(const unsigned char *text, char *buffer) {
    constexpr char ELLIPSIS[] = "...";
    constexpr size_t ROOM = SLOT_SIZE - sizeof ELLIPSIS;
    size_t used = 0;
    char escaped[4];
    while (*text != '\0') {
        size_t length = printable_length(text);
        const char *piece = reinterpret_cast<const char *>(text);
        size_t piece_length = length;
        if (length == 0) {
            piece_length = escape(*text, escaped);
            piece = escaped;
            length = 1;
        }
        if (used + piece_length > ROOM) {
            memcpy(buffer + used, ELLIPSIS, sizeof ELLIPSIS - 1);
            used += sizeof ELLIPSIS - 1;
            break;
        }
        memcpy(buffer + used, piece, piece_length);
        used += piece_length;
        text += length;
    }
    buffer[used] = '\0';
}

}  // namespace

const char *printable_name(const char *name) {
    const unsigned char *text = reinterpret_cast<const unsigned char *>(name);
    if (all_printable(text)) return name;
    char *buffer = slots[next_slot];
    next_slot = (next_slot + 1) % PRINTABLE_SLOTS;
    write_escaped(text, buffer);
    return buffer;
}
