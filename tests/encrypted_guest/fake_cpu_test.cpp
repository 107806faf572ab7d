// The fake processor that every host test of privileged code stands on.
#include <gtest/gtest.h>

#include "platform/fake_cpu/fake_cpu.h"

namespace {

class FakeCpu : public ::testing::Test {
protected:
    void SetUp() override { fake_cpu::reset(); }
};

TEST_F(FakeCpu, CpuidExactSubleafWinsOverLeafWideAnswer) {
    fake_cpu::cpu().set_cpuid(7, {1, 2, 3, 4});
    fake_cpu::cpu().set_cpuid(7, 1, {5, 6, 7, 8});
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
    EXPECT_TRUE(rdrand64(&v));
}

TEST_F(FakeCpu, LoadIdtRecordsLimitAndBase) {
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
    EXPECT_EQ(regs.rax, 0u);
    EXPECT_EQ(regs.r9, 5u);
}

}  // namespace
