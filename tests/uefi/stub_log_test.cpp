// The stub log and the console writers against the fake firmware's ConOut.
#include <string>
#include <vector>

#include "boot/uefi/stub_log.h"
#include "tests/uefi/firmware_fixture.h"

namespace {

using log_test = firmware_test;

std::u16string units(std::initializer_list<char16_t> list) { return std::u16string(list); }

TEST_F(log_test, LevelledMessagesAreFilteredPrefixedAndWrittenInTwoParts)
{
    // An octal escape ends after three digits, so this is byte 1 followed by the level '6'. The
    // default threshold is 5, so nothing is printed and the result is 0.
    EXPECT_EQ(stub_log("\0016UEFI Secure Boot is enabled.\n"), 0);
    EXPECT_TRUE(fw.console_writes().empty());

    // The 31 bytes are the text and its newline; the marker, the prefix and the added carriage
    // return are not counted.
    EXPECT_EQ(stub_log("\0013ERROR: Failed to parse options\n"), 31);
    ASSERT_EQ(fw.console_writes().size(), 2u);
    EXPECT_EQ(fw.console_writes()[0], u"EFI stub: ");
    EXPECT_EQ(fw.console_writes()[1], u"ERROR: Failed to parse options\r\n");

    fw.clear_console();
    EXPECT_EQ(stub_log("plain %d\n", 7), 8);
    EXPECT_EQ(fw.console_text(), "plain 7\r\n");
}

TEST_F(log_test, ThresholdDecidesWhichLevelsPrint)
{
    struct Case {
        s32 threshold;
        const char* message;
        bool printed;
    };
    // A level prints only when it is below the threshold: at 5, level 4 prints and level 5 does
    // not. Continuations and unmarked text are silenced by -1 too.
    const Case cases[] = {
        {5, "\0014w\n", true},  {5, "\0015n\n", false}, {4, "\0014w\n", false}, {4, "\0013e\n", true},
        {10, "\0017d\n", true}, {0, "\0010x\n", false}, {5, "\001cmore\n", true},
        {-1, "\001cmore\n", false}, {-1, "plain\n", false}, {-1, "\0013e\n", false},
    };
    for (const Case& c : cases) {
        fw.clear_console();
        stub_loglevel = c.threshold;
        stub_log(c.message);
        // `message + 1` drops the marker's first byte, keeping the control character out of the
        // failure text.
        EXPECT_EQ(!fw.console_writes().empty(), c.printed) << c.threshold << " " << c.message + 1;
    }
}

TEST_F(log_test, ContinuationAndInvalidMarkers)
{
    stub_log("\001cnext line\n");
    EXPECT_EQ(fw.console_text(), "next line\r\n");
    fw.clear_console();
    // Not a marker: printed unchanged, the 0x01 byte included.
    stub_log("\0019odd\n");
    // A single write shows that no prefix was sent ahead of the text.
    EXPECT_EQ(fw.console_writes().size(), 1u);
    EXPECT_EQ(fw.console_writes()[0], units({1, '9', 'o', 'd', 'd', '\r', '\n'}));
}

TEST_F(log_test, LongMessagesAreCutAt255BytesAndMarked)
{
    std::string message(300, 'x');
    // The cut also loses whatever ended the message, so the truncation mark brings its own line
    // break. Exactly 255 bytes, as below, still fit and return their length.
    EXPECT_EQ(stub_log("%s", message.c_str()), -1);
    EXPECT_EQ(fw.console_text(), std::string(255, 'x') + "[Message truncated]\r\n");

    fw.clear_console();
    EXPECT_EQ(stub_log("%s", std::string(255, 'y').c_str()), 255);
    EXPECT_EQ(fw.console_text(), std::string(255, 'y'));
}

TEST_F(log_test, Utf8GoesOutAsUtf16InChunksWithCarriageReturns)
{
    con_out_utf8("a\nb");
    EXPECT_EQ(fw.console_writes(), std::vector<std::u16string>{u"a\r\nb"});

    fw.clear_console();
    con_out_utf8(std::string(300, 'q').c_str());
    ASSERT_EQ(fw.console_writes().size(), 3u);
    // A chunk goes out once it holds 126 units: 300 = 126 + 126 + 48.
    EXPECT_EQ(fw.console_writes()[0].size(), 126u);
    EXPECT_EQ(fw.console_writes()[1].size(), 126u);
    EXPECT_EQ(fw.console_writes()[2].size(), 48u);

    fw.clear_console();
    size_t calls = fw.count_calls("OutputString");
    con_out_utf8("");
    EXPECT_TRUE(fw.console_writes().empty());
    // Empty text must not reach the firmware at all, not even as an empty string.
    EXPECT_EQ(fw.count_calls("OutputString"), calls);
}

TEST_F(log_test, InvalidUtf8BytesShowAsLatin1)
{
    struct Case {
        std::string input;
        std::u16string output;
    };
    // Well-formed sequences are decoded: e2 82 ac gives 0x2000 + 0x80 + 0x2c = U+20AC. In a
    // malformed one each byte becomes a unit of the same value, and a following ordinary character
    // survives, as the 'z' after c3 does.
    const Case cases[] = {
        {"\xc3\xa9", u"\u00e9"},
        {"\xf0\x9f\x98\x80", units({0xd83d, 0xde00})},
        {"\xe2\x82\xac", u"\u20ac"},
        {"\xc0\x80", units({0xc0, 0x80})},              // overlong NUL
        {"\xe0\x80\xaf", units({0xe0, 0x80, 0xaf})},    // overlong '/'
        {"\xed\xa0\x80", units({0xed, 0xa0, 0x80})},    // encoded surrogate
        {"\xf4\x90\x80\x80", units({0xf4, 0x90, 0x80, 0x80})},  // above U+10FFFF
        {"\x80z", units({0x80, 'z'})},                  // lone continuation byte
        {"\xc3z", units({0xc3, 'z'})},                  // cut sequence
        {"\xfe\xff", units({0xfe, 0xff})},
    };
    for (const Case& c : cases) {
        fw.clear_console();
        con_out_utf8(c.input.c_str());
        ASSERT_EQ(fw.console_writes().size(), 1u);
        EXPECT_EQ(fw.console_writes()[0], c.output) << c.input;
    }
}

TEST_F(log_test, ChunksNeverSplitASurrogatePairOrOverflow)
{
    // 125 letters, then a character outside the BMP: the pair joins the
    // first chunk (127 units) before it is handed over.
    std::string text(125, 'a');
    text += "\xf0\x9f\x98\x80";
    text += "b\n";
    con_out_utf8(text.c_str());
    ASSERT_EQ(fw.console_writes().size(), 2u);
    // At 125 units the chunk is still short of 126, so the whole character is added before the
    // size is looked at again. A chunk can therefore reach 127 units.
    EXPECT_EQ(fw.console_writes()[0].size(), 127u);
    EXPECT_EQ(fw.console_writes()[0].substr(125), units({0xd83d, 0xde00}));
    EXPECT_EQ(fw.console_writes()[1], u"b\r\n");
}

}  // namespace
