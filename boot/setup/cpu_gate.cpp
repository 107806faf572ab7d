// The setup's CPU gate (see cpu_gate.h).
#include "boot/setup/cpu_gate.h"

#include "boot/core/cpu.h"
#include "boot/core/string.h"
#include "boot/setup/cmdline.h"
#include "boot/setup/console.h"
#include "boot/setup/far_memory.h"
#include "boot/setup/format.h"

// Decides whether the processor may run the kernel by comparing the CPUID feature words in
// setup_cpu with a required set. cpu_gate_check calls evaluate_cpu_features, which probes,
// computes the missing bits, raises the level for long mode and may try vendor fix-ups; the gate
// then prints the reason for a refusal. The steps share setup_cpu and missing_feature_words, so a
// change to a feature word counts only after missing_feature_mask has run again.
SETUP_DATA cpu_data setup_cpu;
SETUP_DATA u32 missing_feature_words[CPU_FEATURE_WORDS];

// Words after the first two are zero-filled and so require nothing.
const u32 required_feature_words[CPU_FEATURE_WORDS] = {CPU_REQUIRED_WORD0, CPU_REQUIRED_WORD1};

namespace {

struct feature_name {
    u8 word;
    u8 bit;
    char name[6];
};

// Sorted by word, then bit; the last entry is the sentinel.
constexpr feature_name feature_name_table[] = {
    {0, 0, "fpu"}, {0, 5, "msr"},  {0, 6, "pae"},   {0, 8, "cx8"},   {0, 15, "cmov"}, {0, 24, "fxsr"},
    {0, 25, "sse"}, {0, 26, "sse2"}, {1, 29, "lm"}, {3, 20, "nopl"}, {3, 25, "cpuid"}, {21, 31, ""},
};

constexpr u32 SSE_BITS = 0x06000000;
constexpr u32 CX8_BIT = 0x00000100;
constexpr u32 PAE_BIT = 0x00000040;
constexpr u32 LONG_MODE_BIT = 0x20000000;

constexpr u32 AMD_HARDWARE_CONFIG = 0xc0010015;
// The 64-bit type matters: its complement keeps the upper half of the MSR, which a 32-bit
// complement would clear.
constexpr u64 AMD_SSE_DISABLE = 1u << 15;
constexpr u32 CENTAUR_FEATURE_CONTROL = 0x1107;
constexpr u64 CENTAUR_CX8_ENABLE = 0x82;
constexpr u32 TRANSMETA_CPUID_MASK = 0x80860004;

// All twelve bytes: "GenuineIntel" and "GenuineTMx86" share their first four.
bool vendor_is(const char (&vendor)[13]) { return bytes_differ(setup_cpu.cpu_vendor_id, vendor, 12) == 0; }

u32 leaf1_edx() { return raw_cpuid(1, 0).edx; }

// Looks at word 0 alone. With SSE_BITS allowed, a missing 0x02000000 leaves 0 and passes;
// 0x02000040 leaves 0x40 and fails, because PAE is lacking too.
bool only_missing(u32 allowed) { return (missing_feature_words[0] & ~allowed) == 0; }

// Turns on what some processors ship switched off; returns the new mask.
u32 apply_fix_ups(u32 err) {
    // A reference into setup_cpu, so missing_feature_mask sees each change made through it.
    u32& word0 = setup_cpu.cpu_feature_words[CPU_WORD_LEAF1_EDX];
    if (only_missing(SSE_BITS) && vendor_is("AuthenticAMD")) {
        write_msr(AMD_HARDWARE_CONFIG, read_msr(AMD_HARDWARE_CONFIG) & ~AMD_SSE_DISABLE);
        word0 = leaf1_edx();
        return missing_feature_mask();
    }
    if (only_missing(CX8_BIT) && vendor_is("CentaurHauls") && setup_cpu.cpu_model > 5) {
        write_msr(CENTAUR_FEATURE_CONTROL, read_msr(CENTAUR_FEATURE_CONTROL) | CENTAUR_CX8_ENABLE);
        // The bit is set by hand here; leaf 1 is not read again.
        word0 |= CX8_BIT;
        return missing_feature_mask();
    }
    if (vendor_is("GenuineTMx86")) {
        // With every bit of the CPUID mask set, leaf 1 shows all features.
        const u64 kept = read_msr(TRANSMETA_CPUID_MASK);
        // Leaf 1 must be read between this write and the restoring one; the stored word keeps the
        // full set after the mask is put back.
        write_msr(TRANSMETA_CPUID_MASK, kept | 0xffffffffu);
        word0 = leaf1_edx();
        write_msr(TRANSMETA_CPUID_MASK, kept);
        return missing_feature_mask();
    }
    // Clearing bit 2 turns 13 into 9, so one comparison covers both models.
    if (only_missing(PAE_BIT) && vendor_is("GenuineIntel") && setup_cpu.cpu_level == 6 &&
        (setup_cpu.cpu_model & ~4u) == 9) {
        // Pentium M models 9 and 13 have PAE but do not report it.
        if (setup_option_present("forcepae")) {
            setup_write_string("WARNING: Forcing PAE in CPU flags\n");
            word0 |= PAE_BIT;
            return missing_feature_mask();
        }
        setup_write_string("WARNING: PAE disabled. Use parameter 'forcepae' to enable at your own risk!\n");
    }
    return err;
}

void print_missing_features() {
    setup_write_string("This kernel requires the following features not present on the CPU:\n");
    // The cursor only moves forward, which works because bits are visited in table order. With
    // bits 6 and 7 of word 0 missing, it stops at pae and prints the name, then moves to cx8,
    // finds no match and prints "0:7".
    const feature_name* entry = feature_name_table;
    for (u32 word = 0; word < CPU_FEATURE_WORDS; ++word) {
        for (u32 bit = 0; bit < 32; ++bit) {
            if (((missing_feature_words[word] >> bit) & 1) == 0)
                continue;
            while (entry->word < word || (entry->word == word && entry->bit < bit))
                ++entry;
            if (entry->word == word && entry->bit == bit && entry->name[0] != '\0')
                setup_printf("%s ", entry->name);
            else
                setup_printf("%d:%d ", int(word), int(bit));
        }
    }
    setup_write_char('\n');
}

}  // namespace

