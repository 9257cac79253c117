// Mode texts: octal numbers and chmod's symbolic clauses, compiled into a
// list of actions that getmode applies in order.
#include "symbolic_mode.h"

#include <cstdint>
#include <cstdlib>
#include <sys/stat.h>

namespace {

constexpr mode_t ALL_BITS = 07777;
constexpr mode_t STICKY = S_ISVTX;
constexpr mode_t EXECUTE = 0111;

enum class ActionKind : unsigned char {
    End = 0,   // zero, so that calloc leaves an end marker
    Absolute,  // the octal form: replaces every permission bit
    Add,
    Remove,
    Assign,
};

struct ModeAction {
    ActionKind kind;
    unsigned char copy_from;   // 'u', 'g', 'o' or 0
    bool conditional_execute;  // X
    mode_t reach;              // the bits this action may set or clear
    mode_t bits;               // letters r w x s t, already within reach
};

bool is_octal_digit(char c) { return c >= '0' && c <= '7'; }

ModeAction *allocate_actions(size_t count) {
    if (count > SIZE_MAX / sizeof(ModeAction)) return nullptr;
    return static_cast<ModeAction *>(calloc(count, sizeof(ModeAction)));
}

void *compile_octal(const char *text) {
    mode_t value = 0;
    for (const char *c = text; *c != '\0'; ++c) {
        if (!is_octal_digit(*c)) return nullptr;
        value = value * 8 + static_cast<mode_t>(*c - '0');
        if (value > ALL_BITS) return nullptr;
    }
    ModeAction *actions = allocate_actions(2);
    if (actions == nullptr) return nullptr;
    actions[0].kind = ActionKind::Absolute;
    actions[0].bits = value;
    return actions;  // actions[1] is the End marker left by calloc
}

mode_t who_bits(char c) {
    switch (c) {
    case 'u': return S_ISUID | S_IRWXU;
    case 'g': return S_ISGID | S_IRWXG;
    case 'o': return STICKY | S_IRWXO;
    case 'a': return ALL_BITS;
    default: return 0;
    }
}

mode_t permission_bits(char c) {
    switch (c) {
    case 'r': return 0444;
    case 'w': return 0222;
    case 'x': return EXECUTE;
    case 's': return S_ISUID | S_ISGID;
    case 't': return STICKY;
    default: return 0;
    }
}

bool is_operator(char c) { return c == '+' || c == '-' || c == '='; }

ActionKind kind_of(char op) {
    if (op == '+') return ActionKind::Add;
    if (op == '-') return ActionKind::Remove;
    return ActionKind::Assign;
}

// Fill actions from the clauses of text; false at the first thing that is
// not part of the grammar.
bool parse_clauses(const char *text, ModeAction *actions) {
    bool mask_read = false;
    mode_t creation_mask = 0;
    size_t count = 0;
    const char *c = text;
    for (;;) {
        mode_t who = 0;
        for (; who_bits(*c) != 0; ++c) who |= who_bits(*c);
        if (who == 0) {
            // Without who letters the creation mask protects its bits.
            if (!mask_read) {
                creation_mask = umask(0);
                umask(creation_mask);
                mask_read = true;
            }
            who = ALL_BITS & ~creation_mask;
        }
        if (!is_operator(*c)) return false;
        while (is_operator(*c)) {
            ModeAction &action = actions[count++];
            action.kind = kind_of(*c++);
            action.reach = who;
            if (*c == 'u' || *c == 'g' || *c == 'o') {
                action.copy_from = static_cast<unsigned char>(*c++);
                if (*c != ',' && *c != '\0') return false;
                break;
            }
            for (; permission_bits(*c) != 0 || *c == 'X'; ++c) {
                if (*c == 'X')
                    action.conditional_execute = true;
                else
                    action.bits |= permission_bits(*c) & who;
            }
        }
        if (*c == '\0') return true;
        if (*c != ',') return false;
        ++c;
    }
}

void *compile_symbolic(const char *text) {
    // Every action starts at an operator, so their number bounds the list;
    // one more entry stays zero as the End marker.
    size_t operators = 0;
    for (const char *c = text; *c != '\0'; ++c)
        if (is_operator(*c)) ++operators;
    ModeAction *actions = allocate_actions(operators + 1);
    if (actions == nullptr) return nullptr;
    if (!parse_clauses(text, actions)) {
        free(actions);
        return nullptr;
    }
    return actions;
}

// The rwx bits of one class, repeated for all three.
mode_t copied_bits(mode_t mode, unsigned char from) {
    unsigned shift = from == 'u' ? 6 : from == 'g' ? 3 : 0;
    return ((mode >> shift) & 07) * 0111;
}

}  // namespace

void *setmode(const char *text) {
    if (text == nullptr || *text == '\0') return nullptr;
    if (is_octal_digit(*text) || *text == '8' || *text == '9') return compile_octal(text);
    return compile_symbolic(text);
}

mode_t getmode(const void *compiled, mode_t start) {
    mode_t mode = start;
    const ModeAction *action = static_cast<const ModeAction *>(compiled);
    for (; action != nullptr && action->kind != ActionKind::End; ++action) {
        if (action->kind == ActionKind::Absolute) {
            mode = (mode & ~ALL_BITS) | action->bits;
            continue;
        }
        mode_t value = action->bits;
        if (action->conditional_execute && (S_ISDIR(mode) || (mode & EXECUTE) != 0))
            value |= EXECUTE & action->reach;
        if (action->copy_from != 0) value |= copied_bits(mode, action->copy_from) & action->reach;
        switch (action->kind) {
        case ActionKind::Add: mode |= value; break;
        case ActionKind::Remove: mode &= ~value; break;
        default:
            // "=" leaves the sticky bit alone unless t is named.
            mode = (mode & ~(action->reach & ~STICKY)) | value;
            break;
        }
    }
    return mode & ALL_BITS;
}
