// The port console against a recording port table and host video memory.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <string>

#include "boot/core/console.h"
#include "tests/runtime/recording_ports.h"

using namespace runtime_test;

namespace {

// Drives the port console's text, number and halt output and checks the recorded port traffic, the
// host video array and the cursor kept in the boot record. A console_bench installs the global
// port table, console state and boot record; the test then turns on serial, screen or both,
// writes, and inspects the bench. Destroying a bench switches those globals off again, so output
// has to happen while its bench is the newest one alive. Cursor checks compare against the four
// CRTC writes built here, high byte of the cell position first.
std::vector<port_event> crtc_update(u32 pos) {
    // Index 0x0e selects the high byte and 0x0f the low byte, with the data port one above the
    // index port. Position 321 (0x141) gives 0x01, then 0x41.
    return {{true, CRTC_COLOUR, 0x0e},
            {true, CRTC_COLOUR + 1, static_cast<u16>((pos >> 8) & 0xff)},
            {true, CRTC_COLOUR, 0x0f},
            {true, CRTC_COLOUR + 1, static_cast<u16>(pos & 0xff)}};
}

TEST(SerialConsole, SendsCarriageReturnBeforeEachLineFeed) {
    struct Case {
        const char* text;
        std::string wire;
    };
    const Case cases[] = {
        {"A\nB", std::string("A\r\nB")},
        {"", std::string()},
        {"\n\n", std::string("\r\n\r\n")},
        {"tab\tcr\r", std::string("tab\tcr\r")},
        {"\xff\x01", std::string("\xff\x01")},
    };
    for (const Case& c : cases) {
        console_bench bench;
        bench.serial_on(0x2f8);
        console_write(c.text);
        EXPECT_EQ(bench.ports.sent_to(0x2f8), c.wire) << c.text;
        // One status read per byte when the transmitter is always ready.
        EXPECT_EQ(bench.ports.reads_of(0x2f8 + UART_LINE_STATUS), c.wire.size());
        // One status read and one data write per wire byte: "A\nB" becomes four bytes and so eight
        // events.
        EXPECT_EQ(bench.ports.events.size(), 2 * c.wire.size()) << "no other port was touched";
    }
}

TEST(SerialConsole, WaitsForTheTransmitterABoundedTime) {
    struct Case {
        unsigned ready_on_read;  // 0 = never ready
        size_t expected_reads;
    };
    // The limit is 0xffff polls: ready on poll 0xffff is just in time, while ready on 0x10000
    // comes too late and gives the same count as a transmitter that stays busy.
    const Case cases[] = {{1, 1}, {3, 3}, {0xffff, 0xffff}, {0x10000, 0xffff}, {0, 0xffff}};
    for (const Case& c : cases) {
        console_bench bench;
        bench.serial_on();
        unsigned reads = 0;
        bench.ports.answer = [&](u16 port) -> u8 {
            EXPECT_EQ(port, COM1 + UART_LINE_STATUS);
            ++reads;
            // 0x60 includes bit 5, transmit holding register empty; 0x00 keeps the console
            // polling.
            return (c.ready_on_read != 0 && reads >= c.ready_on_read) ? 0x60 : 0x00;
        };
        console_write("x");
        EXPECT_EQ(bench.ports.reads_of(COM1 + UART_LINE_STATUS), c.expected_reads) << c.ready_on_read;
        // The character goes out whether or not the transmitter became ready.
        EXPECT_EQ(bench.ports.sent_to(COM1), "x");
        EXPECT_TRUE(bench.ports.events.back().is_write);
    }
}

// From column 78 of row 2, a and b fill the row, c wraps to row 3, and the line feed puts d at the
// start of row 4.
TEST(VgaConsole, WritesCharactersAndMovesTheCursor) {
    console_bench bench;
    bench.vga_on(80, 25);
    bench.cursor_at(78, 2);
    console_write("abc\nd");
    EXPECT_EQ(bench.cell(80, 78, 2), 'a');
    EXPECT_EQ(bench.cell(80, 79, 2), 'b');
    EXPECT_EQ(bench.cell(80, 0, 3), 'c');  // automatic wrap
    EXPECT_EQ(bench.row_text(80, 4), "d" + std::string(79, '.'));
    EXPECT_EQ(bench.record.screen.cursor_column, 1);
    EXPECT_EQ(bench.record.screen.cursor_row, 4);
    EXPECT_TRUE(bench.attributes_intact());
    // Serial is off, so the traffic is a single cursor update for the whole string, not one per
    // character.
    EXPECT_EQ(bench.ports.events, crtc_update(4 * 80 + 1));
}

TEST(VgaConsole, EmptyTextKeepsTheCursorButReprogramsTheCrtc) {
    console_bench bench;
    bench.vga_on(80, 25);
    bench.serial_on();
    bench.cursor_at(7, 20);
    console_write("");
    EXPECT_EQ(bench.record.screen.cursor_column, 7);
    EXPECT_EQ(bench.record.screen.cursor_row, 20);
    // No serial byte goes out although the port is on. The position is 20 * 80 + 7 = 1607 (0x647),
    // sent as 0x06 and 0x47.
    EXPECT_EQ(bench.ports.events, crtc_update(20 * 80 + 7));
}

// The tenth character wraps the cursor to row 1 at once, not when the next character arrives, so
// the line feed moves on to row 2 and row 1 stays untouched.
TEST(VgaConsole, FullRowThenLineFeedLeavesOneEmptyRow) {
    console_bench bench;
    bench.vga_on(10, 5);
    console_write("0123456789\nX");
    EXPECT_EQ(bench.row_text(10, 0), "0123456789");
    EXPECT_EQ(bench.row_text(10, 1), "..........");
    EXPECT_EQ(bench.row_text(10, 2), "X.........");
    EXPECT_EQ(bench.record.screen.cursor_row, 2);
    EXPECT_EQ(bench.record.screen.cursor_column, 1);
}

TEST(VgaConsole, ScrollsOneRowPerNewLineOnTheLastRow) {
    console_bench bench;
    bench.vga_on(4, 3);
    for (u32 y = 0; y < 3; ++y)
        for (u32 x = 0; x < 4; ++x)
            bench.video[2 * (y * 4 + x)] = static_cast<u8>('a' + y);
    bench.video[2 * 11 + 1] = 0x1f;  // an attribute of the last row survives the scroll
    bench.cursor_at(0, 2);
    console_write("X\nY\n");
    // X replaces the first c, then the two line feeds scroll twice: the a and b rows are gone, and
    // cleared cells hold spaces rather than the bench's '.' fill.
    EXPECT_EQ(bench.row_text(4, 0), "Xccc");
    EXPECT_EQ(bench.row_text(4, 1), "Y   ");
    EXPECT_EQ(bench.row_text(4, 2), "    ");
    EXPECT_EQ(bench.video[2 * 11 + 1], 0x1f);
    EXPECT_EQ(bench.record.screen.cursor_column, 0);
    EXPECT_EQ(bench.record.screen.cursor_row, 2);
    EXPECT_TRUE(bench.guard_intact());
}

TEST(VgaConsole, ClampsARecordedCursorOutsideTheScreen) {
    struct Case {
        u8 column, row;
        u8 expected_column, expected_row;
        u8 z_row;  // a character in the last cell wraps and scrolls the screen up
    };
    // Column and row are clamped separately. Z at (79, 3) wraps without scrolling and stays in row
    // 3; Z at (79, 24) wraps past the bottom, so the scroll carries it to row 23.
    const Case cases[] = {{200, 3, 79, 3, 3}, {5, 200, 5, 24, 24}, {255, 255, 79, 24, 23}, {79, 24, 79, 24, 23}};
    for (const Case& c : cases) {
        console_bench bench;
        bench.vga_on(80, 25);
        bench.cursor_at(c.column, c.row);
        console_write("");
        EXPECT_EQ(bench.record.screen.cursor_column, c.expected_column);
        EXPECT_EQ(bench.record.screen.cursor_row, c.expected_row);
        // Starts from the clamped cursor that the empty write stored in the boot record.
        console_write("Z");
        EXPECT_EQ(bench.cell(80, c.expected_column, c.z_row), 'Z');
        EXPECT_TRUE(bench.guard_intact());
    }
}

TEST(VgaConsole, NeverWritesOutsideTheTextWindowOfVideoMemory) {
    struct Case {
        u32 columns, rows;
        int lines;  // enough to reach the bottom and scroll where it can be reached
    };
    // In the last case columns times rows wraps to 1 in 32 bits, so a bound taken from a 32-bit
    // product would not hold the writes back.
    const Case cases[] = {
        {255, 255, 30}, {80, 1000, 30}, {0x10000, 2, 30}, {1, 0x8000, 1}, {0xffffffff, 0xffffffff, 30}};
    const std::string text(3000, 'w');
    for (const Case& c : cases) {
        console_bench bench;
        bench.vga_on(c.columns, c.rows);
        bench.cursor_at(254, 254);
        for (int i = 0; i < c.lines; ++i) {
            console_write(text.c_str());
            console_write("\n");
        }
        // Scrolls directly as well, for geometries whose last row the text cannot reach.
        vga_scroll_up();
        EXPECT_TRUE(bench.guard_intact()) << c.columns << "x" << c.rows;
    }
}

TEST(VgaConsole, MonochromeAndColourUseTheirOwnCrtcPort) {
    console_bench bench;
    bench.vga_on(80, 25);
    // Must follow vga_on, which sets the colour port.
    text_console.crtc_port = 0x3b4;
    console_write("");
    ASSERT_EQ(bench.ports.events.size(), 4u);
    EXPECT_EQ(bench.ports.events[0].port, 0x3b4);
    EXPECT_EQ(bench.ports.events[1].port, 0x3b5);
}

TEST(ConsoleOff, TouchesNoPortAndNoMemory) {
    console_bench bench;
    console_write("hello\n");
    report_warning("warn");
    console_write_hex(1);
    EXPECT_TRUE(bench.ports.events.empty());
    // The earlier output ends in line feeds, so it is the hex digits written last that would leave
    // a nonzero column if the screen were active.
    EXPECT_EQ(bench.record.screen.cursor_column, 0);

    // Only one of the two geometry fields set: VGA output stays off.
    text_console.console_columns = 80;
    text_console.video_memory = reinterpret_cast<uintptr_t>(bench.video.data());
    // The row count is still 0 here.
    console_write("x");
    EXPECT_TRUE(bench.ports.events.empty());
    EXPECT_EQ(bench.cell(80, 0, 0), '.');

    // A screen but no boot record to hold the cursor: the screen stays off.
    bench.vga_on(80, 25);
    boot_record_ptr = 0;
    console_write("x");
    EXPECT_TRUE(bench.ports.events.empty());
    EXPECT_EQ(bench.cell(80, 0, 0), '.');
}

TEST(ConsoleOff, EmptyPortTableIsNeverCalled) {
    console_bench bench;
    bench.vga_on(80, 25);
    bench.serial_on();
    // Clears the function pointers, so a port call without a check would jump through null. Video
    // memory and the stored cursor are still updated.
    port_access_table = {};
    console_write("ok\n");
    EXPECT_EQ(bench.cell(80, 0, 0), 'o');
    EXPECT_EQ(bench.record.screen.cursor_row, 1);
    EXPECT_TRUE(bench.ports.events.empty());
}

TEST(NumberOutput, MatchesSnprintf) {
    struct Case {
        u64 value;
        u32 base;
        int min_digits;
        const char* expected;
    };
    // A minimum of 0 or less still prints one digit. 0xabc is 2748, which is 1335 in base 13,
    // padded to six digits; base 2 needs 64 digits for the largest value.
    const Case cases[] = {
        {0, 10, 1, "0"},
        {0x1234, 16, 16, "0000000000001234"},
        {255, 16, 1, "ff"},
        {0, 16, 0, "0"},
        {5, 10, -3, "5"},
        {~0ull, 2, 1, "1111111111111111111111111111111111111111111111111111111111111111"},
        {~0ull, 3, 1, "11112220022122120101211020120210210211220"},
        {0xabc, 13, 6, "001335"},
    };
    for (const Case& c : cases) {
        console_bench bench;
        bench.serial_on();
        console_write_number(c.value, c.base, c.min_digits);
        EXPECT_EQ(bench.ports.sent_to(COM1), c.expected) << c.value << " base " << c.base;
    }

    // Random values: decimal, hexadecimal and octal against the C library.
    u64 state = 0x9e3779b97f4a7c15ull;
    for (int i = 0; i < 2000; ++i) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        // The low six bits pick a shift of 0 to 63, so short and long numbers both occur. The
        // fixed seed makes a failure repeatable.
        const u64 value = state >> (state & 63);
        const int min_digits = static_cast<int>(state >> 58);  // 0..63
        char expected[100];
        const struct {
            u32 base;
            const char* format;
        } forms[] = {{10, "%0*" PRIu64}, {16, "%0*" PRIx64}, {8, "%0*" PRIo64}};
        for (const auto& form : forms) {
            std::snprintf(expected, sizeof expected, form.format, min_digits, value);
            // A fresh bench for each base, because sent_to returns everything recorded so far.
            console_bench bench;
            bench.serial_on();
            console_write_number(value, form.base, min_digits);
            ASSERT_EQ(bench.ports.sent_to(COM1), expected) << value << " base " << form.base;
        }
    }
}

