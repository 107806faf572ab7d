// Memory, string and number routines against the host C library.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "boot/core/string.h"
#include "tests/runtime/recording_ports.h"

using namespace runtime_test;

namespace {

// Compared against the complete serial output of one copy, so the warning must appear exactly once
// and with nothing around it.
const std::string overlap_warning = "\r\n\r\nAvoiding potentially unsafe overlapping memcpy()!\r\n\r\n";

// Reduces a comparison result to -1, 0 or 1, because the C library promises just the sign: -5
// gives 0 - 1 = -1.
int sign(int v) { return (v > 0) - (v < 0); }

// Advances the caller's generator by one draw per byte. The tests seed their generators with
// constants, so a failing case comes back on the next run.
std::vector<u8> random_bytes(std::mt19937_64& rng, size_t n) {
    std::vector<u8> v(n);
    for (auto& b : v)
        b = static_cast<u8>(rng());
    return v;
}

TEST(MemoryRoutines, MoveAndCopyMatchMemmoveForEveryOverlap) {
    std::mt19937_64 rng(1);
    for (int i = 0; i < 20000; ++i) {
        const size_t size = 160;
        auto ours = random_bytes(rng, size);
        auto expected = ours;
        const size_t count = rng() % 70;
        // The offsets stay in 0..size - count, so both ranges end inside the buffer: with count 69
        // the largest offset is 91, and 91 + 69 = 160.
        const size_t src = rng() % (size - count + 1);
        const size_t dest = rng() % (size - count + 1);
        const bool use_memcpy = rng() & 1;

        // Built anew for each copy, so a warning from an earlier round can't be mistaken for one
        // from this round.
        console_bench bench;
        bench.serial_on();
        // memmove gives the expected bytes for our memcpy too, since std::memcpy is undefined on
        // overlapping ranges.
        std::memmove(expected.data() + dest, expected.data() + src, count);
        void* result = use_memcpy ? boot::memcpy(ours.data() + dest, ours.data() + src, count)
                                  : boot::memmove(ours.data() + dest, ours.data() + src, count);
        ASSERT_EQ(result, ours.data() + dest);
        // Comparing the whole buffers also catches bytes changed outside the destination range.
        ASSERT_EQ(ours, expected) << "count " << count << " src " << src << " dest " << dest;

        // Only memcpy warns, and only when the destination starts inside the source.
        const bool needs_backwards = src < dest && dest - src < count;
        // With src 10 and count 8, dest 15 must warn because 5 < 8, while dest 18 merely touches
        // the end of the source and must stay silent.
        ASSERT_EQ(bench.ports.sent_to(COM1), use_memcpy && needs_backwards ? overlap_warning : "");
    }
}

TEST(MemoryRoutines, CopiesAtEveryAlignmentAndLength) {
    std::mt19937_64 rng(2);
    for (size_t from = 0; from < 16; ++from)
        for (size_t to = 0; to < 16; ++to)
            for (size_t count = 0; count < 40; ++count) {
                auto src = random_bytes(rng, 64);
                // Both buffers start with the same filler, so a stray write before or after the
                // copied range shows up in the comparison. The furthest range ends at 15 + 39 =
                // 54, inside the 64 bytes.
                std::vector<u8> dest(64, 0xcc), expected(64, 0xcc);
                std::memcpy(expected.data() + to, src.data() + from, count);
                boot::memcpy(dest.data() + to, src.data() + from, count);
                ASSERT_EQ(dest, expected);
            }
}

TEST(MemoryRoutines, SetFillsExactlyTheCount) {
    std::vector<u8> buf(64, 0x11);
    EXPECT_EQ(boot::memset(buf.data() + 3, 0x1ff, 10), buf.data() + 3);  // only the low byte counts
    // Bytes 3 to 12 change; bytes 2 and 13 are the neighbours that reveal a fill starting early or
    // running long.
    for (size_t i = 0; i < buf.size(); ++i)
        EXPECT_EQ(buf[i], i >= 3 && i < 13 ? 0xff : 0x11) << i;
    // A zero count must leave even the first byte alone.
    boot::memset(buf.data(), 0, 0);
    EXPECT_EQ(buf[0], 0x11);
}

TEST(MemoryRoutines, BytesDifferAndBcmpAreZeroOrOne) {
    std::mt19937_64 rng(3);
    for (int i = 0; i < 5000; ++i) {
        auto a = random_bytes(rng, 32);
        auto b = a;
        const size_t count = rng() % 33;
        // The count is tested first because it is the divisor below. The XOR value lies in 1..255
        // and is never zero, so the chosen byte really changes, and it lies within the compared
        // range.
        if (count > 0 && (rng() & 1))
            b[rng() % count] ^= static_cast<u8>(1 + rng() % 255);
        // memcmp's ordering is folded to 1 or 0, as both routines report just whether the ranges
        // differ.
        const int expected = std::memcmp(a.data(), b.data(), count) != 0 ? 1 : 0;
        ASSERT_EQ(bytes_differ(a.data(), b.data(), count), expected);
        ASSERT_EQ(boot::bcmp(a.data(), b.data(), count), expected);
    }
}

// The length is 0 to max_length inclusive. The alphabet must not be empty, because its length is a
// divisor; its terminator is never drawn, so the text holds no embedded NUL.
std::string random_text(std::mt19937_64& rng, size_t max_length, const char* alphabet) {
    std::string s(rng() % (max_length + 1), ' ');
    const size_t n = std::strlen(alphabet);
    for (char& c : s)
        c = alphabet[rng() % n];
    return s;
}

TEST(StringRoutines, CompareLikeTheCLibrary) {
    std::mt19937_64 rng(4);
    // Few letters make long common prefixes; bytes above 0x7f must order as unsigned.
    const char* alphabet = "ab\x80\xff";
    for (int i = 0; i < 20000; ++i) {
        const std::string a = random_text(rng, 8, alphabet);
        // At least a quarter of the pairs are equal, which makes the comparison run through to
        // both terminators.
        const std::string b = (rng() % 4 == 0) ? a : random_text(rng, 8, alphabet);
        // Limits of 0 to 9 cover an empty comparison and one reaching past the longest text of 8.
        const size_t count = rng() % 10;

        const int ours = boot::strcmp(a.c_str(), b.c_str());
        ASSERT_EQ(sign(ours), sign(std::strcmp(a.c_str(), b.c_str()))) << a << " / " << b;
        // The scan can't pass a terminator: if one text ends first the characters differ, and if
        // both end together the second condition stops it.
        size_t k = 0;  // first differing position, or the common end
        while (a.c_str()[k] == b.c_str()[k] && a.c_str()[k] != '\0')
            ++k;
        // Stricter than the C library: the result must be the exact difference of the unsigned
        // bytes. "a" against "\x80" gives 97 - 128 = -31.
        ASSERT_EQ(ours, static_cast<u8>(a.c_str()[k]) - static_cast<u8>(b.c_str()[k]));

        const int limited = boot::strncmp(a.c_str(), b.c_str(), count);
        // Our result isn't passed through sign(), so strncmp must itself return -1, 0 or 1, unlike
        // strcmp above.
        ASSERT_EQ(limited, sign(std::strncmp(a.c_str(), b.c_str(), count)));
    }
}

TEST(StringRoutines, LengthsAndSearchesLikeTheCLibrary) {
    std::mt19937_64 rng(5);
    for (int i = 0; i < 20000; ++i) {
        // The doubled "a" makes runs of that letter common, so a search often meets a partial
        // match and has to restart.
        const std::string hay = random_text(rng, 12, "aab");
        const std::string needle = random_text(rng, 3, "ab");
        const size_t limit = rng() % 15;
        ASSERT_EQ(boot::strlen(hay.c_str()), std::strlen(hay.c_str()));
        ASSERT_EQ(boot::strnlen(hay.c_str(), limit), strnlen(hay.c_str(), limit));
        ASSERT_EQ(boot::strstr(hay.c_str(), needle.c_str()), std::strstr(hay.c_str(), needle.c_str()))
            << hay << " / " << needle;
        // Index 2 picks the NUL, for which strchr must return the terminator's address; 'z' never
        // occurs in the text and must give a null pointer.
        const int c = "ab\0z"[rng() % 4];
        ASSERT_EQ(boot::strchr(hay.c_str(), c), std::strchr(hay.c_str(), c));
    }
}

TEST(StringRoutines, EmptyNeedleYieldsTheHaystack) {
    const char empty[] = "";
    const char text[] = "abc";
    // Pointers are compared, so the haystacks are named arrays; two equal string literals need not
    // share an address.
    EXPECT_EQ(boot::strstr(empty, ""), empty);
    EXPECT_EQ(boot::strstr(text, ""), text);
    EXPECT_EQ(boot::strstr(empty, "a"), nullptr);
    EXPECT_EQ(boot::strstr(text, "abcd"), nullptr);
    EXPECT_EQ(boot::strstr(text, "bc"), text + 1);
}

// consumed is the number of characters the parser passes over, and so the expected distance of its
// end pointer from text.
struct parse_case {
    const char* text;
    unsigned base;
    u64 value;
    size_t consumed;
};

TEST(NumberParsing, UnsignedFollowsItsBaseRules) {
    // "0x" without a hex digit differs by base: base 0 reads the single digit 0 and stops at the
    // x, while base 16 passes over both characters. "08" is octal and stops at the 8. The last row
    // is 2^64 + 1, which wraps to 1.
    const parse_case cases[] = {
        {"0x1f", 0, 31, 4},   {"0x", 0, 0, 1},     {"0xg", 0, 0, 1},      {"08", 0, 0, 1},
        {"017", 0, 15, 3},    {"ff", 10, 0, 0},    {"0X1F", 16, 31, 4},   {"0x", 16, 0, 2},
        {"0xzz", 16, 0, 2},   {"1f", 16, 31, 2},   {"-5", 10, 0, 0},      {" 5", 10, 0, 0},
        {"+5", 10, 0, 0},     {"129", 8, 10, 2},   {"", 0, 0, 0},         {"101012", 2, 21, 5},
        {"z", 36, 0, 0},      {"0x1g", 0, 1, 3},   {"18446744073709551617", 10, 1, 20},
    };
    for (const parse_case& c : cases) {
        char* end = nullptr;
        EXPECT_EQ(parse_unsigned(c.text, &end, c.base), c.value) << c.text << " base " << c.base;
        EXPECT_EQ(end, c.text + c.consumed) << c.text << " base " << c.base;
        // A null end pointer is allowed and must not alter the value.
        EXPECT_EQ(parse_unsigned(c.text, nullptr, c.base), c.value);
    }
}

TEST(NumberParsing, SignedNegatesAfterTheMinus) {
    char* end = nullptr;
    EXPECT_EQ(parse_signed("-0x10", &end, 0), -16);
    EXPECT_STREQ(end, "");
    EXPECT_EQ(parse_signed("42k", &end, 10), 42);
    EXPECT_STREQ(end, "k");
    // Negation is modulo 2^64, so minus (2^64 - 1) comes out as 1.
    EXPECT_EQ(parse_signed("-18446744073709551615", nullptr, 10), 1);
    // One minus is taken; the second is no digit, so the value is 0 and the end pointer stays on
    // it.
    EXPECT_EQ(parse_signed("--1", &end, 10), 0);
    EXPECT_STREQ(end, "-1");
}

// A digit value d of 10 to 15 indexes the lower-case letter directly and the upper-case one at d +
// 6: 10 gives 'a' at 10 or 'A' at 16.
const char* digit_chars = "0123456789abcdefABCDEF";

// Digit strings valid in the base, with the prefixes that base 0 and 16
// understand, against strtoull; lengths run well past 64 bits.
TEST(NumberParsing, AgreesWithStrtoull) {
    std::mt19937_64 rng(6);
    for (int i = 0; i < 50000; ++i) {
        unsigned base = static_cast<unsigned>(rng() % 17);
        // strtoull rejects base 1, so it is replaced.
        if (base == 1)
            base = 10;
        const unsigned digit_base = base == 0 ? 10 : base;
        std::string text;
        if (base == 0 || base == 16) {
            switch (rng() % 3) {
            case 0: text = "0x"; break;
            case 1: text = (base == 0) ? "0" : ""; break;
            default: break;
            }
        }
        // Digits are drawn for the base the prefix selects. An unprefixed base 0 text can still
        // begin with a drawn 0; both parsers must then treat it as octal and stop at an 8 or 9.
        const unsigned effective = text == "0x" ? 16 : (text == "0" ? 8 : digit_base);
        const size_t length = 1 + rng() % 70;
        for (size_t k = 0; k < length; ++k) {
            const unsigned d = static_cast<unsigned>(rng() % effective);
            text.push_back(d < 10 ? static_cast<char>('0' + d) : digit_chars[d + ((rng() & 1) ? 6 : 0)]);
        }
        if (rng() % 4 == 0)
            text.push_back("\nz-+ "[rng() % 5]);

        // strtoull sets errno on failure but doesn't clear it on success, so an old ERANGE would
        // mislead the check below.
        errno = 0;
        char* libc_end = nullptr;
        const unsigned long long libc_value = std::strtoull(text.c_str(), &libc_end, static_cast<int>(base));
        const bool out_of_range = errno == ERANGE;

        char* end = nullptr;
        const u64 value = parse_unsigned(text.c_str(), &end, base);
        ASSERT_EQ(end, libc_end) << text << " base " << base;
        // On overflow strtoull returns its maximum while parse_unsigned wraps, so values are
        // compared just for numbers that fit. The end pointers must agree either way.
        if (!out_of_range) {
            ASSERT_EQ(value, libc_value) << text << " base " << base;
        }

        u64 checked = 0xdeadbeef;
        const int rc = parse_u64_checked(text.c_str(), base, &checked);
        // Overflow is tested before the tail, so a number that is too long and also has a stray
        // character must report overflow.
        if (out_of_range) {
            ASSERT_EQ(rc, PARSE_OVERFLOW) << text << " base " << base;
            ASSERT_EQ(checked, 0xdeadbeefu) << "untouched on failure";
        } else if (*libc_end == '\0' || (libc_end[0] == '\n' && libc_end[1] == '\0')) {
            ASSERT_EQ(rc, 0) << text << " base " << base;
            ASSERT_EQ(checked, libc_value);
        } else {
            ASSERT_EQ(rc, PARSE_INVALID) << text << " base " << base;
            ASSERT_EQ(checked, 0xdeadbeefu);
        }
    }
}

TEST(NumberParsing, CheckedParserResults) {
    struct Case {
        const char* text;
        unsigned base;
        int result;
        u64 value;
    };
    // The octal limit has 22 digits: a leading 1 and 21 sevens make 1 + 63 = 64 set bits, and the
    // next number is 2^64. A failing row's value field isn't used, since the output must then keep
    // its initial 12345.
    const Case cases[] = {
        {"18446744073709551615\n", 10, 0, ~0ull},
        {"18446744073709551616", 10, PARSE_OVERFLOW, 0},
        {"0xffffffffffffffff", 0, 0, ~0ull},
        {"0x10000000000000000", 16, PARSE_OVERFLOW, 0},
        {"1777777777777777777777", 8, 0, ~0ull},
        {"2000000000000000000000", 8, PARSE_OVERFLOW, 0},
        {"99999999999999999999x", 10, PARSE_OVERFLOW, 0},
        {"12a", 10, PARSE_INVALID, 0},
        {"", 10, PARSE_INVALID, 0},
        {"\n", 10, PARSE_INVALID, 0},
        {"7\n\n", 10, PARSE_INVALID, 0},
        {"+7", 0, 0, 7},
        {"++7", 0, PARSE_INVALID, 0},
        {"-7", 10, PARSE_INVALID, 0},
        {"0x", 16, PARSE_INVALID, 0},
        {"0x", 0, PARSE_INVALID, 0},
        {"0", 0, 0, 0},
        // Bases above 16 would make the 60-bit overflow shortcut unsound.
        {"z", 36, PARSE_INVALID, 0},
        {"10", 17, PARSE_INVALID, 0},
        {"111", 2, 0, 7},
    };
    for (const Case& c : cases) {
        u64 out = 12345;
        EXPECT_EQ(parse_u64_checked(c.text, c.base, &out), c.result) << c.text << " base " << c.base;
        EXPECT_EQ(out, c.result == 0 ? c.value : 12345u) << c.text;
        u64 out2 = 12345;
        // Must match parse_u64_checked in both result and output, including the untouched output
        // on failure.
        EXPECT_EQ(parse_ulong_checked(c.text, c.base, &out2), c.result);
        EXPECT_EQ(out2, out);
    }
}

}  // namespace
