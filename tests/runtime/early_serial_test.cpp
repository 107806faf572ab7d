// The early serial console: option parsing, divisors and the UART sequence,
// against a recording port table and real command lines in a boot record.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "boot/core/console.h"
#include "boot/core/early_serial.h"
#include "boot/core/string.h"
#include "tests/runtime/recording_ports.h"

using namespace runtime_test;

namespace {

// The value in a heap block of exactly its length + 1, so that a read past
// the NUL is an AddressSanitizer report in the sanitizer tree.
std::unique_ptr<char[]> exact_copy(const std::string& text)
{
    auto copy = std::make_unique<char[]>(text.size() + 1);
    std::memcpy(copy.get(), text.c_str(), text.size() + 1);
    return copy;
}

serial_request earlyprintk(const std::string& value)
{
    return parse_earlyprintk_value(exact_copy(value).get(), parse_unsigned);
}

serial_request console(const std::string& value)
{
    return parse_console_value(exact_copy(value).get(), parse_unsigned);
}

// The UART programming sequence, with the line control register reading
// `line` when the latch is opened (the recording table's default answer).
std::vector<port_event> programming(u16 port, u16 divisor, u8 line = UART_TRANSMITTER_EMPTY)
{
    return {{true, u16(port + 3), 0x03},
            {true, u16(port + 1), 0x00},
            {true, u16(port + 2), 0x00},
            {true, u16(port + 4), 0x03},
            {false, u16(port + 3), 0},
            {true, u16(port + 3), u16(line | 0x80)},
            {true, port, u16(divisor & 0xff)},
            {true, u16(port + 1), u16(divisor >> 8)},
            {true, u16(port + 3), u16(line & 0x7f)}};
}

TEST(EarlySerial, DivisorStaysInTheUartsRange) {
    struct Case {
        u32 rate;
        u16 divisor;
    };
    const Case cases[] = {
        {115200, 1}, {57600, 2}, {38400, 3}, {9600, 12}, {2, 57600}, {110, 1047},
        // No usable divisor: 0, above the base rate (divisor 0), or so low
        // that the divisor exceeds 16 bits.
        {0, 12}, {115201, 12}, {230400, 12}, {0xffffffff, 12}, {1, 12},
    };
    for (const Case& c : cases)
        EXPECT_EQ(uart_divisor_for_rate(c.rate), c.divisor) << c.rate;
}

TEST(EarlySerial, ParsesEarlyprintkValues) {
    struct Case {
        const char* value;
        u16 port;
        u16 divisor;
    };
    const Case cases[] = {
        {"serial,ttyS1,115200", 0x2f8, 1},
        {"serial,0x2e8,57600", 0x2e8, 2},
        {"ttyS3", 0x3f8, 12},  // only the digit 1 selects the second port
        {"ttyS1", 0x2f8, 12},
        {",ttyS1,38400", 0x2f8, 3},
        {"serial,115200", 0x3f8, 1},
        {"serial", 0x3f8, 12},
        {"serial,", 0x3f8, 12},
        // A zero port falls back, and the rate is parsed from the port's text.
        {"serial,0x0,38400", 0x3f8, 12},
        {"serial,0x,38400", 0x3f8, 12},
        {"serial,0x10000,9600", 0x3f8, 1},
        {"serial,ttyS0,abc", 0x3f8, 12},
        {"serial,ttyS0,230400", 0x3f8, 12},
        {"serial,ttyS0,99999999999", 0x3f8, 12},
        {"serial,0x3e8,0x9600", 0x3e8, 3},  // 0x9600 = 38400
        {"vga", 0, 12},
        {"", 0, 12},
        {"keep", 0, 12},
        // The unit digit is missing: the parse stops at the NUL.
        {"ttyS", 0x3f8, 12},
        {"serial,ttyS", 0x3f8, 12},
        {",ttyS", 0x3f8, 12},
    };
    for (const Case& c : cases) {
        const serial_request r = earlyprintk(c.value);
        EXPECT_EQ(r.port, c.port) << c.value;
        if (c.port != 0) {
            EXPECT_EQ(r.divisor, c.divisor) << c.value;
        }
        EXPECT_FALSE(r.keep_divisor) << c.value;
    }
}

TEST(EarlySerial, ParsesConsoleUartForms) {
    struct Case {
        const char* value;
        u16 port;
        u16 divisor;
        bool keep;
    };
    const Case cases[] = {
        {"uart8250,io,0x3f8,38400", 0x3f8, 3, false},
        {"uart,io,0x2f8", 0x2f8, 0, true},
        {"uart,io,0x2f8,", 0x2f8, 12, false},
        {"uart,io,0x2f8,0", 0x2f8, 12, false},
        {"uart,io,1016,115200", 0x3f8, 1, false},
        {"uart,io,0x3f8,460800", 0x3f8, 12, false},
        {"uart,io,0", 0, 0, false},
        {"uart,io,", 0, 0, false},
        {"uart,io,0x10000,9600", 0, 0, false},
        {"ttyS0,115200", 0, 0, false},
        {"uart8250,mmio,0xfe000000", 0, 0, false},
        {"uart8250,io", 0, 0, false},
        {"", 0, 0, false},
    };
    for (const Case& c : cases) {
        const serial_request r = console(c.value);
        EXPECT_EQ(r.port, c.port) << c.value;
        if (c.port == 0)
            continue;
        EXPECT_EQ(r.keep_divisor, c.keep) << c.value;
        if (!c.keep) {
            EXPECT_EQ(r.divisor, c.divisor) << c.value;
        }
    }
}

// The stub's half over a boot record whose command line is a host string.
struct serial_bench : console_bench {
    std::string line;
    explicit serial_bench(const char* cmdline) {
        if (cmdline != nullptr) {
            line = cmdline;
            const u64 address = reinterpret_cast<uintptr_t>(line.c_str());
            record.header.cmdline_low = u32(address);
            record.cmdline_high = u32(address >> 32);
        }
    }
};

TEST(EarlySerial, ProgramsThePortTheCommandLineAsksFor) {
    struct Case {
        const char* cmdline;
        u16 port;      // 0: nothing programmed
        u16 divisor;
    };
    const Case cases[] = {
        {"earlyprintk=serial,ttyS1,115200", 0x2f8, 1},
        {"quiet earlyprintk=serial,0x2e8,57600 ro", 0x2e8, 2},
        {"earlyprintk=vga console=uart8250,io,0x3f8,38400", 0x3f8, 3},
        // earlyprintk decides; console is not looked at once a port is set.
        {"earlyprintk=ttyS0 console=uart,io,0x2f8", 0x3f8, 12},
        {"earlyprintk=serial,ttyS0,9600 earlyprintk=serial,ttyS1,57600", 0x2f8, 2},
        {"earlyprintk= console=uart,io,0x2f8,19200", 0x2f8, 6},
        {"console=ttyS0,115200", 0, 0},
        {"console=uart,io,0", 0, 0},
        {"earlyprintk=vga", 0, 0},
        {"", 0, 0},
        {nullptr, 0, 0},
    };
    for (const Case& c : cases) {
        serial_bench bench(c.cmdline);
        setup_early_serial_from_cmdline();
        const char* what = c.cmdline != nullptr ? c.cmdline : "(no command line)";
        EXPECT_EQ(text_console.serial_base_port, c.port) << what;
        if (c.port == 0) {
            EXPECT_TRUE(bench.ports.events.empty()) << what;
        } else {
            EXPECT_EQ(bench.ports.events, programming(c.port, c.divisor)) << what;
        }
    }
}

TEST(EarlySerial, ConsoleWithoutRateKeepsTheLatchedDivisor) {
    struct Case {
        u8 latch_low;
        u8 latch_high;
        u16 programmed;
    };
    // 6 is 19200 baud; 0x0417 an odd slow one kept exactly; a latch that
    // reads 0 holds no rate and gives 9600.
    const Case cases[] = {{6, 0, 6}, {0x17, 0x04, 0x0417}, {0, 0, 12}};
    for (const Case& c : cases) {
        serial_bench bench("console=uart,io,0x2f8");
        bench.ports.answer = [&](u16 port) -> u8 {
            switch (port) {
            case 0x2f8 + 3: return 0x1b;  // line control: 8 bits, 2 stop bits, even parity
            case 0x2f8: return c.latch_low;
            case 0x2f8 + 1: return c.latch_high;
            default: return 0xff;
            }
        };
        setup_early_serial_from_cmdline();
        std::vector<port_event> expected = {{false, 0x2fb, 0},
                                            {true, 0x2fb, 0x9b},
                                            {false, 0x2f8, 0},
                                            {false, 0x2f9, 0},
                                            {true, 0x2fb, 0x1b}};
        for (const port_event& e : programming(0x2f8, c.programmed, 0x1b))
            expected.push_back(e);
        EXPECT_EQ(bench.ports.events, expected) << int(c.latch_low);
        EXPECT_EQ(text_console.serial_base_port, 0x2f8u);
    }
}

TEST(EarlySerial, UartSetupProgramsAndRecordsThePort) {
    console_bench bench;
    uart_setup(0x3e8, 57600);
    EXPECT_EQ(bench.ports.events, programming(0x3e8, 2));
    EXPECT_EQ(text_console.serial_base_port, 0x3e8u);
    // From now on the console writes to it.
    bench.ports.events.clear();
    console_write("ok");
    EXPECT_EQ(bench.ports.sent_to(0x3e8), "ok");
}

}  // namespace
