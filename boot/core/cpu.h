// cpu.h: the only place that knows these are instructions.
//
// In the stub they are inline assembly (cpu_stub.cpp); host builds link a
// fake processor instead, so everything above this seam is ordinary C++ that
// runs in unit tests.
#pragma once

#include "boot/core/types.h"

struct cpuid_regs {
    u32 eax, ebx, ecx, edx;
};

cpuid_regs raw_cpuid(u32 leaf, u32 subleaf);
u64 read_msr(u32 index);
void write_msr(u32 index, u64 value);
u64 xgetbv(u32 index);

u64 read_cr0();
u64 read_cr2();
u64 read_cr3();
u64 read_cr4();
void write_cr0(u64 value);
void write_cr3(u64 value);
void write_cr4(u64 value);

u8 port_in8(u16 port);
u16 port_in16(u16 port);
u32 port_in32(u16 port);
void port_out8(u16 port, u8 value);
void port_out16(u16 port, u16 value);
void port_out32(u16 port, u32 value);

// RDRAND: true and *value filled when the processor delivered a number.
bool rdrand64(u64* value);

bool interrupts_enabled();
void interrupts_disable();
void interrupts_enable();
void cpu_halt();
void cpu_pause();
// Flushes the whole TLB (reload of CR3).
void flush_tlb();
