// The small BIOS queries: the long-mode hint, the keyboard and SpeedStep.
#include "boot/setup/bios_queries.h"
#include "tests/setup/setup_fixture.h"

namespace {

using setup_test::SetupMachine;

using MachineQueries = SetupMachine;

TEST_F(MachineQueries, LongModeHintAsksForLongModeOnly) {
    long_mode_bios_hint();
    ASSERT_EQ(pc.calls.size(), 1u);
    EXPECT_EQ(pc.calls[0].vector, 0x15);
    EXPECT_EQ(pc.calls[0].in.ax, 0xec00);
    EXPECT_EQ(pc.calls[0].in.bx, 2);
}

TEST_F(MachineQueries, KeyboardStateThenFastestRate) {
    pc.serve(0x16, 0x02, [](bios_registers& r) { r.al = 0x60; });
    keyboard_rate_setup();
    EXPECT_EQ(record.keyboard_status, 0x60);
    ASSERT_EQ(pc.calls.size(), 2u);
    EXPECT_EQ(pc.calls[1].vector, 0x16);
    EXPECT_EQ(pc.calls[1].in.ax, 0x0305);
    EXPECT_EQ(pc.calls[1].in.bx, 0);
}

// The four registers are kept whatever the carry flag says: a BIOS without
// the interface leaves its own values, which the kernel proper judges.
TEST_F(MachineQueries, SpeedStepRegistersAreStoredAsReturned) {
    for (bool carry : {false, true}) {
        SetUp();
        pc.serve(0x15, 0xe9, [carry](bios_registers& r) {
            EXPECT_EQ(r.ax, 0xe980);
            EXPECT_EQ(r.edx, SPEEDSTEP_SIGNATURE);
            r.eax = 0x11;
            r.ebx = 0x22;
            r.ecx = 0x33;
            r.edx = 0x44;
            if (!carry)
                r.eflags &= ~EFLAGS_CARRY;
        });
        speedstep_query();
        EXPECT_EQ(record.speedstep_info[0], 0x11u);
        EXPECT_EQ(record.speedstep_info[1], 0x22u);
        EXPECT_EQ(record.speedstep_info[2], 0x33u);
        EXPECT_EQ(record.speedstep_info[3], 0x44u);
    }
}

}  // namespace
