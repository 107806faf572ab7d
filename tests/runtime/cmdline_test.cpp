// Command-line lookups against a split-on-blanks reference.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "boot/core/boot_record.h"
#include "boot/core/cmdline.h"
#include "tests/runtime/cmdline_reference.h"

using namespace runtime_test;

namespace {

// Checks two kinds of lookup: a value lookup, where the last "name=" word wins, and a flag lookup,
// where the first whole word wins. Fixed tables pin down single cases, then random lines are
// compared with the split-on-blanks reference. The functions ending in _at take the line's address
// as a number, while the others find it through the global boot_record_ptr. In both, -1 covers a
// line address of zero, but a name that is not found gives -1 for a value and 0 for a flag.
u64 address_of(const char* line) { return reinterpret_cast<uintptr_t>(line); }

struct value_case {
    const char* line;
    const char* name;
    int size;
    // Length of the whole value even when the buffer cuts it, or -1 when no word matches.
    int length;
    const char* buffer;  // expected contents (when size > 0)
};

TEST(CommandLineValue, Lookups) {
    // Quotes do not group words, so a="b c" yields the two characters "b. A name may itself
    // contain '=': in a=b=c, the name a gives b=c and the name a=b gives c.
    const value_case cases[] = {
        {"console=ttyS0 console=ttyS1", "console", 32, 5, "ttyS1"},
        {"console=ttyS0,115200", "console", 8, 12, "ttyS0,1"},
        {"edd=verylongvalue", "edd", 8, 13, "verylon"},
        {"edd=off edd=skipmbr", "edd", 32, 7, "skipmbr"},
        {"xconsole=1", "console", 32, -1, ""},
        {"console", "console", 32, -1, ""},
        {"consol=1", "console", 32, -1, ""},
        {"console= quiet", "console", 32, 0, ""},
        {"a console=", "console", 32, 0, ""},
        {"\t\n console=x\t\n", "console", 32, 1, "x"},
        {"a=\"b c\"", "a", 32, 2, "\"b"},
        {"a=b=c", "a", 32, 3, "b=c"},
        {"a=b=c", "a=b", 32, 1, "c"},
        {"=x y", "", 32, 1, "x"},
        {"earlyprintk=serial,ttyS1,115200 debug", "earlyprintk", 32, 19, "serial,ttyS1,115200"},
        {"console=long console=", "console", 32, 0, ""},
        {"", "console", 32, -1, ""},
        {"console=abc", "console", 1, 3, ""},
    };
    for (const value_case& c : cases) {
        // The '#' filling makes a missing store or terminator show up in the comparison below.
        std::string buffer(c.size > 0 ? c.size : 1, '#');
        // For "ttyS0,115200" and size 8 the result is 12, while the buffer gets seven characters
        // and a NUL.
        EXPECT_EQ(cmdline_value_at(address_of(c.line), c.name, buffer.data(), c.size), c.length)
            << "'" << c.line << "' " << c.name;
        EXPECT_STREQ(buffer.c_str(), c.buffer) << "'" << c.line << "' " << c.name;
    }
}

TEST(CommandLineValue, NoRoomMeansNoStore) {
    for (int size : {0, -1, -1000, INT_MIN}) {
        char guard[4] = {'#', '#', '#', '#'};
        EXPECT_EQ(cmdline_value_at(address_of("console=ttyS0"), "console", guard, size), 5);
        // guard has no terminator, so its length is given explicitly.
        EXPECT_EQ(std::string(guard, 4), "####") << size;
    }
    // A heap buffer of exactly the given size: the sanitizer tree catches any
    // store past it.
    for (int size = 1; size <= 8; ++size) {
        auto buffer = std::make_unique<char[]>(size);
        EXPECT_EQ(cmdline_value_at(address_of("x=0123456789 x=ab"), "x", buffer.get(), size), 2);
        // One byte goes to the NUL: size 1 gives "", size 2 gives "a", and from size 3 on the
        // whole "ab" fits.
        EXPECT_EQ(std::string(buffer.get()), std::string("ab").substr(0, size - 1));
    }
}

// Unlike a name that is not found, which empties the buffer, a zero address leaves it untouched.
TEST(CommandLineValue, AddressZeroLeavesTheBufferAlone) {
    char buffer[8] = "keep";
    EXPECT_EQ(cmdline_value_at(0, "console", buffer, sizeof buffer), -1);
    EXPECT_STREQ(buffer, "keep");
}

TEST(CommandLineFlag, Lookups) {
    struct Case {
        const char* line;
        const char* name;
        // Offset of the word plus one, so that a match at the very start differs from 0, which
        // means not found.
        int position;
    };
    const Case cases[] = {
        {"no5lvl", "no5lvl", 1},
        {"a no5lvl", "no5lvl", 3},
        {"no5 no5lvl", "no5lvl", 5},
        {"no5lvl=1", "no5lvl", 0},
        {"no5lvlx no5lvl", "no5lvl", 9},
        {"xno5lvl", "no5lvl", 0},
        {"ro quiet", "quiet", 4},
        {"quietly", "quiet", 0},
        {"quiet quiet", "quiet", 1},
        {"  \tquiet\n", "quiet", 4},
        {"mem_encrypt=off mem_encrypt=on", "mem_encrypt=on", 17},
        {"mem_encrypt=on", "mem_encrypt=off", 0},
        {"", "quiet", 0},
        {"   ", "quiet", 0},
        {"quiet", "", 0},
        {"a\"quiet\"", "quiet", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cmdline_flag_at(address_of(c.line), c.name), c.position) << "'" << c.line << "' " << c.name;
        // The reference is held to the same table, because the random test relies on it.
        EXPECT_EQ(reference_flag(c.line, c.name), c.position) << "reference: '" << c.line << "'";
    }
    EXPECT_EQ(cmdline_flag_at(0, "quiet"), -1);
}

// A command line longer than the window: the scan ends at the window even
// without a NUL, and a word cut there counts as a value but not as a flag.
TEST(CommandLineWindow, ScanStopsAtTheWindowEnd) {
    constexpr size_t window = 0x10000;
    // Leaves room for the rounding, the offset of 5, a full window and the text placed behind it.
    auto storage = std::make_unique<char[]>(2 * window + 64);
    const uintptr_t aligned = (reinterpret_cast<uintptr_t>(storage.get()) + 15) & ~uintptr_t{15};
    // The window end is counted from the address rounded down to 16, so starting 5 bytes in
    // shortens the scan to 65531 bytes.
    char* line = reinterpret_cast<char*>(aligned) + 5;  // window ends 0x10000 - 5 bytes on
    const size_t readable = window - 5;

    // "console=xxx...x" filling the window; behind it " console=late quiet".
    std::memset(line, 'x', readable);
    std::memcpy(line, "console=", 8);
    // A scan that ran on would find "late" as the last console value and "quiet" as a flag.
    std::strcpy(line + readable, " console=late quiet");
    std::string buffer(16, '#');
    EXPECT_EQ(cmdline_value_at(address_of(line), "console", buffer.data(), 16), static_cast<int>(readable - 8));
    EXPECT_EQ(buffer.c_str(), std::string(15, 'x'));
    EXPECT_EQ(cmdline_flag_at(address_of(line), "quiet"), 0);
    EXPECT_EQ(*reference_value(line, "console"), std::string(readable - 8, 'x'));

    // Blanks, then "quiet" as the last bytes of the window: a cut word.
    std::memset(line, ' ', readable);
    std::memcpy(line + readable - 5, "quiet", 5);
    // Puts a NUL right behind the window. Reading it would make "quiet" look properly ended, so
    // the flag must come out as 0 without it.
    std::strcpy(line + readable, "\0");
    EXPECT_EQ(cmdline_flag_at(address_of(line), "quiet"), 0);
    EXPECT_EQ(reference_flag(line, "quiet"), 0);
    // Moves the word one byte forward in the line so that a blank ends it inside the window. It
    // now starts at offset 65525, which gives position 65526.
    line[readable - 1] = ' ';
    std::memcpy(line + readable - 6, "quiet", 5);
    EXPECT_EQ(cmdline_flag_at(address_of(line), "quiet"), static_cast<int>(readable - 6 + 1));
}

TEST(CommandLineRecord, LookupsReadTheRecordInUse) {
    boot_record record{};
    static const char line[] = "quiet earlyprintk=vga";
    const u64 address = reinterpret_cast<uintptr_t>(line);
    // The record holds the address as two 32-bit halves, which cmdline_address must join again.
    record.header.cmdline_low = static_cast<u32>(address);
    record.cmdline_high = static_cast<u32>(address >> 32);

    boot_record_ptr = 0;
    EXPECT_EQ(cmdline_address(), 0u);
    EXPECT_EQ(cmdline_has_flag("quiet"), -1);

    boot_record_ptr = reinterpret_cast<uintptr_t>(&record);
    EXPECT_EQ(cmdline_address(), address);
    EXPECT_EQ(cmdline_has_flag("quiet"), 1);
    char value[8];
    EXPECT_EQ(cmdline_get_value("earlyprintk", value, sizeof value), 3);
    EXPECT_STREQ(value, "vga");

    // A record is in use here but its line address is zero, which must give the same -1 as having
    // no record.
    record.header.cmdline_low = 0;
    record.cmdline_high = 0;
    EXPECT_EQ(cmdline_has_flag("quiet"), -1);
    EXPECT_EQ(cmdline_get_value("earlyprintk", value, sizeof value), -1);
    // record is local to this test, so the global must not keep pointing at it.
    boot_record_ptr = 0;
}

// Random lines over a small alphabet (so names recur, cut and repeat)
// against the reference.
TEST(CommandLineReference, RandomLinesAgree) {
    // The fixed seed repeats the same lines on every run, so a failure can be reproduced.
    std::mt19937_64 rng(7);
    const char* alphabet = "ab=  \t\n\"x";
    const char* names[] = {"a", "ab", "a=b", "b", ""};
    for (int i = 0; i < 30000; ++i) {
        std::string line(rng() % 24, ' ');
        for (char& c : line)
            c = alphabet[rng() % std::strlen(alphabet)];
        const std::string name = names[rng() % 5];
        // Sizes run from 0 to 5, so at least three of the eight '#' bytes must survive each
        // lookup.
        const int size = static_cast<int>(rng() % 6);

        std::string buffer(8, '#');
        const int length = cmdline_value_at(address_of(line.c_str()), name.c_str(), buffer.data(), size);
        const auto expected = reference_value(line.c_str(), name);
        if (!expected) {
            ASSERT_EQ(length, -1) << "'" << line << "' " << name;
            if (size > 0) {
                // A failed lookup still stores an empty string when there is room for one.
                ASSERT_EQ(buffer[0], '\0');
            }
        } else {
            ASSERT_EQ(length, static_cast<int>(expected->size())) << "'" << line << "' " << name;
            if (size > 0) {
                ASSERT_EQ(std::string(buffer.c_str()), expected->substr(0, size - 1));
            }
        }
        // Nothing is stored beyond the given size.
        ASSERT_EQ(buffer.substr(size), std::string(8 - size, '#'));

        ASSERT_EQ(cmdline_flag_at(address_of(line.c_str()), name.c_str()), reference_flag(line.c_str(), name))
            << "'" << line << "' " << name;
    }
}

}  // namespace
