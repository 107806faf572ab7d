// CPU feature probing, shared by the 16-bit setup program and the 64-bit
// boot stub: each world keeps one cpu_data and fills it with
// probe_cpu_data. The processor is reached only through the cpu.h seam.
//
// The required-feature words are also read by the 32-bit head's
// check_long_mode_cpu, which is assembly; they are plain macros for that
// reason.
#pragma once

// Leaf 1 EDX: fpu, msr, pae, cx8, cmov, fxsr, sse, sse2.
#define CPU_REQUIRED_LEAF1_EDX 0x07008161
// Leaf 0x80000001 EDX: long mode.
#define CPU_REQUIRED_EXTENDED_EDX 0x20000000

#ifndef __ASSEMBLER__

#include "boot/core/types.h"

constexpr u32 CPU_FEATURE_WORDS = 22;

// Feature words and the CPUID registers they come from.
constexpr u32 CPU_WORD_LEAF1_EDX = 0;
constexpr u32 CPU_WORD_EXTENDED_EDX = 1;
constexpr u32 CPU_WORD_LEAF1_ECX = 4;
constexpr u32 CPU_WORD_EXTENDED_ECX = 6;
constexpr u32 CPU_WORD_LEAF7_ECX = 16;

// Feature numbers: bit n & 31 of word n >> 5.
constexpr u32 cpu_feature_number(u32 word, u32 bit) { return word * 32 + bit; }
constexpr u32 CPU_FEATURE_FPU = cpu_feature_number(CPU_WORD_LEAF1_EDX, 0);
constexpr u32 CPU_FEATURE_LONG_MODE = cpu_feature_number(CPU_WORD_EXTENDED_EDX, 29);
constexpr u32 CPU_FEATURE_RDRAND = cpu_feature_number(CPU_WORD_LEAF1_ECX, 30);

constexpr u32 CPU_REQUIRED_WORD0 = CPU_REQUIRED_LEAF1_EDX;
constexpr u32 CPU_REQUIRED_WORD1 = CPU_REQUIRED_EXTENDED_EDX;

struct cpu_data {
    char cpu_vendor_id[12];  // leaf 0: EBX, EDX, ECX
    u32 cpu_level;           // the leaf-1 family (the setup raises it to 64 for long mode)
    u32 cpu_family;          // leaf 1 EAX bits 8-11
    u32 cpu_model;           // leaf 1 EAX bits 4-7, plus the extended model from family 6 on
    u32 cpu_feature_words[CPU_FEATURE_WORDS];
    u8 cpu_features_probed;
};

// Sets cpu_features_probed, probes the FPU (clearing CR0.EM and CR0.TS when
// either is set) and fills the vendor, family, model and the feature words
// 0, 1, 4, 6 and 16 from CPUID. Words it does not fill keep their value.
void probe_cpu_data(cpu_data* data);

// Bit n & 31 of word n >> 5; false for a feature number past the words.
bool cpu_data_has_feature(const cpu_data& data, u32 feature);

// ---- The boot stub's instance ----

// In initialised data: the encrypted-guest detection asks for features
// before the image copies itself, when the zero-fill data is not cleared yet.
extern cpu_data stub_cpu_data;

// Fills stub_cpu_data.
void probe_cpu_features();
// probe_cpu_features unless it ran already.
void ensure_cpu_features();
// One CPUID execution.
void run_cpuid(u32 leaf, u32 subleaf, u32* eax, u32* ebx, u32* ecx, u32* edx);
// Probes first unless probed; false for a feature number past the words.
bool cpu_feature_present(u32 feature);

#endif
