// The CPU probe shared by the setup program and the boot stub (see
// cpu_features.h).
#include "boot/core/cpu_features.h"

#include "boot/core/cpu.h"

namespace {

constexpr u64 CR0_EMULATION = 1u << 2;
constexpr u64 CR0_TASK_SWITCHED = 1u << 3;
// After FNINIT a working FPU reports a clear status word and the default
// control word: all exceptions masked (0x3f), no infinity control bit.
constexpr u16 FPU_CONTROL_PROBE_MASK = 0x103f;
constexpr u16 FPU_CONTROL_AFTER_INIT = 0x003f;

constexpr u32 EXTENDED_LEAF_BASE = 0x80000000;

// Lays the register's bytes out lowest first, which is how CPUID packs text: 0x756e6547 becomes
// 'G', 'e', 'n', 'u'. No NUL is added.
void store_register(char* out, u32 value)
{
    for (int i = 0; i < 4; ++i) {
        out[i] = char((value >> (8 * i)) & 0xff);
    }
}

void probe_fpu(cpu_data* data)
{
    const u64 cr0 = read_cr0();
    // With EM or TS set, x87 instructions fault instead of running, so both bits must be clear
    // before FNINIT. CR0 is written only when needed and is not put back.
    if ((cr0 & (CR0_EMULATION | CR0_TASK_SWITCHED)) != 0) {
        write_cr0(cr0 & ~(CR0_EMULATION | CR0_TASK_SWITCHED));
    }
    // Both words start as 0xffff, so if no FPU stores over them the status test below fails.
    const fpu_words words = fpu_init_and_read();
    if (words.status == 0 && (words.control & FPU_CONTROL_PROBE_MASK) == FPU_CONTROL_AFTER_INIT) {
        data->cpu_feature_words[CPU_WORD_LEAF1_EDX] |= 1;
    }
}

}  // namespace

void probe_cpu_data(cpu_data* data)
{
    data->cpu_features_probed = 1;
    probe_fpu(data);

    const cpuid_regs vendor = raw_cpuid(0, 0);
    store_register(data->cpu_vendor_id, vendor.ebx);
    store_register(data->cpu_vendor_id + 4, vendor.edx);
    store_register(data->cpu_vendor_id + 8, vendor.ecx);
    const u32 max_leaf = vendor.eax;

    if (max_leaf >= 1 && max_leaf <= 0xffff) {
        const cpuid_regs leaf1 = raw_cpuid(1, 0);
        // Plain assignment: leaf 1's own FPU bit replaces the one probe_fpu set, which therefore
        // stands only when this leaf is not read.
        data->cpu_feature_words[CPU_WORD_LEAF1_EDX] = leaf1.edx;
        data->cpu_feature_words[CPU_WORD_LEAF1_ECX] = leaf1.ecx;
        const u32 family = (leaf1.eax >> 8) & 0xf;
        data->cpu_level = family;
        data->cpu_family = family;
        u32 model = (leaf1.eax >> 4) & 0xf;
        // Shifting by 12 drops EAX bits 16-19 into bits 4-7 of the model. EAX 0x000906ea gives
        // family 6 and model 0x0e + 0x90 = 0x9e.
        if (family > 5) {
            model += (leaf1.eax >> 12) & 0xf0;
        }
        data->cpu_model = model;
    }
    if (max_leaf > 6) {
        data->cpu_feature_words[CPU_WORD_LEAF7_ECX] = raw_cpuid(7, 0).ecx;
    }

    const u32 max_extended = raw_cpuid(EXTENDED_LEAF_BASE, 0).eax;
    // The window rejects an answer that does not look like an extended leaf number, as a processor
    // without these leaves may return.
    if (max_extended >= EXTENDED_LEAF_BASE + 1 && max_extended <= EXTENDED_LEAF_BASE + 0xffff) {
        const cpuid_regs extended = raw_cpuid(EXTENDED_LEAF_BASE + 1, 0);
        data->cpu_feature_words[CPU_WORD_EXTENDED_ECX] = extended.ecx;
        data->cpu_feature_words[CPU_WORD_EXTENDED_EDX] = extended.edx;
    }
}

bool cpu_data_has_feature(const cpu_data& data, u32 feature)
{
    const u32 word = feature >> 5;
    // Keeps the index inside the array: feature 61 is word 1, bit 29, while 704 would be word 22,
    // one past the end.
    if (word >= CPU_FEATURE_WORDS) {
        return false;
    }
    return ((data.cpu_feature_words[word] >> (feature & 31)) & 1) != 0;
}
