// The default port routines reach the processor's port instructions with
// value and port the right way round.
#include <gtest/gtest.h>

#include "boot/core/console.h"
#include "platform/fake_cpu/fake_cpu.h"

namespace {

// Runs the port routines against a fake processor that logs each access as port, width in bytes,
// write flag and value. The first test calls them directly, value before port for writes; the
// second reaches them through port_access_table, which must be filled before console_write runs.
TEST(DefaultPortRoutines, ReachThePortInstructions) {
    fake_cpu::reset();
    fake_cpu::cpu().port_reads[0x3fd].push_back(0x60);
    EXPECT_EQ(port_read8(0x3fd), 0x60);
    port_write8(0x41, 0x3f8);
    port_write16(0x1234, 0x3d4);
    const std::vector<fake_cpu::port_access> expected = {
        {0x3fd, 1, false, 0x60},
        {0x3f8, 1, true, 0x41},
        {0x3d4, 2, true, 0x1234},
    };
    EXPECT_EQ(fake_cpu::cpu().port_log, expected);
}

TEST(DefaultPortRoutines, DriveTheConsoleOnceInstalled) {
    fake_cpu::reset();
    port_access_table = {port_read8, port_write8, port_write16};
    text_console = {};
    text_console.serial_base_port = 0x2f8;
    // This is the serial base plus 5, which the console reads before each byte it sends.
    fake_cpu::cpu().port_values[0x2fd] = 0x20;
    console_write("\n");
    // One newline goes out as '\r' then '\n', each after its own status read.
    const std::vector<fake_cpu::port_access> expected = {
        {0x2fd, 1, false, 0x20},
        {0x2f8, 1, true, '\r'},
        {0x2fd, 1, false, 0x20},
        {0x2f8, 1, true, '\n'},
    };
    EXPECT_EQ(fake_cpu::cpu().port_log, expected);
    // Clears both globals so later tests do not inherit the installed routines or the serial port.
    port_access_table = {};
    text_console = {};
}

}  // namespace
