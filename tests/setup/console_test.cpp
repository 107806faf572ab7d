// The setup's console: BIOS teletype always, the serial port once chosen.
#include "tests/setup/setup_fixture.h"

namespace {

using setup_test::SetupMachine;

using ConsoleTest = SetupMachine;

TEST_F(ConsoleTest, TeletypeOnlyWithoutSerialPort) {
    setup_write_string("A\nB");
    EXPECT_EQ(pc.teletype, "A\r\nB");
    EXPECT_TRUE(pc.serial_output.empty());
    ASSERT_EQ(pc.calls.size(), 4u);
    for (const auto& call : pc.calls) {
        EXPECT_EQ(call.vector, 0x10);
        EXPECT_EQ(call.in.ah, 0x0e);
        EXPECT_EQ(call.in.bx, 0x0007);  // page 0, colour 7
        EXPECT_EQ(call.in.cx, 1);
    }
    // Only the BIOS was reached: no port access at all.
    EXPECT_TRUE(fake_cpu::cpu().port_log.empty());
}

TEST_F(ConsoleTest, SerialPortGetsTheSameCharacters) {
    setup_serial_base = 0x2f8;
    setup_write_string("ok\n");
    EXPECT_EQ(pc.teletype, "ok\r\n");
    EXPECT_EQ(pc.serial_output[0x2f8], "ok\r\n");
    EXPECT_EQ(pc.serial_output.count(0x3f8), 0u);
}

TEST_F(ConsoleTest, PrintfFormatsWritesAndCountsWhatItWrote) {
    setup_serial_base = 0x3f8;
    EXPECT_EQ(setup_printf("%s=%d\n", "x", 42), 5);
    EXPECT_EQ(pc.teletype, "x=42\r\n");
    EXPECT_EQ(pc.serial_output[0x3f8], "x=42\r\n");

    // Longer output is cut at its 1,024-byte buffer.
    pc.teletype.clear();
    const std::string long_text(3000, 'q');
    EXPECT_EQ(setup_printf("%s", long_text.c_str()), 1023);
    EXPECT_EQ(pc.teletype, std::string(1023, 'q'));
}

TEST_F(ConsoleTest, DelayWritesZeroToPort80) {
    fake_cpu::cpu().quiet_ports.clear();
    port_delay();
    const std::vector<fake_cpu::port_access> expected = {{0x80, 1, true, 0}};
    EXPECT_EQ(fake_cpu::cpu().port_log, expected);
}

}  // namespace
