// Mode texts and flag names: pure parsing, no file system involved.
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <sys/stat.h>

#include "file_flags.h"
#include "symbolic_mode.h"

namespace {

// Compile under a given creation mask (restored afterwards); -1 when setmode fails.
int mode_of(const char *text, mode_t start, mode_t mask) {
    mode_t saved = umask(mask);
    void *compiled = setmode(text);
    mode_t after = umask(saved);
    EXPECT_EQ(after, mask) << "setmode must put the creation mask back";
    if (compiled == nullptr) return -1;
    int result = getmode(compiled, start);
    free(compiled);
    return result;
}

struct ModeCase {
    const char *text;
    mode_t start;
    mode_t mask;
    int expected;  // -1: the text must be refused
};

const ModeCase MODE_CASES[] = {
    // The documented examples, mask 022, start 0.
    {"644", 0, 022, 0644},
    {"u=rwx,go=rx", 0, 022, 0755},
    {"+x", 0, 022, 0111},
    {"a+w", 0, 022, 0222},
    {"+w", 0, 022, 0200},
    {"=rw", 0, 022, 0644},
    {"u+s", 0, 022, 04000},
    {"u+rw,g=u", 0, 022, 0660},
    {"u=rwx,o-w", 0, 022, 0700},
    // The same under other masks: only the who-less clauses change.
    {"+w", 0, 077, 0200},
    {"=rw", 0, 077, 0600},
    {"+x", 0, 0, 0111},
    {"+w", 0, 0, 0222},
    {"=rw", 0, 0, 0666},
    {"a+w", 0, 077, 0222},
    {"u+rw,g=u", 0, 077, 0660},
    // Masked bits are neither set nor cleared.
    {"-w", 0666, 022, 0444 | 022},
    {"=r", 0777, 022, 0444 | 022},
    // Octal is absolute, whatever the start.
    {"0", 07777, 022, 0},
    {"7777", 0, 022, 07777},
    {"0007777", 0, 022, 07777},
    {"8", 0, 022, -1},
    {"0778", 0, 022, -1},
    {"10000", 0, 022, -1},
    {"644,u+x", 0, 022, -1},
    // X: execute only for directories or modes that already have one.
    {"a+X", 0, 022, 0},
    {"a+X", S_IFREG | 0644, 022, 0644},
    {"a+X", S_IFREG | 0744, 022, 0755},
    {"a+X", S_IFDIR | 0644, 022, 0755},
    {"u+x,g+X", S_IFREG, 022, 0110},
    // s with u and g only; t with nothing, a or o.
    {"g+s", 0, 022, 02000},
    {"o+s", 0, 022, 0},
    {"+s", 0, 022, 06000},
    {"+t", 0, 022, 01000},
    {"a+t", 0, 022, 01000},
    {"o+t", 0, 022, 01000},
    {"u+t", 0, 022, 0},
    {"ug+t", 0, 022, 0},
    // = clears rwx and set-id bits of its classes, not the sticky bit.
    {"u=r", 06777, 022, 02477},
    {"g=", 06777, 022, 04707},
    {"o=", 01777, 022, 01770},
    {"a=", 07777, 022, 01000},
    // Copy letters read the mode computed so far.
    {"g=u", 0750, 022, 0770},
    {"o+g", 0750, 022, 0755},
    {"u-o", 0707, 022, 0007},
    {"u+r,o=u", 0, 022, 0404},
    // Several actions in a clause, several who letters.
    {"u+rwx-x=r", 0, 022, 0400},
    {"ug+rw,o-rwx", 0777, 022, 0770},
    {"go-w,u+x", 0666, 022, 0744},
    // Failures.
    {"", 0, 022, -1},
    {"u", 0, 022, -1},
    {"ug", 0, 022, -1},
    {"u+q", 0, 022, -1},
    {"z+r", 0, 022, -1},
    {"u+r,", 0, 022, -1},
    {",u+r", 0, 022, -1},
    {"u+r,,g+r", 0, 022, -1},
    {"g=ur", 0, 022, -1},
    {"g=u+r", 0, 022, -1},
    {"g=uo", 0, 022, -1},
    {"u+rg+w", 0, 022, -1},
    {"-5", 0, 022, -1},
    {"u+r ", 0, 022, -1},
};

TEST(SymbolicMode, Table) {
    for (const ModeCase &c : MODE_CASES) {
        int got = mode_of(c.text, c.start, c.mask);
        if (c.expected < 0)
            EXPECT_EQ(got, -1) << "\"" << c.text << "\" should be refused";
        else
            EXPECT_EQ(got, c.expected)
                << std::oct << "\"" << c.text << "\" from 0" << c.start << " under mask 0" << c.mask;
    }
}

TEST(SymbolicMode, ResultStaysWithinPermissionBits) {
    mode_t saved = umask(0);
    void *compiled = setmode("a+rwxst");
    umask(saved);
    ASSERT_NE(compiled, nullptr);
    EXPECT_EQ(getmode(compiled, S_IFDIR | 0), 07777u);
    EXPECT_EQ(getmode(compiled, S_IFREG | 0644), 07777u);
    free(compiled);
}

TEST(SymbolicMode, LongTextsCompile) {
    // Many clauses and actions in one text: the compiled list grows with it.
    std::string text = "u+r";
    for (int i = 0; i < 2000; ++i) text += i % 2 ? ",g+w-w" : ",o=u";
    EXPECT_EQ(mode_of(text.c_str(), 0, 022), 0404);
    text += ",";
    EXPECT_EQ(mode_of(text.c_str(), 0, 022), -1);
}

// ---- flag names

unsigned long parse(const char *input, int *status, unsigned long *clear = nullptr) {
    std::string copy = input;
    char *text = copy.data();
    unsigned long set = 0xdead;
    *status = strtofflags(&text, &set, clear);
    return set;
}

// Every named bit's name, as fflagstostr writes it, reads back as that bit,
// and with "no" before it clears the bit; the names written and some second
// names are known for sure.
TEST(FlagNames, EachNameSetsAndNoPrefixClears) {
    constexpr unsigned long named[] = {UF_NODUMP,   UF_IMMUTABLE, UF_APPEND, UF_OPAQUE,  UF_NOUNLINK,
                                       SF_ARCHIVED, SF_IMMUTABLE, SF_APPEND, SF_NOUNLINK};
    std::set<std::string> written;
    for (unsigned long bit : named) {
        char buffer[FLAGS_TEXT_SIZE];
        std::string name = fflagstostr(bit, buffer, sizeof buffer);
        EXPECT_TRUE(written.insert(name).second) << name << " is written for two bits";
        int status = -1;
        unsigned long clear = 0xbeef;
        EXPECT_EQ(parse(name.c_str(), &status, &clear), bit) << name;
        EXPECT_EQ(status, 0) << name;
        EXPECT_EQ(clear, 0u) << name;

        std::string negated = "no" + name;
        EXPECT_EQ(parse(negated.c_str(), &status, &clear), 0u) << negated;
        EXPECT_EQ(status, 0) << negated;
        EXPECT_EQ(clear, bit) << negated;
    }
    // The names written, in their order, are fixed: scripts and manifests hold them.
    char buffer[FLAGS_TEXT_SIZE];
    unsigned long all = 0;
    for (unsigned long bit : named) all |= bit;
    EXPECT_STREQ(fflagstostr(all, buffer, sizeof buffer),
                 "nodump,uchg,uappnd,opaque,uunlnk,arch,schg,sappnd,sunlnk");
    // Some second names.
    int status = -1;
    EXPECT_EQ(parse("uchange,simmutable", &status), UF_IMMUTABLE | SF_IMMUTABLE);
    EXPECT_EQ(parse("uappend archived", &status), UF_APPEND | SF_ARCHIVED);
    EXPECT_EQ(parse("nosappend,sunlink", &status), SF_NOUNLINK);
}

TEST(FlagNames, ListsAndClearing) {
    const struct {
        const char *text;
        unsigned long set;
        unsigned long clear;
    } cases[] = {
        {"", 0, 0},
        {" ,\t, ", 0, 0},
        {"uchg,nodump", UF_IMMUTABLE | UF_NODUMP, 0},
        {"uchg nodump\tsappnd", UF_IMMUTABLE | UF_NODUMP | SF_APPEND, 0},
        {",,uchg,, ,\tschg,", UF_IMMUTABLE | SF_IMMUTABLE, 0},
        {"dump", 0, UF_NODUMP},
        {"nodump,dump", 0, UF_NODUMP},
        {"dump,nodump", UF_NODUMP, 0},
        {"schg,noschg,uappnd", UF_APPEND, SF_IMMUTABLE},
        {"nonodump", 0, UF_NODUMP},
    };
    for (const auto &c : cases) {
        int status = -1;
        unsigned long clear = 0xbeef;
        EXPECT_EQ(parse(c.text, &status, &clear), c.set) << '"' << c.text << '"';
        EXPECT_EQ(status, 0) << c.text;
        EXPECT_EQ(clear, c.clear) << '"' << c.text << '"';
        // The clear word is optional.
        EXPECT_EQ(parse(c.text, &status), c.set) << c.text;
    }
}

TEST(FlagNames, UnknownWordIsPointedAtAndCut) {
    const struct {
        const char *text;
        const char *offending;
    } cases[] = {
        {"bogus", "bogus"},
        {"uchg,bogus,nodump", "bogus"},
        {"uchg bogus\tnodump", "bogus"},
        {"nodump\tUCHG", "UCHG"},
        {"no", "no"},
        {"nobogus,uchg", "nobogus"},
        {"uchgx", "uchgx"},
        {"nouchange2", "nouchange2"},
    };
    for (const auto &c : cases) {
        std::string copy = c.text;
        char *text = copy.data();
        unsigned long set = 0;
        EXPECT_NE(strtofflags(&text, &set, nullptr), 0) << c.text;
        EXPECT_STREQ(text, c.offending) << c.text;
        EXPECT_GE(text, copy.data());
        EXPECT_LT(text, copy.data() + copy.size());
    }
}

TEST(FlagNames, RenderedWordsReadBack) {
    constexpr unsigned long named = UF_NODUMP | UF_IMMUTABLE | UF_APPEND | UF_OPAQUE | UF_NOUNLINK |
                                    SF_ARCHIVED | SF_IMMUTABLE | SF_APPEND | SF_NOUNLINK;
    char buffer[FLAGS_TEXT_SIZE];
    EXPECT_STREQ(fflagstostr(0, buffer, sizeof buffer), "");
    EXPECT_STREQ(fflagstostr(UF_NODUMP | SF_IMMUTABLE, buffer, sizeof buffer), "nodump,schg");
    // Every combination of the named bits, plus one bit that has no name.
    unsigned long bits[9];
    int n = 0;
    for (unsigned long bit = 1; bit != 0; bit <<= 1)
        if (named & bit) bits[n++] = bit;
    ASSERT_EQ(n, 9);
    for (unsigned combination = 0; combination < (1u << n); ++combination) {
        unsigned long word = 0x80000000ul;
        for (int i = 0; i < n; ++i)
            if (combination & (1u << i)) word |= bits[i];
        char *text = fflagstostr(word, buffer, sizeof buffer);
        ASSERT_EQ(text, buffer);
        unsigned long set = 0;
        unsigned long clear = 1;
        ASSERT_EQ(strtofflags(&text, &set, &clear), 0) << buffer;
        EXPECT_EQ(set, word & named) << buffer;
        EXPECT_EQ(clear, 0u);
    }
}

TEST(FlagNames, SmallBufferHoldsWholeNamesOnly) {
    char buffer[12];
    memset(buffer, '#', sizeof buffer);
    fflagstostr(UF_NODUMP | UF_IMMUTABLE | UF_APPEND, buffer, sizeof buffer);
    EXPECT_STREQ(buffer, "nodump,uchg");
    fflagstostr(UF_NODUMP, buffer, 6);
    EXPECT_STREQ(buffer, "");
}

}  // namespace
