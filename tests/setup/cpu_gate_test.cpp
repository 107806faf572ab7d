// The setup's CPU gate on the fake processor: levels, missing features and
// their names, and the vendor fix-ups.
#include <string>
#include <vector>

#include "boot/setup/cpu_gate.h"
#include "tests/setup/setup_fixture.h"

namespace {

using setup_test::SetupMachine;

// Vendor strings as CPUID leaf 0 returns them: EBX, EDX, ECX.
constexpr cpuid_regs vendor(u32 max_leaf, const char (&name)[13]) {
    // Packs four characters with the first in the lowest byte: "Genu" becomes 0x756e6547. The cast
    // to u8 comes first so that a negative char isn't sign-extended over the higher bytes.
    auto word = [&](int at) {
        return u32(u8(name[at])) | u32(u8(name[at + 1])) << 8 | u32(u8(name[at + 2])) << 16 |
               u32(u8(name[at + 3])) << 24;
    };
    // The fields run EAX, EBX, ECX, EDX, so the name's last four characters stand before its
    // middle four.
    return {max_leaf, word(0), word(8), word(4)};
}

constexpr u32 ALL_REQUIRED = CPU_REQUIRED_LEAF1_EDX;
// The family sits in bits 8 to 11 of leaf 1 EAX, above the model in bits 4 to 7 and the stepping
// in bits 0 to 3.
constexpr u32 FAMILY_6 = 0x600;
constexpr u32 FAMILY_15 = 0xf00;

class CpuGate : public SetupMachine {
protected:
    fake_cpu::processor& cpu = fake_cpu::cpu();