void setup_probe_cpu_features() {
    if (!setup_cpu.cpu_features_probed)
        probe_cpu_data(&setup_cpu);
}

u32 missing_feature_mask() {
    u32 mask = 0;
    for (u32 i = 0; i < CPU_FEATURE_WORDS; ++i) {
        // If only bit 29 of word 1 is lacking, that word becomes 0x20000000 and the mask is 2.
        missing_feature_words[i] = required_feature_words[i] & ~setup_cpu.cpu_feature_words[i];
        if (missing_feature_words[i] != 0)
            mask |= 1u << i;
    }
    return mask;
}

int evaluate_cpu_features(u32* level, u32* required_level, const u32** missing) {
    boot::memset(setup_cpu.cpu_feature_words, 0, sizeof(setup_cpu.cpu_feature_words));
    setup_cpu.cpu_level = 4;
    setup_probe_cpu_features();
    u32 err = missing_feature_mask();
    if (setup_cpu.cpu_feature_words[CPU_WORD_EXTENDED_EDX] & LONG_MODE_BIT)
        setup_cpu.cpu_level = CPU_LEVEL_LONG_MODE;
    // Fix-ups change word 0 only, so they are tried only when no other word lacks anything.
    if (err == 1)
        err = apply_fix_ups(err);

    *level = setup_cpu.cpu_level;
    *required_level = CPU_LEVEL_LONG_MODE;
    *missing = err != 0 ? missing_feature_words : nullptr;
    return setup_cpu.cpu_level < CPU_LEVEL_LONG_MODE || err != 0 ? -1 : 0;
}

const char* cpu_level_name(u32 level) {
    if (level == CPU_LEVEL_LONG_MODE)
        return "x86-64";
    // Each call for another level overwrites this buffer, so use the result before calling again.
    SETUP_DATA static char name[16];
    setup_sprintf(name, sizeof(name), "i%d86", level == 15 ? 6 : int(level));
    return name;
}

int cpu_gate_check() {
    u32 level, required_level;
    const u32* missing;
    // The result can be ignored: the two tests below cover the same conditions through level and
    // missing.
    evaluate_cpu_features(&level, &required_level, &missing);
    // A processor without long mode hears only that, not the feature list.
    if (level < required_level) {
        setup_printf("This kernel requires an %s CPU, ", cpu_level_name(required_level));
        setup_printf("but only detected an %s CPU.\n", cpu_level_name(level));
        return -1;
    }
    if (missing != nullptr) {
        print_missing_features();
        return -1;
    }
    return 0;
}
