// The control-register half of the privileged-instruction seam
// (boot/core/cpu.h) in the setup program, where CR0 is 32 bits wide; the
// instructions every mode shares come from boot/core/cpu_instructions.cpp.
#include "boot/core/cpu.h"

u64 read_cr0() {
    u32 v;
    asm volatile("movl %%cr0, %0" : "=r"(v));
    return v;
}

void write_cr0(u64 value) { asm volatile("movl %0, %%cr0" : : "r"(u32(value)) : "memory"); }
