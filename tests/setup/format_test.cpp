// The setup's formatter against the host's snprintf where the two formats
// agree, and against tables where the setup's rules differ from C's.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "boot/setup/format.h"

namespace {

constexpr char GUARD = '\x5a';

// Formats into exactly `size` bytes followed by guard bytes and checks that
// nothing past the buffer changed.
template <class... Args>
std::string bounded(size_t size, int* length, const char* format, Args... args) {
    std::vector<char> room(size + 16, GUARD);
    *length = setup_sprintf(room.data(), size, format, args...);
    for (size_t i = size; i < room.size(); ++i)
        EXPECT_EQ(room[i], GUARD) << "byte " << i << " past a buffer of " << size << " for \"" << format << "\"";
    return size == 0 ? std::string() : std::string(room.data());
}

template <class... Args>
std::string formatted(const char* format, Args... args) {
    int length = 0;
    std::string s = bounded(256, &length, format, args...);
    EXPECT_EQ(size_t(length), s.size());
    return s;
}

// One format with one argument, checked at every buffer size from 0 to one
// past its length against snprintf.
template <class Arg>
void expect_like_snprintf(const std::string& format, Arg arg) {
    char expected[512];
    const int full = std::snprintf(expected, sizeof(expected), format.c_str(), arg);
    ASSERT_GE(full, 0);
    for (size_t size = 0; size <= size_t(full) + 1; ++size) {
        int length = 0;
        const std::string got = bounded(size, &length, format.c_str(), arg);
        ASSERT_EQ(length, full) << format;
        ASSERT_EQ(got, std::string(expected, size == 0 ? 0 : std::min(size - 1, size_t(full)))) << format << " size " << size;
    }
}

TEST(SetupFormat, MenuAndMessageFormats) {
    struct Case {
        std::string got;
        const char* expected;
    };
    const Case cases[] = {
        {formatted("%c %03X %4dx%-7s %-6s", '0', 0x302, 80, "25", "VGA"), "0 302   80x25      VGA   "},
        {formatted("i%d86", 6), "i686"},
        {formatted("%d:%d ", 1, 29), "1:29 "},
        {formatted("Undefined video mode number: %x\n", 0xfffd), "Undefined video mode number: fffd\n"},
        {formatted("%s ", "sse2"), "sse2 "},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.got, c.expected);
}

// Where the setup's rules are its own: 32-bit lengths, pointers, '#' and
// zero values, zero padding with a precision, unknown conversions.
TEST(SetupFormat, RulesOfItsOwn) {
    struct Case {
        std::string got;
        const char* expected;
    };
    const Case cases[] = {
        {formatted("%#x", 0), "0x0"},
        {formatted("%#X", 0x2a), "0X2A"},
        {formatted("%#o", 0), "00"},
        {formatted("%#o", 8), "010"},
        {formatted("%#.4o", 8), "00010"},
        {formatted("%.0d", 0), "0"},
        {formatted("%.0x", 0), "0"},
        {formatted("%05.2d", 7), "00007"},
        {formatted("%-05d|", 7), "7    |"},
        {formatted("%p", reinterpret_cast<void*>(0x1234)), "00001234"},
        {formatted("%10p", reinterpret_cast<void*>(0xbeef)), "      BEEF"},
        {formatted("%-p|", reinterpret_cast<void*>(0x12)), "12      |"},
        {formatted("%lx", 0xdeadbeefu), "deadbeef"},
        {formatted("%ld", -5), "-5"},
        {formatted("%Lu", 7u), "7"},
        {formatted("%hd", 0x18000), "-32768"},
        {formatted("%hu", 0x18000), "32768"},
        {formatted("%hx", 0x12345), "2345"},
        {formatted("%k"), "%k"},
        {formatted("%5k"), "%k"},
        {formatted("100%"), "100%"},
        {formatted("%-5"), "%"},
        {formatted("%%d"), "%d"},
        {formatted("%s", static_cast<const char*>(nullptr)), "(null)"},
        {formatted("%*d|", -4, 7), "7   |"},
        {formatted("%.*d", -3, 42), "42"},
        {formatted("%.*s", 2, "abcdef"), "ab"},
        {formatted("%.s|", "abc"), "|"},
        {formatted("%03c|", 'x'), "  x|"},
        {formatted("%+u", 5u), "5"},
        {formatted("% x", 5u), "5"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.got, c.expected);
}

TEST(SetupFormat, CountConversionStoresCharactersSoFar) {
    int at_n = -1;
    char out[8];
    // The count is that of the whole output, also past the end of a short
    // buffer.
    EXPECT_EQ(setup_sprintf(out, sizeof(out), "abcdefghij%nk", &at_n), 11);
    EXPECT_EQ(at_n, 10);
    EXPECT_STREQ(out, "abcdefg");
}

TEST(SetupFormat, AgreesWithSnprintfOnCommonConversions) {
    std::mt19937 random(1234);
    const char conversions[] = "diuxXcs";
    const int values[] = {0, 1, -1, 7, 42, -42, 0x302, 65535, -32768, INT_MAX, INT_MIN, 123456789};
    const char* strings[] = {"", "a", "VGA", "CGA/MDA/HGC", "a longer string than most widths"};

    for (int n = 0; n < 4000; ++n) {
        const char conversion = conversions[random() % (sizeof(conversions) - 1)];
        std::string format = "<%";
        const bool text = conversion == 'c' || conversion == 's';
        for (const char flag : std::string("-+ #0")) {
            if (random() % 3 != 0)
                continue;
            // C leaves these to the implementation or ignores them for the
            // text conversions; the setup's own rules are tested above.
            if (text && (flag == '0' || flag == '#'))
                continue;
            format.push_back(flag);
        }
        const bool zero_pad = format.find('0') != std::string::npos;
        if (random() % 2)
            format += std::to_string(random() % 24);
        const bool half = !text && random() % 4 == 0;
        int value = values[random() % std::size(values)];
        if (half && (conversion == 'd' || conversion == 'i'))
            value = short(value);
        else if (half)
            value = u16(value);
        // C drops zero padding when a precision is given and prints nothing
        // for a zero value of precision 0; '#' on zero differs too.
        const bool special = format.find('#') != std::string::npos;
        if (random() % 3 == 0 && !(zero_pad && !text) && !(value == 0 && !text)) {
            format += ".";
            format += std::to_string(random() % 14);
        }
        if (special && (value == 0 || conversion == 'o'))
            continue;
        if (half)
            format.push_back('h');
        format.push_back(conversion);
        format += ">";

        if (conversion == 's')
            expect_like_snprintf(format, strings[random() % std::size(strings)]);
        else if (conversion == 'c')
            expect_like_snprintf(format, int("aZ0~ "[random() % 5]));
        else
            expect_like_snprintf(format, value);
        if (HasFatalFailure())
            return;
    }
}

TEST(SetupFormat, HugeWidthsAreCountedAndCutAtTheBuffer) {
    int length = 0;
    const std::string huge = "%*d|%*s";
    const std::string s = bounded(10, &length, huge.c_str(), INT_MAX, 1, 5, "x");
    EXPECT_EQ(s, std::string(9, ' '));
    // Held at INT_MAX rather than wrapping.
    EXPECT_EQ(length, INT_MAX);
    const std::string wide = "%2147483647999d";  // held, not wrapped, while read
    const std::string t = bounded(6, &length, wide.c_str(), 3);
    EXPECT_EQ(t, std::string(5, ' '));
    EXPECT_EQ(length, INT_MAX);
}

TEST(SetupFormat, ZeroSizeWritesNothing) {
    char untouched = GUARD;
    EXPECT_EQ(setup_sprintf(&untouched, 0, "%s", "abc"), 3);
    EXPECT_EQ(untouched, GUARD);
}

}  // namespace
