// cpu.h: the only place that knows these are instructions.
//
// In the stub they are inline assembly (cpu_stub.cpp); host builds link a
// fake processor instead (platform/fake_cpu), so everything above this seam
// is ordinary C++ that runs in unit tests.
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

// FNINIT, then FNSTSW and FNSTCW into words preset to 0xffff (a missing FPU
// stores nothing and leaves them so).
struct fpu_words {
    u16 status;
    u16 control;
};
fpu_words fpu_init_and_read();

// RDRAND: true and *value filled when the processor delivered a number.
bool rdrand64(u64* value);

bool interrupts_enabled();
void interrupts_disable();
void interrupts_enable();
void cpu_halt();
void cpu_pause();
// Flushes the whole TLB (reload of CR3).
void flush_tlb();

// MFENCE; CLFLUSH of the 64-byte line that holds address.
void memory_fence();
void cache_line_flush(u64 address);

// LIDT with a 10-byte descriptor image (u16 limit, u64 base).
void load_idt(const void* descriptor);
// LGDT with the same kind of image. The segment registers keep what they
// hold until they are next loaded.
void load_gdt(const void* descriptor);

// ---- Proof of the memory-encryption bit ----

// Loads CR3 = top_table, reads the word at `word`, and loads the old CR3
// again, as one sequence that touches no stack: when the new tables carry a
// wrong encryption bit the read yields ciphertext instead of a crash.
u64 read_through_table(u64 top_table, const volatile u64* word);

// RSP := 0xFFFFFFFFFFFFF000, then HLT for ever. Anything that wakes the
// processor finds no usable stack and shuts it down, so no code runs on
// memory whose encryption state is wrong.
[[noreturn]] void halt_with_unusable_stack();

// ---- AMD SEV-ES / SEV-SNP guest instructions ----

// VMGEXIT (f3 0f 01 d9): hands control to the hypervisor, which reads the
// GHCB MSR (or the GHCB page it names) and answers there.
void vmgexit();

// PVALIDATE (f2 0f 01 ff): RAX = virtual address, ECX = page size (0 = 4 KiB,
// 1 = 2 MiB), EDX = 1 validate / 0 rescind. `status` is the returned EAX;
// `unchanged` is the carry flag, set when the page already was in the
// requested state.
struct pvalidate_result {
    u32 status;
    bool unchanged;
};
pvalidate_result pvalidate(u64 virtual_address, u32 page_size, u32 validate);

// RMPADJUST (f3 0f 01 fe): RAX = virtual address, RCX = page size, RDX =
// target VMPL and permissions. Returns EAX (0 = done).
u32 rmpadjust(u64 virtual_address, u64 page_size, u64 attributes);

// The registers an SVSM call passes in and gets back.
struct svsm_call_registers {
    u64 rax, rcx, rdx, r8, r9;
};

// The SVSM call as one indivisible instruction sequence: store 1 into the
// calling area's call-pending byte, VMGEXIT with the five registers loaded,
// then one locked exchange of the pending byte with `replacement`. The
// registers come back in *regs; the result is the pending byte's value
// before the exchange (0 when the SVSM took the call).
u8 svsm_vmgexit(svsm_call_registers* regs, volatile u8* pending, u8 replacement);
