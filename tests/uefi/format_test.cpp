// The bounded formatter: the C library's snprintf is the oracle for every
// directive both understand; the stub's own rules (pointer width, "0x0",
// UTF-16 strings, whole UTF-8 sequences at the bound, the stop at unknown
// conversions) are checked against their stated results, and UTF-16
// conversion against iconv.
#include <gtest/gtest.h>
#include <iconv.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "boot/uefi/format.h"

namespace {

// Builds the result from the returned length rather than up to the first zero, so a zero byte
// written by %c stays visible. The length counts the whole output, even what was not stored, hence
// the check that it stayed below the buffer size.
std::string format(const char* fmt, ...)
{
    char buffer[512];
    va_list args;
    va_start(args, fmt);
    int length = format_bounded(buffer, sizeof(buffer), fmt, args);
    va_end(args);
    EXPECT_LT(length, int(sizeof(buffer)));
    return std::string(buffer, size_t(length));
}

// Appends the terminator that %ls stops at, so callers list only the text units.
std::vector<u16> wide(std::initializer_list<u16> units)
{
    std::vector<u16> v(units);
    v.push_back(0);
    return v;
}

// Takes integers so that bytes above 0x7f and embedded zeros can be listed directly; a string
// literal converted to std::string would end at the first zero.
std::string bytes(std::initializer_list<int> values)
{
    std::string s;
    for (int v : values) s.push_back(char(v));
    return s;
}

TEST(FormatBounded, DirectivesGiveTheirStatedResults)
{
    struct Case {
        std::string got;
        std::string expected;
    };
    // Some rows need a second look. In "a%-%b" the flag makes the second % an unknown conversion,
    // which stops the output. %hd keeps the low 16 bits of 0x18000, 0x8000, and reads them as
    // -32768. A negative * width means left alignment, and a negative * precision counts as none.
    // In "%08.3d" the precision switches zero padding off, giving five spaces and 007. A null
    // string prints "(null)" whole or, if the precision is below six, not at all.
    const Case cases[] = {
        {format("%%"), "%"},
        {format("ab%"), "ab"},
        {format("a%-%b"), "a"},
        {format("%5d", -42), "  -42"},
        {format("%05d", -42), "-0042"},
        {format("%-5d|", 42), "42   |"},
        {format("%+d", 0), "+0"},
        {format("% d", 7), " 7"},
        {format("%.0u", 0u), ""},
        {format("%u", 0u), "0"},
        {format("%.3x", 10u), "00a"},
        {format("%#x", 0u), "0x0"},
        {format("%#x", 255u), "0xff"},
        {format("%#X", 255u), "0XFF"},
        {format("%#o", 8u), "010"},
        {format("%#o", 0u), "0"},
        {format("%#.0x", 0u), ""},
        {format("%p", reinterpret_cast<void*>(0x1000)), "0000000000001000"},
        {format("%#p", reinterpret_cast<void*>(0x1000)), "0x0000000000001000"},
        {format("%hhu", 0x1ff), "255"},
        {format("%hd", 0x18000), "-32768"},
        {format("%llu", ~0ull), "18446744073709551615"},
        {format("%lld", LLONG_MIN), "-9223372036854775808"},
        {format("%s", static_cast<const char*>(nullptr)), "(null)"},
        {format("%.3s", static_cast<const char*>(nullptr)), ""},
        {format("%.6s", static_cast<const char*>(nullptr)), "(null)"},
        {format("%.2s", "abc"), "ab"},
        {format("ab%ycd"), "ab"},
        {format("%hlx", 1), ""},  // "hl" is no modifier: 'l' is the conversion
        {format("%*d|%-*d|", -4, 1, 3, 2), "1   |2  |"},
        {format("%.*d", -1, 5), "5"},
        {format("%08.3d", 7), "     007"},
        {format("%c%c", 'a', 0), bytes({'a', 0})},
        {format("%3c|%-3c|", 'x', 'y'), "  x|y  |"},
        {format("%#d %#u", 5, 6u), "5 6"},
        {format("%+u % x", 3u, 4u), "3 4"},
        {format("%lx %lX", 0xdeadbeefcafeull, 0xabcull), "deadbeefcafe ABC"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.got, c.expected);
    }
}

TEST(FormatBounded, UnknownConversionEndsFormattingAndCountsOnlyWhatCameBefore)
{
    char buffer[16];
    EXPECT_EQ(format_into(buffer, sizeof(buffer), "ab%ycd"), 2);
    EXPECT_STREQ(buffer, "ab");
    // A lone % at the end also stops the output and is not counted.
    EXPECT_EQ(format_into(buffer, sizeof(buffer), "xy%"), 2);
    // z is not a length modifier here, so it is taken as an unknown conversion. The width before
    // it produces no padding either, and the count stays 0.
    EXPECT_EQ(format_into(buffer, sizeof(buffer), "%5zu", size_t(3)), 0);
}

TEST(FormatBounded, StoresWithinTheBoundAndCountsTheWholeOutput)
{
    char buffer[8];
    std::memset(buffer, 'Z', sizeof(buffer));
    EXPECT_EQ(format_into(buffer, 4, "abcdef"), 6);
    // A size of 4 leaves room for three characters and the terminator. The fifth byte still holds
    // the fill, so nothing was stored past the bound.
    EXPECT_EQ(std::string(buffer, 5), bytes({'a', 'b', 'c', 0, 'Z'}));

    std::memset(buffer, 'Z', sizeof(buffer));
    // With size 0 not even the terminator may be stored, but the count is still that of the whole
    // output.
    EXPECT_EQ(format_into(buffer, 0, "abcdef"), 6);
    EXPECT_EQ(buffer[0], 'Z');

    // With size 1 the only byte goes to the terminator.
    EXPECT_EQ(format_into(buffer, 1, "abc"), 3);
    EXPECT_EQ(buffer[0], 0);
}

// The C library's snprintf over random directives that both formatters
// define the same way: every flag, width, precision and length modifier
// of d, i, u, o, x, X, c and s, at every buffer size.
TEST(FormatBounded, AgreesWithSnprintfOnRandomDirectives)
{
    // The fixed seed makes a failing round repeat on the next run.
    std::mt19937_64 random(1234);
    const char conversions[] = "diuoxXcs";
    const char* lengths[] = {"", "h", "hh", "l", "ll"};
    const char* strings[] = {"", "a", "hello", "0123456789abcdef", "mixed Case text"};
    for (int round = 0; round < 20000; ++round) {
        char conversion = conversions[random() % 8];
        std::string fmt = "<%";
        const char flags[] = "-0+ #";
        for (int f = 0; f < 5; ++f) {
            if (random() % 3 == 0) fmt += flags[f];
        }
        // A width drawn as 0 reads as another 0 flag, which both formatters must also accept after
        // the other flags.
        if (random() % 2) fmt += std::to_string(random() % 25);
        if (random() % 2) {
            fmt += ".";
            // One time in four the point stands without digits, which means a precision of zero.
            if (random() % 4) fmt += std::to_string(random() % 25);
        }
        // c and s get no length modifier: with l they take UTF-16 in the stub but wchar_t in the C
        // library, so the two could not be compared.
        bool is_integer = conversion != 'c' && conversion != 's';
        const char* length = is_integer ? lengths[random() % 5] : "";
        fmt += length;
        fmt += conversion;
        fmt += ">";

        char ours[128];
        char theirs[128];
        u64 value = random();
        // Uniform 64-bit values are almost never small or zero, so single bytes and zero are drawn
        // on purpose. Zero matters because with precision 0 it prints no digits.
        switch (random() % 4) {
        case 0: value &= 0xff; break;
        case 1: value = 0; break;
        case 2: value = ~value; break;
        default: break;
        }
        bool hash = fmt.find('#') != std::string::npos;
        // "%#x" of 0: the stub writes "0x0", where C writes "0".
        if (hash && (conversion == 'x' || conversion == 'X')) value |= 1;
        // The longest output has 28 characters: 24 digits, "0x" and the two brackets. Sizes from 0
        // to 63 therefore give both cut and complete results.
        size_t size = random() % 64;
        int a = 0;
        int b = 0;
        const std::string& f = fmt;
        if (conversion == 's') {
            const char* text = strings[random() % 5];
            a = format_into(ours, size, f.c_str(), text);
            b = std::snprintf(theirs, size, f.c_str(), text);
        } else if (conversion == 'c') {
            // Setting bit 5 keeps the character within 0x20 to 0x7f, so it is never zero.
            a = format_into(ours, size, f.c_str(), int(value & 0x7f) | 0x20);
            b = std::snprintf(theirs, size, f.c_str(), int(value & 0x7f) | 0x20);
        } else if (length[0] == 'l') {
            a = format_into(ours, size, f.c_str(), (unsigned long long)value);
            b = std::snprintf(theirs, size, f.c_str(), (unsigned long long)value);
        } else {
            // h and hh arguments arrive as a full int after promotion, so cutting them to 16 or 8
            // bits is left to each formatter.
            a = format_into(ours, size, f.c_str(), unsigned(value));
            b = std::snprintf(theirs, size, f.c_str(), unsigned(value));
        }
        ASSERT_EQ(a, b) << fmt << " value " << value;
        if (size != 0) {
            // Compares the stored text with its terminator, or the first size bytes when the
            // output was cut. The bytes after that were never initialised and may differ.
            ASSERT_EQ(std::string(ours, std::min<size_t>(size, size_t(a) + 1)),
                      std::string(theirs, std::min<size_t>(size, size_t(b) + 1)))
                << fmt << " value " << value << " size " << size;
        }
    }
}

TEST(FormatBounded, DecimalDigitsWithoutDivisionMatchSnprintfAtEveryMagnitude)
{
    // The values sit on both sides of the places where the digit count or the binary width
    // changes: powers of ten at four-digit steps such as 9999 and 10000, and the edges at 16, 32
    // and 48 bits.
    std::vector<u64> values = {0, 1, 9, 10, 9999, 10000, 65535, 65536, 99999999, 100000000, 0xffffffffull,
                               0x100000000ull, 999999999999ull, 0xffffffffffffull, 0x1000000000000ull,
                               9999999999999999999ull, 10000000000000000000ull, ~0ull};
    std::mt19937_64 random(99);
    for (int i = 0; i < 20000; ++i) {
        // The random shift spreads the values over all bit lengths. Without it nearly all would
        // have 19 or 20 digits, and short numbers would hardly be tested.
        values.push_back(random() >> (random() % 64));
    }
    for (u64 v : values) {
        char expected[32];
        std::snprintf(expected, sizeof(expected), "%llu", (unsigned long long)v);
        ASSERT_EQ(format("%llu", (unsigned long long)v), expected);
    }
}

TEST(FormatBounded, FourDigitHelpersAreExactOverTheirRanges)
{
    char scratch[8] = {};
    for (u32 v = 0; v < 10000; ++v) {
        // The helper gets the end of its field and writes backwards: given scratch + 4, the digits
        // land in scratch[0] to scratch[3], with leading zeros.
        emit_four_digits(scratch + 4, v);
        char expected[8];
        std::snprintf(expected, sizeof(expected), "%04u", v);
        ASSERT_EQ(std::string(scratch, 4), expected);
    }
    // The largest group the decimal conversion forms, and values around
    // multiples of 10000 up to it.
    for (u32 v : {0u, 9999u, 10000u, 123456789u, 884001615u, 1125520955u}) {
        // Stepping up by 0 to 2 crosses a multiple of 10000 from below: 9999 gives quotient 0 and
        // digits 9999, while 10000 gives quotient 1 and digits 0000.
        for (u32 d = 0; d < 3; ++d) {
            u32 x = v + d;
            // The return value is what is left to convert, so calls can be chained: 884001615
            // stores 1615 and returns 88400.
            EXPECT_EQ(emit_low_four_digits(scratch + 4, x), x / 10000);
            char expected[8];
            std::snprintf(expected, sizeof(expected), "%04u", x % 10000);
            EXPECT_EQ(std::string(scratch, 4), expected);
        }
    }
}

// A precision on %ls counts UTF-8 bytes, not UTF-16 units, and a character that does not fit whole
// is left out. An unpaired surrogate becomes U+FFFD, the bytes ef bf bd. The pair d83d de00 is
// 0x10000 + (0x3d << 10) + 0x200 = U+1F600, which takes four bytes.
TEST(FormatBounded, Utf16StringsBecomeUtf8WithinTheirByteBudget)
{
    auto e_acute = wide({0x00e9});
    auto lone_high = wide({0xd800});
    auto pair = wide({0xd83d, 0xde00});
    auto lone_low = wide({0x61, 0xdc00, 0x62});
    auto high_then_letter = wide({0xd800, 0x41});
    struct Case {
        std::string got;
        std::string expected;
    };
    // Widths count bytes as well: the two-byte character under %4ls gets two spaces. A zero given
    // to %lc writes nothing, whereas %c stores a zero byte.
    const Case cases[] = {
        {format("%ls", e_acute.data()), bytes({0xc3, 0xa9})},
        {format("%.1ls", e_acute.data()), ""},
        {format("%.2ls", e_acute.data()), bytes({0xc3, 0xa9})},
        {format("%ls", lone_high.data()), bytes({0xef, 0xbf, 0xbd})},
        {format("%ls", pair.data()), bytes({0xf0, 0x9f, 0x98, 0x80})},
        {format("%.3ls", pair.data()), ""},
        {format("%ls", lone_low.data()), bytes({'a', 0xef, 0xbf, 0xbd, 'b'})},
        {format("%ls", high_then_letter.data()), bytes({0xef, 0xbf, 0xbd, 'A'})},
        // A high surrogate needs 4 bytes of budget even when unpaired.
        {format("%.3ls", high_then_letter.data()), ""},
        {format("%lc", 0xe9), bytes({0xc3, 0xa9})},
        {format("%lc", 0xd800), bytes({0xef, 0xbf, 0xbd})},
        {format("<%lc>", 0), "<>"},
        {format("%4ls|%-4ls|", e_acute.data(), e_acute.data()), bytes({' ', ' ', 0xc3, 0xa9, '|', 0xc3, 0xa9, ' ', ' ', '|'})},
        {format("%ls", static_cast<const u16*>(nullptr)), "(null)"},
        {format("%.2ls", static_cast<const u16*>(nullptr)), ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.got, c.expected);
    }
}

TEST(FormatBounded, ConvertedCharactersAreNeverCutAtTheBound)
{
    auto a_e = wide({'a', 0x00e9});
    char buffer[8];
    std::memset(buffer, 'Z', sizeof(buffer));
    EXPECT_EQ(format_into(buffer, 3, "%ls", a_e.data()), 3);
    // Size 3 leaves two bytes for text. After 'a' the two-byte character no longer fits, so it is
    // dropped whole and the spare byte is zeroed, while the count of 3 still includes it.
    EXPECT_EQ(std::string(buffer, 3), bytes({'a', 0, 0}));

    // Whatever the size, the stored text is a prefix made of whole
    // characters.
    auto pair = wide({'x', 0xd83d, 0xde00, 'y'});
    const std::string whole = format("%ls", pair.data());
    // The text is 1 + 4 + 1 = 6 bytes long, so the loop ends at size 7, the first that holds it
    // with the terminator. Sizes 2 to 5 have room for no more than the "x".
    for (u64 size = 1; size <= whole.size() + 1; ++size) {
        std::memset(buffer, 'Z', sizeof(buffer));
        EXPECT_EQ(format_into(buffer, size, "%ls", pair.data()), int(whole.size()));
        // Reading up to the first zero relies on the terminator being stored at every size from 1
        // on.
        std::string stored(buffer);
        EXPECT_TRUE(stored == "" || stored == "x" || stored == "x\xf0\x9f\x98\x80" || stored == whole) << size;
        EXPECT_EQ(whole.compare(0, stored.size(), stored), 0);
    }
}

// The reference conversion. The input must end with a zero unit, which is left out of the byte
// count, and must be well formed, since iconv reports an error for a lone surrogate. Naming the
// byte order keeps iconv from looking for a byte order mark.
std::string iconv_utf8(const std::vector<u16>& units)
{
    iconv_t cd = iconv_open("UTF-8", "UTF-16LE");
    EXPECT_NE(cd, iconv_t(-1));
    std::string in(reinterpret_cast<const char*>(units.data()), (units.size() - 1) * 2);
    // A two-byte unit becomes at most three bytes of UTF-8, so this always suffices; the extra 4
    // keeps the buffer from being empty for empty input.
    std::string out(in.size() * 3 + 4, '\0');
    char* ip = in.data();
    size_t il = in.size();
    char* op = out.data();
    size_t ol = out.size();
    EXPECT_NE(iconv(cd, &ip, &il, &op, &ol), size_t(-1));
    iconv_close(cd);
    // iconv counts ol down by what it wrote, so the difference is the length of the result.
    out.resize(out.size() - ol);
    return out;
}

// iconv converts well-formed UTF-16; the formatter must give the same
// bytes, and under any budget a prefix of them made of whole characters.
TEST(FormatBounded, Utf16AgreesWithIconvAndCutsOnlyBetweenCharacters)
{
    std::mt19937 random(7);
    for (int round = 0; round < 3000; ++round) {
        std::vector<u16> units;
        int n = int(random() % 12);
        for (int i = 0; i < n; ++i) {
            // The four cases give characters of one, two, three and four UTF-8 bytes. The third
            // starts at 0xe000, above the surrogates, and surrogates come only as a high and low
            // pair, so the text stays well formed. No unit is zero, which would end the string
            // early.
            switch (random() % 4) {
            case 0: units.push_back(u16(0x20 + random() % 0x5f)); break;
            case 1: units.push_back(u16(0x80 + random() % 0x780)); break;
            case 2: units.push_back(u16(0xe000 + random() % 0x1fff)); break;
            default:
                units.push_back(u16(0xd800 + random() % 0x400));
                units.push_back(u16(0xdc00 + random() % 0x400));
                break;
            }
        }
        units.push_back(0);
        const std::string expected = iconv_utf8(units);
        ASSERT_EQ(format("%ls", units.data()), expected);
        // Ranges from 0 to one more than the full length, so empty, cut and complete results all
        // occur.
        int budget = int(random() % (expected.size() + 2));
        std::string cut = format("%.*ls", budget, units.data());
        ASSERT_LE(cut.size(), size_t(budget));
        ASSERT_EQ(expected.compare(0, cut.size(), cut), 0);
        // Only a cut between characters: the next byte is not a
        // continuation byte.
        if (cut.size() < expected.size()) {
            ASSERT_NE(u8(expected[cut.size()]) & 0xc0, 0x80);
        }
    }
}

}  // namespace
