// The fake processor that every host test of privileged code stands on.
#include <gtest/gtest.h>

#include "platform/fake_cpu/fake_cpu.h"

namespace {

// Exercises the simulated processor through the same wrappers that privileged code calls, such as
// raw_cpuid, port_in8 and read_msr. A test puts answers, scripts or hooks on the object
// fake_cpu::cpu() returns, runs a wrapper, then checks the result, the recorded state or the
// exception thrown. That object outlives a single test, so SetUp resets it first; otherwise
// scripts, logs and counters would carry over.
class FakeCpu : public ::testing::Test {
protected:
    void SetUp() override { fake_cpu::reset(); }
};

TEST_F(FakeCpu, CpuidExactSubleafWinsOverLeafWideAnswer) {
    fake_cpu::cpu().set_cpuid(7, {1, 2, 3, 4});
    fake_cpu::cpu().set_cpuid(7, 1, {5, 6, 7, 8});
    // Subleaf 0 has no entry of its own, so it falls back to the leaf-wide answer, while subleaf 1
    // gets its exact one.
    EXPECT_EQ(raw_cpuid(7, 0).ebx, 2u);
    EXPECT_EQ(raw_cpuid(7, 1).ebx, 6u);
    EXPECT_EQ(raw_cpuid(8, 0).eax, 0u);
}

TEST_F(FakeCpu, PortReadsFollowScriptThenFixedValueThenAllOnesAndAreLogged) {
    auto& p = fake_cpu::cpu();
    p.port_reads[0x3fd] = {0x00, 0x20};
    p.port_values[0x3fd] = 0x60;
    EXPECT_EQ(port_in8(0x3fd), 0x00);
    EXPECT_EQ(port_in8(0x3fd), 0x20);
    EXPECT_EQ(port_in8(0x3fd), 0x60);
    EXPECT_EQ(port_in16(0x80), 0xffff);
    port_out8(0x3f8, 'A');
    ASSERT_EQ(p.port_log.size(), 5u);
    // The three reads of 0x3fd take entries 0 to 2, so the 16-bit read of 0x80 is entry 3.
    EXPECT_EQ(p.port_log[3], (fake_cpu::port_access{0x80, 2, false, 0xffff}));
    EXPECT_EQ(p.port_log[4], (fake_cpu::port_access{0x3f8, 1, true, 'A'}));
}

TEST_F(FakeCpu, HaltThrowsSoTestsCanCatchTheStop) {
    EXPECT_THROW(cpu_halt(), fake_cpu::halted);
    EXPECT_EQ(fake_cpu::cpu().halts, 1u);
}

TEST_F(FakeCpu, RdrandFollowsScriptIncludingFailures) {
    fake_cpu::cpu().rdrand_answers = {std::nullopt, 42};
    u64 v = 0;
    EXPECT_FALSE(rdrand64(&v));
    EXPECT_TRUE(rdrand64(&v));
    EXPECT_EQ(v, 42u);
    // The script is used up here, yet the call still succeeds; its value is left unchecked.
    EXPECT_TRUE(rdrand64(&v));
}

TEST_F(FakeCpu, LoadIdtRecordsLimitAndBase) {
    // Little-endian, limit first: ff 01 gives 0x1ff, then 00 10 20 30 and four zero bytes give
    // base 0x30201000.
    const u8 descriptor[10] = {0xff, 0x01, 0x00, 0x10, 0x20, 0x30, 0, 0, 0, 0};
    load_idt(descriptor);
    EXPECT_EQ(fake_cpu::cpu().idt_limit, 0x1ff);
    EXPECT_EQ(fake_cpu::cpu().idt_base, 0x302010u << 8);
}

TEST_F(FakeCpu, EncryptedGuestInstructionsWithoutHypervisorAreRefused) {
    EXPECT_THROW(vmgexit(), fake_cpu::unexpected_instruction);
    EXPECT_THROW(pvalidate(0x1000, 0, 1), fake_cpu::unexpected_instruction);
    EXPECT_THROW(rmpadjust(0x1000, 0, 1), fake_cpu::unexpected_instruction);
}

TEST_F(FakeCpu, SvsmSequenceSetsPendingBeforeExitAndExchangesAfter) {
    u8 pending = 0;
    u8 seen_during_exit = 0;
    fake_cpu::cpu().on_vmgexit = [&](svsm_call_registers* regs, volatile u8* p) {
        ASSERT_NE(regs, nullptr);
        seen_during_exit = *p;
        regs->rax = 0;
        *p = 0;  // the SVSM took the call
    };
    svsm_call_registers regs{1, 2, 3, 4, 5};
    EXPECT_EQ(svsm_vmgexit(&regs, &pending, 0), 0);
    EXPECT_EQ(seen_during_exit, 1);
    // The hook changed only rax, so r9 must come back with the 5 it went in with.
    EXPECT_EQ(regs.rax, 0u);
    EXPECT_EQ(regs.r9, 5u);
}

}  // namespace

