// The A20 gate against a modelled PC: the wrap test, the BIOS, the 8042
// keyboard controller in its states, and the fast gate.
#include <cstring>

#include "boot/setup/a20.h"
#include "boot/setup/far_memory.h"
#include "tests/setup/setup_fixture.h"

namespace {

using setup_test::SetupMachine;

class A20 : public SetupMachine {
protected:
    std::vector<fake_cpu::port_access> writes_to(u16 port) const {
        std::vector<fake_cpu::port_access> out;
        for (const auto& a : fake_cpu::cpu().port_log)
            if (a.is_write && a.port == port)
                out.push_back(a);
        return out;
    }
};

TEST_F(A20, WrapTestSeesTheLineAndRestoresTheVector) {
    far_write32(0, 0x200, 0x12345678);
    for (bool on : {true, false}) {
        pc.a20 = on;
        EXPECT_EQ(a20_is_on(A20_EFFORT.quick_tries) != 0, on);
        EXPECT_EQ(far_read32(0, 0x200), 0x12345678u);
    }
    // A value that happens to match above 1 MiB is not taken for a wrap:
    // the next try writes another. Memory above 1 MiB holds what the first
    // try writes (the saved word plus one).
    pc.a20 = true;
    const u32 first_try = 0x12345679;
    std::memcpy(&pc.low_memory[0x100200], &first_try, sizeof(first_try));
    EXPECT_EQ(a20_is_on(1), 0u);
    EXPECT_NE(a20_is_on(2), 0u);
    EXPECT_EQ(far_read32(0, 0x200), 0x12345678u);
}

TEST_F(A20, AlreadyOnNeedsNoCallAndNoPortWrite) {
    EXPECT_EQ(a20_gate_open(), 0);
    EXPECT_TRUE(pc.calls.empty());
    for (const auto& a : fake_cpu::cpu().port_log)
        EXPECT_FALSE(a.is_write && a.port != 0x80) << std::hex << a.port;
}

TEST_F(A20, BiosOpensIt) {
    pc.a20 = false;
    EXPECT_EQ(a20_gate_open(), 0);
    EXPECT_EQ(pc.bios_a20_requests, 1u);
    EXPECT_EQ(pc.kbc.output_port_writes, 0u);
}

TEST_F(A20, KeyboardControllerOpensIt) {
    pc.a20 = false;
    pc.bios_a20_works = false;
    pc.kbc.pending_output = 3;  // stale keyboard bytes are read away first
    EXPECT_EQ(a20_gate_open(), 0);
    EXPECT_EQ(pc.kbc.output_port_writes, 1u);
    EXPECT_EQ(pc.kbc.pending_output, 0u);
    const std::vector<fake_cpu::port_access> to_64 = writes_to(0x64);
    ASSERT_EQ(to_64.size(), 2u);
    EXPECT_EQ(to_64[0].value, 0xd1u);  // write output port
    EXPECT_EQ(to_64[1].value, 0xffu);  // null command
    EXPECT_EQ(writes_to(0x60), (std::vector<fake_cpu::port_access>{{0x60, 1, true, 0xdf}}));
    EXPECT_TRUE(writes_to(0x92).empty());
}

TEST_F(A20, FastGateWhenTheControllerCannotHelp) {
    struct Case {
        const char* what;
        bool present, stuck, drives_a20;
    };
    const Case cases[] = {
        {"no controller: 32 reads of 0xff", false, false, true},
        {"input buffer never empties", true, true, true},
        {"controller without the A20 line", true, false, false},
    };
    for (const Case& c : cases) {
        SetUp();
        pc.a20 = false;
        pc.bios_a20_works = false;
        pc.kbc.present = c.present;
        pc.kbc.input_stuck = c.stuck;
        pc.kbc.drives_a20 = c.drives_a20;
        pc.fast_gate = 0x01;  // the reset bit as some firmware leaves it
        EXPECT_EQ(a20_gate_open(), 0) << c.what;
        // Written back with A20 set and the reset bit clear.
        EXPECT_EQ(writes_to(0x92), (std::vector<fake_cpu::port_access>{{0x92, 1, true, 0x02}})) << c.what;
        EXPECT_EQ(pc.kbc.output_port_writes, c.drives_a20 ? 0u : 1u) << c.what;
    }
}

TEST_F(A20, AbsentControllerIsGivenUpAfter32Reads) {
    pc.kbc.present = false;
    EXPECT_EQ(kbc_wait_input_empty(), -1);
    u32 status_reads = 0;
    for (const auto& a : fake_cpu::cpu().port_log)
        status_reads += !a.is_write && a.port == 0x64;
    EXPECT_EQ(status_reads, 32u);
}

TEST_F(A20, StuckControllerIsGivenUpAfterItsPolls) {
    pc.kbc.input_stuck = true;
    EXPECT_EQ(kbc_wait_input_empty(), -1);
    u32 status_reads = 0;
    for (const auto& a : fake_cpu::cpu().port_log)
        status_reads += !a.is_write && a.port == 0x64;
    EXPECT_EQ(status_reads, 100000u);
}

// Every method in every attempt, in order, then the failure.
TEST_F(A20, StuckLineFailsAfterEveryAttempt) {
    EXPECT_EQ(A20_EFFORT.attempts, 255u);
    EXPECT_EQ(A20_EFFORT.quick_tries, 32u);
    EXPECT_EQ(A20_EFFORT.slow_tries, 0x200000u);

    pc.a20 = false;
    pc.bios_a20_works = false;
    pc.kbc.drives_a20 = false;
    pc.fast_gate_present = false;
    const a20_effort small = {A20_EFFORT.attempts, 4, 16};
    EXPECT_EQ(a20_gate_open(small), -1);
    EXPECT_EQ(pc.bios_a20_requests, 255u);
    EXPECT_EQ(pc.kbc.output_port_writes, 255u);
    EXPECT_EQ(writes_to(0x92).size(), 255u);
    // The vector the wrap test borrows is back as it was.
    EXPECT_EQ(far_read32(0, 0x200), 0u);
}

}  // namespace
