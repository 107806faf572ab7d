// The command line from the load options and the stub's own options.
#include <cstring>
#include <string>
#include <vector>

#include "boot/uefi/stub_options.h"
#include "platform/fake_firmware/fake_measurement.h"
#include "tests/uefi/firmware_fixture.h"
#include "tests/uefi/uefi_globals.h"

namespace {

// Gives each test a fake loaded image whose load options it can fill. The stub's options live in
// globals, so the constructor resets them; otherwise one test's "quiet" would still apply in the
// next. `image` is built on `fw`, which exists by then because base classes are constructed first.
class options_test : public firmware_test {
protected:
    options_test() : image(fw) { reset_uefi_globals(); }

    // Runs the whole conversion and copies the result up to its first NUL. A zero address fails
    // the test but returns an empty string, so nothing is read through it.
    std::string cmdline_of(const std::vector<u8>& options)
    {
        image.set_load_options(options);
        u64 cmdline = load_options_to_cmdline(image.protocol());
        EXPECT_NE(cmdline, 0u);
        return cmdline == 0 ? "" : reinterpret_cast<const char*>(cmdline);
    }

    fake_firmware::stub_loaded_image image;
};

// Writes each unit low byte first, as UEFI text is stored: U+20AC becomes ac 20. Passing false for
// `terminator` lets the text run right up to the end of the options.
std::vector<u8> utf16(const std::u16string& text, bool terminator = true)
{
    std::vector<u8> bytes;
    for (char16_t c : text) {
        bytes.push_back(u8(c));
        bytes.push_back(u8(c >> 8));
    }
    if (terminator) {
        bytes.push_back(0);
        bytes.push_back(0);
    }
    return bytes;
}

TEST_F(options_test, LoadOptionsBecomeAUtf8CommandLine)
{
    struct Case {
        std::vector<u8> options;
        std::string cmdline;
    };
    std::vector<u8> odd = utf16(u"ab", false);
    // The fifth byte is half a unit, so the text has to stop after "ab".
    odd.push_back('c');
    const Case cases[] = {
        {utf16(u"root=/dev/sda1 quiet"), "root=/dev/sda1 quiet"},
        {utf16(u"first\nsecond"), "first"},
        {odd, "ab"},
        {{}, ""},
        {utf16(u"caf\u00e9 \u20ac"), "caf\xc3\xa9 \xe2\x82\xac"},
        {utf16(u"x\U0001F600y"), "x\xf0\x9f\x98\x80y"},
        // A lone low surrogate and an unpaired high one become U+FFFD.
        {utf16(std::u16string{u'a', char16_t(0xdc00), u'b', char16_t(0xd800), u'c'}), "a\xef\xbf\xbd" "b\xef\xbf\xbd" "c"},
        // A high surrogate as the last unit ends the text before it.
        {utf16(std::u16string{u'a', char16_t(0xd800)}, false), "a"},
        // Without a terminator the text ends with the options.
        {utf16(u"no end", false), "no end"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cmdline_of(c.options), c.cmdline);
    }
}

TEST_F(options_test, OverlongCommandLinesAreCutAtTheLastBlankOutsideQuotes)
{
    // 2040 + 1 + 959 makes 3000 bytes, over the limit of 2047. The blank at offset 2040 is the
    // last place to cut, so the b's are dropped as a whole word.
    std::u16string text(2040, u'a');
    text += u' ';
    text += std::u16string(959, u'b');
    EXPECT_EQ(cmdline_of(utf16(text)), std::string(2040, 'a'));
    EXPECT_NE(fw.console_text().find("ERROR: Command line is too long: truncated to 2040 bytes"), std::string::npos);

    fw.clear_console();
    // 2105 bytes whose only blank lies inside the quotes. Cutting there would leave half a value,
    // so nothing is kept.
    std::u16string quoted = u"x=\"" + std::u16string(1000, u'q') + u" " + std::u16string(1100, u'q') + u"\"";
    EXPECT_EQ(cmdline_of(utf16(quoted)), "");
    EXPECT_NE(fw.console_text().find("truncated to 0 bytes"), std::string::npos);

    // 2047 bytes exactly fit; multi-byte characters count by their UTF-8.
    EXPECT_EQ(cmdline_of(utf16(std::u16string(2047, u'z'))).size(), 2047u);
    std::u16string wide = std::u16string(1023, u'\u00e9') + u" x";
    // 1023 two-byte characters make 2046 bytes, and " x" brings the total to 2048, one too many.
    // The cut at the blank leaves 2046.
    EXPECT_EQ(cmdline_of(utf16(wide)).size(), 2046u);
}

TEST_F(options_test, CommandLineReadsNothingBeyondTheOptions)
{
    // Options without a terminator in a buffer of exactly their size (under
    // AddressSanitizer a read past it is reported), including one that ends
    // in a surrogate pair and one that ends in a lone high surrogate.
    struct Case {
        std::u16string text;
        std::string cmdline;
    };
    const Case cases[] = {
        {u"abc", "abc"},
        {u"a\U0001F600", "a\xf0\x9f\x98\x80"},
        {std::u16string{u'x', char16_t(0xd800)}, "x"},
        {std::u16string{char16_t(0xd800), u'y'}, "\xef\xbf\xbdy"},
    };
    for (const Case& c : cases) {
        std::vector<u8> exact = utf16(c.text, false);
        // An array of exactly this size ends where the options end, so even a one-byte overrun
        // leaves the allocation. The image fields are set by hand to point straight at it.
        auto* heap = new u8[exact.size()];
        std::memcpy(heap, exact.data(), exact.size());
        image.layout().load_options = reinterpret_cast<uintptr_t>(heap);
        image.layout().load_options_size = u32(exact.size());
        u64 cmdline = load_options_to_cmdline(image.protocol());
        EXPECT_STREQ(reinterpret_cast<const char*>(cmdline), c.cmdline.c_str());
        delete[] heap;
    }
}

TEST_F(options_test, PoolFailureGivesNoCommandLine)
{
    image.set_load_options(utf16(u"quiet"));
    fw.answer_next("AllocatePool", EFI_OUT_OF_RESOURCES);
    // Zero means failure, which callers can tell apart from the valid address of an empty command
    // line.
    EXPECT_EQ(load_options_to_cmdline(image.protocol()), 0u);
}

// An EFI_LOAD_OPTION record: attributes, path-list length, description,
// device path, optional data.
std::vector<u8> load_option(u32 attributes, const std::vector<u8>& path, const std::vector<u8>& optional,
                            int path_length_delta = 0)
{
    // The fixed head is 6 bytes: 32-bit attributes, then the 16-bit path-list length. The variable
    // parts follow without padding. A nonzero `path_length_delta` makes the stored length disagree
    // with the path actually appended.
    std::vector<u8> record(6);
    std::memcpy(record.data(), &attributes, 4);
    u16 length = u16(int(path.size()) + path_length_delta);
    std::memcpy(record.data() + 4, &length, 2);
    std::vector<u8> description = utf16(u"Boot entry");
    record.insert(record.end(), description.begin(), description.end());
    record.insert(record.end(), path.begin(), path.end());
    record.insert(record.end(), optional.begin(), optional.end());
    return record;
}

TEST_F(options_test, WholeLoadOptionRecordsAreUnwrappedOnce)
{
    const std::vector<u8> end = fake_firmware::end_node();
    std::vector<u8> file_path = fake_firmware::file_path_node(u"\\EFI\\BOOT\\BOOTX64.EFI");
    file_path.insert(file_path.end(), end.begin(), end.end());
    const std::vector<u8> optional = utf16(u"quiet", false);  // 10 bytes

    // Taken as text, a record reads as its attributes' two halves, its
    // path-list length and its description, up to the first zero unit.
    struct Case {
        const char* name;
        std::vector<u8> options;
        std::string cmdline;
    };
    // Rows marked "text" show which records are not unwrapped. Attributes 0x10001 read as units 1
    // and 1, the 4-byte end node gives the unit 4, and the description follows up to its
    // terminator. With 0x3 the second unit is already zero, so only "\x03" remains.
    const Case cases[] = {
        {"record with an end node only", load_option(0x1, end, optional), "quiet"},
        {"record with a file path", load_option(0x109, file_path, optional), "quiet"},
        {"force-reconnect attribute: text", load_option(0x3, end, optional), "\x03"},
        {"unknown attribute bit: text", load_option(0x10001, end, optional), "\x01\x01\x04" "Boot entry"},
        {"path-list length off by two: text", load_option(0x1, end, optional, 2), "\x01"},
        {"record without optional data: no text", load_option(0x1, end, {}), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cmdline_of(c.options), c.cmdline);
    }
    // The warnings appear once per boot.
    std::string console = fw.console_text();
    // The first and last positions are equal only if the message is not repeated, although more
    // than one row was unwrapped.
    EXPECT_EQ(console.find("LoadOptions is an EFI_LOAD_OPTION descriptor"),
              console.rfind("LoadOptions is an EFI_LOAD_OPTION descriptor"));
    EXPECT_NE(console.find("WARNING: [Firmware Bug]: Using OptionalData as a workaround"), std::string::npos);
}

TEST_F(options_test, OptionsAreMeasuredAsReceivedAndEmptyOnesNot)
{
    fake_firmware::measurement_protocol tpm(fw, fake_firmware::measurement_protocol::kind::tpm);
    EXPECT_EQ(cmdline_of({}), "");
    // A non-null address with size 0: the size alone must be enough to make the options count as
    // empty.
    image.layout().load_options = fw.firmware_alloc_address(2, 2);
    image.layout().load_options_size = 0;
    EXPECT_STREQ(reinterpret_cast<const char*>(load_options_to_cmdline(image.protocol())), "");
    EXPECT_TRUE(tpm.measurements.empty());

    // A whole load-option record is measured before it is unwrapped.
    std::vector<u8> record = load_option(0x1, fake_firmware::end_node(), utf16(u"quiet", false));
    EXPECT_EQ(cmdline_of(record), "quiet");
    ASSERT_EQ(tpm.measurements.size(), 1u);
    // The address and size are those of the whole record, so the measurement covers the bytes as
    // the loader passed them and not just "quiet".
    EXPECT_EQ(tpm.measurements[0].data, image.layout().load_options);
    EXPECT_EQ(tpm.measurements[0].size, record.size());
}

TEST_F(options_test, UnwrapNeverReadsPastTheRecord)
{
    // Every prefix of a valid record is either text or the record's own
    // optional data; none makes the walk read beyond its size.
    std::vector<u8> end = fake_firmware::end_node();
    std::vector<u8> record = load_option(0x1, end, utf16(u"abc", false));
    // The record is 6 + 22 + 4 + 6 = 38 bytes, so the cuts fall within every part of it. Both the
    // empty prefix and the complete record are included.
    for (u32 size = 0; size <= record.size(); ++size) {
        std::vector<u8> copy(record.begin(), record.begin() + size);
        u64 options = reinterpret_cast<uintptr_t>(copy.data());
        u32 length = size;
        unwrap_load_option(&options, &length);
        // An unchanged address means the bytes were left as text; a moved one must still end
        // within the copy.
        if (options != reinterpret_cast<uintptr_t>(copy.data())) {
            EXPECT_LE(options + length, reinterpret_cast<uintptr_t>(copy.data()) + size);
        }
    }
}

// A command line and the globals expected after parsing it. `mem_encrypt` has three values: 1 for
// on, -1 for off and 0 when nothing valid was asked. `nochunk`, `quiesce` and `noinitrd` are
// compared with whole_file_reads, quiesce_pci and skip_initrd.
struct option_case {
    const char* line;
    s32 loglevel;
    s32 mem_encrypt;
    u8 nochunk;
    u8 quiesce;
    u8 no5lvl;
    u8 noinitrd;
};

TEST_F(options_test, StubOptionsSetTheirGlobals)
{
    // Order matters: "quiet efi=debug" ends at 10 and the reverse at 4. A second efi= clears an
    // earlier nochunk, while both in one list take effect. In "on,off" the "on" wins wherever it
    // stands. A bare "--" ends the stub's options, but "--=x" is an ordinary parameter. Names are
    // case-sensitive.
    const option_case cases[] = {
        {"", 5, 0, 0, 0, 0, 0},
        {"quiet", 4, 0, 0, 0, 0, 0},
        {"quiet=yes", 4, 0, 0, 0, 0, 0},
        {"efi=debug quiet", 4, 0, 0, 0, 0, 0},
        {"quiet efi=debug", 10, 0, 0, 0, 0, 0},
        {"-- quiet", 5, 0, 0, 0, 0, 0},
        {"--=x quiet", 4, 0, 0, 0, 0, 0},
        {"mem_encrypt=on,off", 5, 1, 0, 0, 0, 0},
        {"mem_encrypt=off", 5, -1, 0, 0, 0, 0},
        {"mem_encrypt=off mem_encrypt=on", 5, 1, 0, 0, 0, 0},
        {"mem_encrypt=maybe", 5, 0, 0, 0, 0, 0},
        {"mem_encrypt efi", 5, 0, 0, 0, 0, 0},
        {"efi=nochunk efi=debug", 10, 0, 0, 0, 0, 0},
        {"efi=nochunk,debug", 10, 0, 1, 0, 0, 0},
        {"efi=nochunkx", 5, 0, 0, 0, 0, 0},
        {"efi=disable_early_pci_dma", 5, 0, 0, 1, 0, 0},
        {"efi=disable_early_pci_dma,no_disable_early_pci_dma", 5, 0, 0, 0, 0, 0},
        {"no5lvl noinitrd", 5, 0, 0, 0, 1, 1},
        {"\"quiet\"  \t no5lvl", 4, 0, 0, 0, 1, 0},
        {"console=ttyS0 root=/dev/sda NOINITRD Quiet", 5, 0, 0, 0, 0, 0},
    };
    for (const option_case& c : cases) {
        SCOPED_TRACE(c.line);
        // Rows such as "" expect the defaults, so what the previous row set must be gone.
        reset_uefi_globals();
        EXPECT_EQ(parse_stub_options(c.line), EFI_SUCCESS);
        EXPECT_EQ(stub_loglevel, c.loglevel);
        EXPECT_EQ(mem_encrypt_request, c.mem_encrypt);
        EXPECT_EQ(whole_file_reads, c.nochunk);
        EXPECT_EQ(quiesce_pci, c.quiesce);
        EXPECT_EQ(no5lvl_requested, c.no5lvl);
        EXPECT_EQ(skip_initrd, c.noinitrd);
    }
    // The parser works in pool memory, which it has to give back after every line.
    EXPECT_TRUE(fw.live_pool().empty());
}

TEST_F(options_test, OnlyTheFirst2047BytesAreExamined)
{
    // 2042 + 1 + 5 makes 2048 bytes. The last one falls outside the limit, so the parser sees
    // "quie" and the log level stays at 5.
    std::string line = std::string(2042, 'x') + " quiet";
    EXPECT_EQ(parse_stub_options(line.c_str()), EFI_SUCCESS);
    EXPECT_EQ(stub_loglevel, 5);
    EXPECT_EQ(parse_stub_options(nullptr), EFI_SUCCESS);
    fw.answer_next("AllocatePool", EFI_OUT_OF_RESOURCES);
    // Without its working copy the parser applies no option, and the caller gets the allocation
    // error. A null line, above, is simply one without options.
    EXPECT_EQ(parse_stub_options("quiet"), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(stub_loglevel, 5);
}

TEST(NextParam, QuotesLetNamesAndValuesHoldBlanks)
{
    struct Case {
        const char* line;
        std::vector<std::pair<std::string, std::string>> params;  // value "<none>" when absent
    };
    // The first '=' after the start of a name separates it from its value, so "k==v" gives "=v",
    // while a leading '=' belongs to the name. Quotes are removed, and a missing closing quote
    // ends at the line's end.
    const Case cases[] = {
        {"x=\"1 2\" y", {{"x", "1 2"}, {"y", "<none>"}}},
        {"\"a b\" c=d", {{"a b", "<none>"}, {"c", "d"}}},
        {"=x k==v", {{"=x", "<none>"}, {"k", "=v"}}},
        {"a=b=c   d", {{"a", "b=c"}, {"d", "<none>"}}},
        {"s=\"unterminated value", {{"s", "unterminated value"}}},
    };
    for (const Case& c : cases) {
        // A writable copy is needed because next_param hands out names and values as strings
        // inside the line itself. It must outlive those pointers.
        std::string text = c.line;
        std::vector<std::pair<std::string, std::string>> got;
        for (char* p = skip_blanks(text.data()); *p != '\0';) {
            char* name = nullptr;
            char* value = nullptr;
            p = next_param(p, &name, &value);
            // A null value means there was no value at all, so it gets a marker of its own instead
            // of passing for an empty string.
            got.emplace_back(name, value == nullptr ? "<none>" : value);
        }
        EXPECT_EQ(got, c.params) << c.line;
    }
}

TEST(ListContains, MatchesWholeElementsOnly)
{
    EXPECT_TRUE(list_contains("a,debug,b", "debug"));
    EXPECT_TRUE(list_contains("debug", "debug"));
    EXPECT_FALSE(list_contains("debugx,b", "debug"));
    // The blank is part of the element, which makes it " debug".
    EXPECT_FALSE(list_contains("a, debug", "debug"));
    EXPECT_FALSE(list_contains("", "debug"));
    // Two commas in a row enclose an empty element, and that matches the empty name.
    EXPECT_TRUE(list_contains("a,,b", ""));
}

TEST(OptionNumbers, IntsRangesAndSizes)
{
    const char* p = "7,8";
    int value = 0;
    // The result tells what follows the number: 2 for a comma, which is also skipped, 3 for the
    // '-' of a range, and 0 when there is no number.
    EXPECT_EQ(read_option_int(&p, &value), 2);
    EXPECT_EQ(value, 7);
    EXPECT_STREQ(p, "8");
    p = "-0x10-3";
    EXPECT_EQ(read_option_int(&p, &value), 3);
    EXPECT_EQ(value, -16);
    p = "x";
    EXPECT_EQ(read_option_int(&p, &value), 0);

    int slots[6] = {};
    // Slot 0 receives the count and the numbers follow, with ranges written out: "1-4" gives 4,
    // then 1, 2, 3, 4.
    read_option_ints("1-4", 6, slots);
    EXPECT_EQ(std::vector<int>(slots, slots + 5), (std::vector<int>{4, 1, 2, 3, 4}));
    int counted[1] = {};
    // With a size of 0 the numbers are only counted, four from the range and one more, so a single
    // slot is enough.
    read_option_ints("1-4,9", 0, counted);
    EXPECT_EQ(counted[0], 5);
    int reversed[4] = {};
    read_option_ints("5-2", 4, reversed);
    // A range that runs backwards adds nothing to the count.
    EXPECT_EQ(reversed[0], 0);
    int few[3] = {};
    // Three slots hold the count and two numbers. Reading stops there, and the returned pointer
    // lets the caller go on at "3,4".
    const char* rest = read_option_ints("1,2,3,4", 3, few);
    EXPECT_EQ(std::vector<int>(few, few + 3), (std::vector<int>{2, 1, 2}));
    EXPECT_STREQ(rest, "3,4");

    const char* end = nullptr;
    EXPECT_EQ(parse_size("4K", &end), 4096u);
    EXPECT_STREQ(end, "");
    EXPECT_EQ(parse_size("1g", nullptr), 1073741824u);
    // 0x10 is 16, and M multiplies it by 0x100000, giving 0x1000000. `end` stops at the first
    // character after the suffix, and it may be null when the caller has no use for it.
    EXPECT_EQ(parse_size("0x10M+", &end), 0x1000000u);
    EXPECT_STREQ(end, "+");
    EXPECT_EQ(read_spare_efi_flag(), 1);
}

}  // namespace