namespace {

TEST_F(FakeCpu, FaultingMsrsRaiseGeneralProtectionBothWays) {
    auto& p = fake_cpu::cpu();
    p.faulting_msrs.insert(0xc0010131);
    EXPECT_THROW(read_msr(0xc0010131), fake_cpu::general_protection);
    EXPECT_THROW(write_msr(0xc0010131, 1), fake_cpu::general_protection);
    // The refused write must leave no entry behind.
    EXPECT_EQ(p.msrs.count(0xc0010131), 0u);
    write_msr(0xc0010130, 5);
    EXPECT_EQ(read_msr(0xc0010130), 5u);
}

TEST_F(FakeCpu, QemuModelsAnswerLeavesBeyondTheRangeWithTheHighestBasicLeaf) {
    using fake_cpu::qemu_model;
    struct Case {
        qemu_model model;
        u32 highest_extended, beyond_eax;
    };
    constexpr Case cases[] = {
        {qemu_model::qemu64, 0x8000000a, 0x0},
        {qemu_model::epyc, 0x8000001e, 0x7},
        {qemu_model::epyc_milan, 0x8000001e, 0x207},
        {qemu_model::max, 0x8000000a, 0x207},
    };
    for (const Case& c : cases) {
        // SetUp runs once per test, not per model, so each pass clears the previous model itself.
        fake_cpu::reset();
        fake_cpu::use_qemu_model(fake_cpu::cpu(), c.model);
        EXPECT_EQ(raw_cpuid(0x80000000, 0).eax, c.highest_extended);
        // Leaf 0x8000001f lies above every highest_extended here. Bit 1 means SEV in that leaf and
        // is set in 0x7 and 0x207, so code that skips the range check would see SEV where there is
        // none.
        EXPECT_EQ(raw_cpuid(0x8000001f, 0).eax, c.beyond_eax);
        EXPECT_EQ(raw_cpuid(0x8000001f, 0).ebx, raw_cpuid(0xd, 0).ebx);
    }
}

TEST_F(FakeCpu, ReadThroughTableSeesTheWordOrTheTestsCiphertext) {
    auto& p = fake_cpu::cpu();
    volatile u64 word = 0x1122334455667788ull;
    EXPECT_EQ(read_through_table(0x5000, &word), 0x1122334455667788ull);
    p.on_read_through_table = [](u64 table, u64 stored) { return stored ^ table; };
    // The hook gets the table address and the stored word; the low half-word 0x7788 reads as
    // 0x8788.
    EXPECT_EQ(read_through_table(0xf000, &word), 0x1122334455667788ull ^ 0xf000);
    EXPECT_EQ(p.tables_read_through, (std::vector<u64>{0x5000, 0xf000}));
    EXPECT_THROW(halt_with_unusable_stack(), fake_cpu::halted);
    EXPECT_EQ(p.unusable_stack_halts, 1u);
}

}  // namespace
