// CPU feature probing on the fake processor.
#include <gtest/gtest.h>

#include <string>

#include "boot/core/cpu_features.h"
#include "platform/fake_cpu/fake_cpu.h"

namespace {

// Scripts a fake processor's cpuid answers, CR0 and FPU words, runs the feature probe and checks
// the record it fills in stub_cpu_data. Processor and record are both global, so they are reset
// before each test and again for each table case. Answers have to be scripted before the first
// probe or feature question, because later questions use the stored result. Register values are
// listed as EAX, EBX, ECX, EDX, whereas the vendor text reads EBX, EDX, ECX.
constexpr cpuid_regs INTEL_VENDOR{0x16, 0x756e6547, 0x6c65746e, 0x49656e69};  // "GenuineIntel"

struct probe_fixture : ::testing::Test {
    void SetUp() override {
        fake_cpu::reset();
        // Also clears cpu_features_probed; if it stayed set, a feature question would answer from
        // the previous test's record.
        stub_cpu_data = {};
    }
    void TearDown() override { stub_cpu_data = {}; }
    // Bound once, yet the table loops call reset and keep using it, so reset must leave the same
    // object in place.
    fake_cpu::processor& cpu = fake_cpu::cpu();
};

using CpuProbe = probe_fixture;

TEST_F(CpuProbe, FillsVendorFamilyModelAndTheFeatureWords) {
    cpu.set_cpuid(0, INTEL_VENDOR);
    cpu.set_cpuid(1, {0x000306a9, 0, 0x7fbae3ff, 0xbfebfbff});
    cpu.set_cpuid(7, 0, {0, 0, 0x00010004, 0});
    // Subleaf 1 answers with a different value, so word 16 shows that the probe asked for subleaf
    // 0.
    cpu.set_cpuid(7, 1, {0, 0, 0xdead, 0});
    cpu.set_cpuid(0x80000000, {0x80000008, 0, 0, 0});
    cpu.set_cpuid(0x80000001, {0, 0, 0x00000121, 0x2c100800});
    probe_cpu_features();
    const cpu_data& d = stub_cpu_data;
    EXPECT_EQ(std::string(d.cpu_vendor_id, 12), "GenuineIntel");
    EXPECT_EQ(d.cpu_family, 6u);
    EXPECT_EQ(d.cpu_level, 6u);
    EXPECT_EQ(d.cpu_model, 0x3au);  // model 0xa plus extended model 3
    // Leaf 1 fills word 0 from EDX and word 4 from ECX, leaf 7 fills word 16 from ECX, and leaf
    // 0x80000001 fills word 1 from EDX and word 6 from ECX.
    EXPECT_EQ(d.cpu_feature_words[0], 0xbfebfbffu);
    EXPECT_EQ(d.cpu_feature_words[4], 0x7fbae3ffu);
    EXPECT_EQ(d.cpu_feature_words[16], 0x00010004u);
    EXPECT_EQ(d.cpu_feature_words[1], 0x2c100800u);
    EXPECT_EQ(d.cpu_feature_words[6], 0x00000121u);
    for (u32 w : {2u, 3u, 5u, 7u, 15u, 17u, 21u})
        EXPECT_EQ(d.cpu_feature_words[w], 0u) << w;
    EXPECT_EQ(d.cpu_features_probed, 1);
}

TEST_F(CpuProbe, LeafLimitsDecideWhatIsRead) {
    struct Case {
        const char* what;
        u32 max_leaf;
        u32 max_extended;
        // Holds the family in bits 8 to 11, the model in bits 4 to 7 and the extended model in
        // bits 16 to 19. 0x00020f4c is family 15, model 4, extended model 2, hence 0x24;
        // 0x0001052c is family 5 and stays at model 2.
        u32 family_eax;
        u32 word0, word1, word4, word16, model;
    };
    // Every leaf answers; the maxima alone decide what the probe reads.
    const Case cases[] = {
        {"no leaf 1: word 0 holds the FPU probe's bit", 0, 0, 0x00000f00, 0x1, 0, 0, 0, 0},
        {"leaf 6 maximum: leaf 7 unread", 6, 0x80000001, 0x00000f00, 0x11, 0x22, 0x44, 0, 0},
        {"extended maximum too large", 7, 0x80010000, 0x00000f00, 0x11, 0, 0x44, 0x88, 0},
        {"extended maximum below 0x80000001", 7, 0x80000000, 0x00000f00, 0x11, 0, 0x44, 0x88, 0},
        {"leaf maximum above 0xffff", 0x10000, 0x80000001, 0x00000f00, 0x1, 0x22, 0, 0x88, 0},
        {"family 5 ignores the extended model", 1, 0, 0x0001052c, 0x11, 0, 0x44, 0, 2},
        {"family 15 adds it", 1, 0, 0x00020f4c, 0x11, 0, 0x44, 0, 0x24},
    };
    for (const Case& c : cases) {
        fake_cpu::reset();
        stub_cpu_data = {};
        cpu.set_cpuid(0, {c.max_leaf, 0, 0, 0});
        // EDX 0x11 already contains bit 0, the FPU bit, so word 0 equals the leaf's answer
        // whenever leaf 1 is read.
        cpu.set_cpuid(1, {c.family_eax, 0, 0x44, 0x11});
        cpu.set_cpuid(7, {0, 0, 0x88, 0});
        cpu.set_cpuid(0x80000000, {c.max_extended, 0, 0, 0});
        cpu.set_cpuid(0x80000001, {0, 0, 0x66, 0x22});
        probe_cpu_features();
        const cpu_data& d = stub_cpu_data;
        EXPECT_EQ(d.cpu_feature_words[0], c.word0) << c.what;
        EXPECT_EQ(d.cpu_feature_words[1], c.word1) << c.what;
        EXPECT_EQ(d.cpu_feature_words[4], c.word4) << c.what;
        EXPECT_EQ(d.cpu_feature_words[16], c.word16) << c.what;
        EXPECT_EQ(d.cpu_model, c.model) << c.what;
    }
}

TEST_F(CpuProbe, FpuProbeClearsEmulationAndTaskSwitchedAndTestsTheWords) {
    struct Case {
        u64 cr0;
        // Status word, then control word. 0x037f and 0x003f both pass, so bits 6, 8 and 9 do not
        // matter, while bit 12 in 0x137f fails.
        fpu_words after_init;
        // EM is bit 2 and TS is bit 3, so 0x8000001d loses 0xc and becomes 0x80000011.
        u64 cr0_after;
        bool fpu;
    };
    const Case cases[] = {
        {0x80000011, {0x0000, 0x037f}, 0x80000011, true},
        {0x8000001d, {0x0000, 0x037f}, 0x80000011, true},  // EM and TS set
        {0x80000019, {0x0000, 0x003f}, 0x80000011, true},  // TS only
        {0x80000011, {0xffff, 0xffff}, 0x80000011, false}, // nothing answered
        {0x80000011, {0x0000, 0x137f}, 0x80000011, false}, // infinity control set
        {0x80000011, {0x0001, 0x037f}, 0x80000011, false}, // status not clear
    };
    for (const Case& c : cases) {
        fake_cpu::reset();
        stub_cpu_data = {};
        cpu.cr0 = c.cr0;
        cpu.fpu_after_init = c.after_init;
        probe_cpu_features();
        EXPECT_EQ(cpu.cr0, c.cr0_after) << std::hex << c.cr0;
        // No cpuid leaf is scripted in this test, leaving the FPU bit alone in word 0.
        EXPECT_EQ(stub_cpu_data.cpu_feature_words[0], c.fpu ? 1u : 0u) << std::hex << c.cr0;
        EXPECT_EQ(cpu_feature_present(CPU_FEATURE_FPU), c.fpu);
    }
}

TEST_F(CpuProbe, FeatureQuestionsProbeOnceAndStayInsideTheWords) {
    cpu.set_cpuid(0, {1, 0, 0, 0});
    // Bit 30 of ECX lands in word 4, which makes it feature 4 * 32 + 30 = 158.
    cpu.set_cpuid(1, {0x00000f00, 0, 1u << 30, 0});
    EXPECT_TRUE(cpu_feature_present(CPU_FEATURE_RDRAND));
    EXPECT_EQ(CPU_FEATURE_RDRAND, 158u);
    EXPECT_FALSE(cpu_feature_present(CPU_FEATURE_LONG_MODE));
    EXPECT_EQ(cpu.fpu_inits, 1u) << "the probe ran once";

    // A feature number past the 22 words reads nothing.
    stub_cpu_data.cpu_feature_words[21] = 0xffffffff;
    // Feature 703 is the last bit of word 21; 704, the first number tried below, is already
    // outside.
    EXPECT_TRUE(cpu_feature_present(21 * 32 + 31));
    for (u32 n : {22u * 32, 22u * 32 + 5, 0x10000u, 0xffffffffu})
        EXPECT_FALSE(cpu_feature_present(n)) << n;

    // Once probed, a changed processor is not asked again.
    cpu.set_cpuid(1, {0x00000f00, 0, 0, 0});
    ensure_cpu_features();
    EXPECT_TRUE(cpu_feature_present(CPU_FEATURE_RDRAND));
    EXPECT_EQ(cpu.fpu_inits, 1u);
}

TEST_F(CpuProbe, RunCpuidReturnsAllFourRegisters) {
    // Four different values, so that swapped output pointers would show.
    cpu.set_cpuid(0x8000001f, 0, {1, 2, 3, 4});
    u32 a = 0, b = 0, c = 0, d = 0;
    run_cpuid(0x8000001f, 0, &a, &b, &c, &d);
    EXPECT_EQ(a, 1u);
    EXPECT_EQ(b, 2u);
    EXPECT_EQ(c, 3u);
    EXPECT_EQ(d, 4u);
}

}  // namespace