TEST(NumberOutput, DigitCountIsCappedAndBadBasesWriteNothing) {
    console_bench bench;
    bench.serial_on();
    console_write_number(7, 10, 1000);
    // The cap is 79 digits: 78 zeros and the 7, although 1000 were asked for.
    EXPECT_EQ(bench.ports.sent_to(COM1), std::string(78, '0') + "7");

    for (u32 base : {0u, 1u, 17u, 36u, 0xffffffffu}) {
        // Takes over the global port table and leaves it empty when destroyed, so the outer bench
        // records nothing from here on.
        console_bench quiet;
        quiet.serial_on();
        console_write_number(1234, base, 1);
        EXPECT_TRUE(quiet.ports.events.empty()) << base;
    }
}

TEST(NumberOutput, DecimalAndHexWriters) {
    console_bench bench;
    bench.serial_on();
    console_write_decimal(18446744073709551615ull);
    console_write(" ");
    console_write_hex(0xfedcba9876543210ull);
    EXPECT_EQ(bench.ports.sent_to(COM1), "18446744073709551615 fedcba9876543210");
}

TEST(Reporting, WarningAndHaltFraming) {
    console_bench bench;
    bench.serial_on();
    report_warning("careful");
    EXPECT_EQ(bench.ports.sent_to(COM1), "\r\n\r\ncareful\r\n\r\n");

    // Replaces the first bench as the recorder, so the warning had to be checked before this
    // point.
    console_bench halting;
    halting.serial_on();
    halting.vga_on(80, 25);
    EXPECT_THROW(halt_with_error("Kernel is not a valid ELF file"), boot_halted);
    EXPECT_EQ(halting.ports.sent_to(COM1), "\r\n\r\nKernel is not a valid ELF file\r\n\r\n -- System halted");
    EXPECT_EQ(halting.row_text(80, 2).substr(0, 30), "Kernel is not a valid ELF file");
    // The notice is 17 characters long; the final '.' is the untouched fill of the next cell,
    // which shows that nothing was printed after it.
    EXPECT_EQ(halting.row_text(80, 4).substr(0, 18), " -- System halted.");
    // Two line feeds lead to the message in row 2 and two more to the notice in row 4.
    EXPECT_EQ(halting.record.screen.cursor_row, 4);
    EXPECT_EQ(halting.record.screen.cursor_column, 17);
}

TEST(Reporting, HaltWithTheConsoleOffIsSilent) {
    console_bench bench;
    // Turning the console off drops the output but not the halt itself.
    EXPECT_THROW(halt_with_error("Stopping.\n"), boot_halted);
    EXPECT_TRUE(bench.ports.events.empty());
}

TEST(Reporting, HaltEndsInTheReplaceableHook) {
    console_bench bench;
    struct custom_stop {};
    auto* saved = halt_hook;
    halt_hook = [] { throw custom_stop{}; };
    EXPECT_THROW(halt_with_error("x"), custom_stop);
    // The hook is global, and other tests expect boot_halted from it. EXPECT_THROW carries on
    // after a failure, so this line is reached either way.
    halt_hook = saved;
}

}  // namespace
