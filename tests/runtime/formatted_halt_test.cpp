// The formatted fatal error on the serial console.
#include <gtest/gtest.h>

#include <string>

#include "boot/core/console.h"
#include "tests/runtime/recording_ports.h"

using namespace runtime_test;

namespace {

// Checks that a fatal message is formatted, framed with blank lines, cut to its buffer and sent to
// the serial port before the halt surfaces as boot_halted.
TEST(FormattedHalt, FormatsFramesAndDropsOneTrailingLineFeed)
{
    struct Case {
        const char* format;
        // Passed with every format; those without a conversion ignore it.
        u64 value;
        std::string serial;
    };
    // "two\n\n" loses one line feed and keeps the other, which joins the two of the closing frame:
    // three CR LF pairs before the halt notice.
    const Case cases[] = {
        {"exit_boot() failed: 0x%llx\n", 0x8000000000000002ull,
         "\r\n\r\nexit_boot() failed: 0x8000000000000002\r\n\r\n -- System halted"},
        {"two\n\n", 0, "\r\n\r\ntwo\r\n\r\n\r\n -- System halted"},
        {"none %llu", 5, "\r\n\r\nnone 5\r\n\r\n -- System halted"},
        {"", 0, "\r\n\r\n\r\n\r\n -- System halted"},
    };
    for (const Case& c : cases) {
        console_bench bench;
        bench.serial_on();
        EXPECT_THROW(halt_with_formatted_error(c.format, c.value), boot_halted);
        EXPECT_EQ(bench.ports.sent_to(COM1), c.serial) << c.format;
    }
}

TEST(FormattedHalt, LongMessagesAreCutAtTheBuffer)
{
    console_bench bench;
    bench.serial_on();
    std::string text(2000, 'x');
    text += "\n";
    EXPECT_THROW(halt_with_formatted_error("%s", text.c_str()), boot_halted);
    // 1023 characters fit; the line feed at position 2000 was not stored,
    // so nothing is dropped.
    EXPECT_EQ(bench.ports.sent_to(COM1), "\r\n\r\n" + std::string(1023, 'x') + "\r\n\r\n -- System halted");
}

}  // namespace
