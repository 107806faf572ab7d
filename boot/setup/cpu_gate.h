// The setup program's CPU gate: the shared probe, the fix-ups that switch on
// features some processors ship switched off, and the refusal messages for a
// processor that cannot run the kernel proper.
#pragma once

#include "boot/core/cpu_features.h"
#include "boot/core/types.h"

// The setup's CPU data, in its zero-initialised data. Its cpu_level is 4
// before the probe, then the family, then 64 when the processor has long mode.
extern cpu_data setup_cpu;

// The level a processor must reach: long mode.
constexpr u32 CPU_LEVEL_LONG_MODE = 64;

// Required bits per feature word (fpu msr pae cx8 cmov fxsr sse sse2, lm),
// and the ones the processor lacks.
extern const u32 required_feature_words[CPU_FEATURE_WORDS];
extern u32 missing_feature_words[CPU_FEATURE_WORDS];

// probe_cpu_data on setup_cpu unless it ran already.
void setup_probe_cpu_features();

// Fills missing_feature_words; bit i of the result is set when word i lacks
// required bits.
u32 missing_feature_mask();

// Probe, level and fix-ups: *level, *required_level and *missing (the missing
// words, or null when none are missing). -1 when the level is below 64 or a
// required bit is missing, else 0.
int evaluate_cpu_features(u32* level, u32* required_level, const u32** missing);

// evaluate_cpu_features with the messages; -1 refuses the processor.
int cpu_gate_check();

// "x86-64" for level 64, else "i<L>86" (a family-15 processor reads i686).
const char* cpu_level_name(u32 level);