    // Long mode is bit 29 of EDX in leaf 0x80000001; leaf 0x80000000 announces that this extended
    // leaf exists.
    void processor(const char (&name)[13], u32 leaf1_eax, u32 leaf1_edx, bool long_mode) {
        cpu.set_cpuid(0, vendor(0xd, name));
        cpu.set_cpuid(1, {leaf1_eax, 0, 0, leaf1_edx});
        cpu.set_cpuid(0x80000000, {0x80000008, 0, 0, 0});
        cpu.set_cpuid(0x80000001, {0, 0, 0, long_mode ? 0x20000000u : 0u});
    }
};

TEST_F(CpuGate, SixtyFourBitProcessorPasses) {
    processor("GenuineIntel", FAMILY_6 | 0x3a, ALL_REQUIRED, true);
    EXPECT_EQ(cpu_gate_check(), 0);
    EXPECT_EQ(setup_cpu.cpu_level, 64u);
    EXPECT_EQ(pc.teletype, "");
}

TEST_F(CpuGate, WithoutLongModeOnlyTheLevelIsNamed) {
    struct Case {
        const char* what;
        u32 max_leaf;
        u32 leaf1_eax;
        const char* level_name;
    };
    const Case cases[] = {
        {"family 6", 0xd, FAMILY_6 | 0x0f, "i686"},
        {"family 15 reads as i686", 0xd, FAMILY_15 | 0x6b, "i686"},
        {"family 5", 0xd, 0x500, "i586"},
        {"no leaf 1: level 4", 0, FAMILY_6, "i486"},
    };
    for (const Case& c : cases) {
        SetUp();
        processor("AuthenticAMD", c.leaf1_eax, 0, false);  // no required feature at all
        // Must follow processor(), which sets the highest leaf to 0xd. With a highest leaf of 0,
        // the family 6 value in leaf 1 must be ignored and the level stays at 4.
        cpu.set_cpuid(0, vendor(c.max_leaf, "AuthenticAMD"));
        EXPECT_EQ(cpu_gate_check(), -1) << c.what;
        EXPECT_EQ(pc.teletype, std::string("This kernel requires an x86-64 CPU, but only detected an ") + c.level_name +
                                   " CPU.\r\n")
            << c.what;
    }
}

TEST_F(CpuGate, MissingFeaturesAreListedByName) {
    // The removed bits are 6, 8 and 26, and the names pae, cx8 and sse2 are printed in that order,
    // lowest bit first.
    processor("GenuineIntel", FAMILY_6 | 0x1a, ALL_REQUIRED & ~0x04000140u, true);
    EXPECT_EQ(cpu_gate_check(), -1);
    EXPECT_EQ(pc.teletype, "This kernel requires the following features not present on the CPU:\r\npae cx8 sse2 \r\n");
    EXPECT_EQ(missing_feature_words[0], 0x04000140u);
    // Bit 0 stands for feature word 0, the one word with something missing here.
    EXPECT_EQ(missing_feature_mask(), 1u);
}

TEST_F(CpuGate, AmdWithSseSwitchedOffIsFixed) {
    processor("AuthenticAMD", FAMILY_15, ALL_REQUIRED & ~0x06000000u, true);
    // Bit 15 is what the fix-up must clear; 0x10 is an unrelated bit that must survive.
    cpu.msrs[0xc0010015] = 0x8000 | 0x10;
    // The features appear in leaf 1 as soon as bit 15 is cleared, so the gate passes just if it
    // reads CPUID again after the write.
    cpu.on_msr_write = [this](u32 index, u64 value) {
        if (index == 0xc0010015 && (value & 0x8000) == 0)
            cpu.set_cpuid(1, {FAMILY_15, 0, 0, ALL_REQUIRED});
    };
    EXPECT_EQ(cpu_gate_check(), 0);
    EXPECT_EQ(cpu.msrs[0xc0010015], 0x10u);
    EXPECT_EQ(pc.teletype, "");
}

TEST_F(CpuGate, AmdThatStaysWithoutSseIsRefused) {
    // No write hook is installed, so leaf 1 stays the same whatever the fix-up does.
    processor("AuthenticAMD", FAMILY_15, ALL_REQUIRED & ~0x04000000u, true);
    EXPECT_EQ(cpu_gate_check(), -1);
    EXPECT_EQ(pc.teletype, "This kernel requires the following features not present on the CPU:\r\nsse2 \r\n");
}

TEST_F(CpuGate, CentaurCx8IsSwitchedOnFromModel6) {
    for (u32 model : {5u, 6u}) {
        SetUp();
        processor("CentaurHauls", FAMILY_6 | (model << 4), ALL_REQUIRED & ~0x100u, true);
        cpu.msrs[0x1107] = 0x100;
        EXPECT_EQ(cpu_gate_check(), model > 5 ? 0 : -1) << model;
        // The fix-up adds 0x82 to the old 0x100. Leaf 1 still lacks cx8 afterwards, so model 6
        // passes through the gate's own feature record; for model 5 the register isn't touched.
        EXPECT_EQ(cpu.msrs[0x1107], model > 5 ? 0x182u : 0x100u) << model;
    }
}

TEST_F(CpuGate, TransmetaShowsAllFeaturesWithItsMaskOpened) {
    processor("GenuineTMx86", 0x500, ALL_REQUIRED & ~0x8000u, true);
    cpu.msrs[0x80860004] = 0x1234567800ff00ffull;
    std::vector<u64> writes;
    // The missing feature shows once the low half is all ones, so the gate has to read CPUID
    // between its two writes. The expected values keep the upper half and end with the original
    // mask.
    cpu.on_msr_write = [&](u32 index, u64 value) {
        writes.push_back(value);
        if (index == 0x80860004 && u32(value) == 0xffffffffu)
            cpu.set_cpuid(1, {0x500, 0, 0, ALL_REQUIRED});
    };
    EXPECT_EQ(cpu_gate_check(), 0);
    EXPECT_EQ(writes, (std::vector<u64>{0x12345678ffffffffull, 0x1234567800ff00ffull}));
}

// The fix-ups run only when every missing bit is in word 0, so a Pentium M
// (no long mode, PAE hidden) hears only that it is not a 64-bit processor.
TEST_F(CpuGate, PentiumMIsRefusedByItsLevel) {
    give_cmdline("forcepae");
    // PAE is bit 6, and 0xd0 is model 13. The forcepae option given above must not change the
    // outcome.
    processor("GenuineIntel", FAMILY_6 | 0xd0, ALL_REQUIRED & ~0x40u, false);
    EXPECT_EQ(cpu_gate_check(), -1);
    EXPECT_EQ(pc.teletype, "This kernel requires an x86-64 CPU, but only detected an i686 CPU.\r\n");
}

TEST_F(CpuGate, LevelNames) {
    EXPECT_STREQ(cpu_level_name(64), "x86-64");
    EXPECT_STREQ(cpu_level_name(15), "i686");
    EXPECT_STREQ(cpu_level_name(3), "i386");
}

}  // namespace
