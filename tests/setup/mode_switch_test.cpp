// The switch to protected mode on the modelled PC: what is quieted, in which
// order, the descriptor tables and the jump.
#include "boot/setup/a20.h"
#include "boot/setup/far_memory.h"
#include "boot/setup/mode_switch.h"
#include "tests/setup/setup_fixture.h"

namespace {

using setup_test::SetupMachine;

class ModeSwitch : public SetupMachine {
protected:
    pc_bios::protected_mode_entered jump() {
        try {
            protected_mode_switch();
        } catch (const pc_bios::protected_mode_entered& entered) {
            return entered;
        }
        ADD_FAILURE() << "protected_mode_switch returned";
        return {};
    }

    // Port writes other than the delay port, in order.
    std::vector<std::pair<u16, u32>> port_writes() const {
        std::vector<std::pair<u16, u32>> out;
        for (const auto& a : fake_cpu::cpu().port_log)
            if (a.is_write)
                out.push_back({a.port, a.value});
        return out;
    }
};

TEST_F(ModeSwitch, QuietsTheMachineLoadsTablesAndJumps) {
    record.header.protected_entry_address = 0x100000;
    const auto entered = jump();
    EXPECT_EQ(entered.entry, 0x100000u);
    EXPECT_EQ(entered.record, pc.segment * 16u + setup_offset(&setup_boot_record));

    EXPECT_FALSE(fake_cpu::cpu().interrupt_flag);
    const std::vector<std::pair<u16, u32>> expected = {
        {0x70, 0x80},             // NMI off
        {0xf0, 0}, {0xf1, 0},     // coprocessor
        {0xa1, 0xff}, {0x21, 0xfb},  // all masked but the cascade
    };
    EXPECT_EQ(port_writes(), expected);

    EXPECT_EQ(pc.idt_loads, 1u);
    EXPECT_EQ(pc.idt_limit, 0);
    EXPECT_EQ(pc.idt_base, 0u);
    EXPECT_EQ(pc.gdt_loads, 1u);
    EXPECT_EQ(pc.gdt_limit, 0x27);
    EXPECT_EQ(pc.gdt_base, pc.segment * 16u + setup_offset(boot_gdt));
    EXPECT_TRUE(pc.hook_calls.empty());
}

TEST_F(ModeSwitch, DescriptorsAreFlatCodeDataAndTheTss) {
    const u64 expected[BOOT_GDT_ENTRIES] = {0, 0, 0x00cf9b000000ffff, 0x00cf93000000ffff, 0x0000890010000067};
    for (u32 i = 0; i < BOOT_GDT_ENTRIES; ++i)
        EXPECT_EQ(boot_gdt[i], expected[i]) << i;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(boot_gdt) % 8, 0u);
}

TEST_F(ModeSwitch, LoadersHookReplacesInterruptShutOff) {
    record.header.real_mode_hook = 0x12340010;
    jump();
    EXPECT_EQ(pc.hook_calls, std::vector<u32>{0x12340010});
    EXPECT_TRUE(fake_cpu::cpu().interrupt_flag);
    EXPECT_EQ(fake_cpu::cpu().interrupt_disables, 0u);
    for (const auto& w : port_writes())
        EXPECT_NE(w.first, 0x70);
    EXPECT_EQ(pc.gdt_loads, 1u);
}

TEST_F(ModeSwitch, A20TurnedOffIsTurnedBackOn) {
    pc.a20 = false;
    jump();
    EXPECT_TRUE(pc.a20);
}

// With A20 off at the start, the line is open before the coprocessor and the
// interrupt controllers are written (NMI is off before either).
TEST_F(ModeSwitch, OpensA20BeforeTheCoprocessorAndPicWrites) {
    pc.a20 = false;
    std::vector<std::pair<u16, bool>> writes;  // port, A20 on at the write
    fake_cpu::processor& cpu = fake_cpu::cpu();
    cpu.on_port_write = [&writes, next = cpu.on_port_write](u16 port, u8 width, u32 value) {
        if (port == 0x70 || port == 0xf0 || port == 0xf1 || port == 0xa1 || port == 0x21)
            writes.push_back({port, pc_bios::pc().a20});
        next(port, width, value);
    };
    jump();
    const std::vector<std::pair<u16, bool>> expected = {
        {0x70, false}, {0xf0, true}, {0xf1, true}, {0xa1, true}, {0x21, true}};
    EXPECT_EQ(writes, expected);
}

TEST_F(ModeSwitch, StuckA20HaltsWithItsMessage) {
    pc.a20 = false;
    pc.bios_a20_works = false;
    pc.kbc.drives_a20 = false;
    pc.fast_gate_present = false;
    // Every attempt, with short wrap tests (the full ones take a billion
    // memory round trips; a20_test covers the attempts).
    EXPECT_THROW(protected_mode_switch({A20_EFFORT.attempts, 2, 2}), fake_cpu::halted);
    EXPECT_EQ(pc.teletype, "A20 gate not responding, unable to boot...\r\n");
    EXPECT_EQ(pc.bios_a20_requests, A20_EFFORT.attempts);
    EXPECT_EQ(pc.gdt_loads, 0u);
}

}  // namespace
