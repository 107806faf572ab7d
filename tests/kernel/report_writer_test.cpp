// key=value formatting against snprintf.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "platform/kernel/report_writer.h"

namespace {

// Runs the report writer into a string and compares the text with snprintf or with literals. The
// sink holds a pointer to the object that made it, so that object must stay in place and outlive
// the writer; the tests keep it as a local variable.
struct captured {
    std::string text;
    standin::report_writer writer()
    {
        return standin::report_writer(standin::text_sink{
            [](void* c, const char* t, size_t n) { static_cast<captured*>(c)->text.append(t, n); },
            this});
    }
};

TEST(ReportWriter, NumbersMatchSnprintf)
{
    // Covers zero, the steps to a second digit at 10 and 16, and the largest value, which takes 20
    // decimal digits.
    const uint64_t values[] = {0, 1, 9, 10, 15, 16, 255, 0x1000000, 0xdeadbeef,
                               0x7fffffffffffffffull, ~0ull};
    for (uint64_t v : values) {
        captured out;
        out.writer().hex(v).text(" ").dec(v);
        char expected[64];
        std::snprintf(expected, sizeof(expected), "0x%llx %llu", (unsigned long long)v,
                      (unsigned long long)v);
        EXPECT_EQ(out.text, expected);
    }
}

TEST(ReportWriter, QuotesTextAndEscapesWhatWouldBreakALine)
{
    struct Case { std::string bytes; const char* expected; };
    // The explicit length 6 keeps the zero byte inside the string. Space and ~ are the ends of the
    // printable range and pass unchanged, while 0x7f just above is escaped.
    const Case cases[] = {
        {"", "k=\"\"\n"},
        {"console=ttyS0 quiet", "k=\"console=ttyS0 quiet\"\n"},
        {"a\"b", "k=\"a\\x22b\"\n"},
        {"back\\slash", "k=\"back\\x5cslash\"\n"},
        {std::string("nl\n\r\0x", 6), "k=\"nl\\x0a\\x0d\\x00x\"\n"},
        {"\x7f\x80\xff~ ", "k=\"\\x7f\\x80\\xff~ \"\n"},
    };
    for (const Case& c : cases) {
        captured out;
        out.writer().key_quoted("k", reinterpret_cast<const uint8_t*>(c.bytes.data()),
                                c.bytes.size());
        EXPECT_EQ(out.text, c.expected);
    }
}

TEST(ReportWriter, KeyLines)
{
    captured out;
    standin::report_writer w = out.writer();
    w.key_hex("a", 0x20f);
    w.key_dec("b", 42);
    w.key_word("c", "ok");
    EXPECT_EQ(out.text, "a=0x20f\nb=42\nc=ok\n");
}

}  // namespace
