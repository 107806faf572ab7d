// The part of the privileged-instruction seam (cpu.h) that assembles the
// same in 16-, 32- and 64-bit code: CPUID, MSRs, port I/O, the FPU probe,
// the interrupt flag, HLT and PAUSE. The boot stub and the setup program
// both link it; each world keeps its control-register and mode-specific
// instructions to itself.
#include "boot/core/cpu.h"

cpuid_regs raw_cpuid(u32 leaf, u32 subleaf) {
    cpuid_regs r;
    asm volatile("cpuid" : "=a"(r.eax), "=b"(r.ebx), "=c"(r.ecx), "=d"(r.edx) : "a"(leaf), "c"(subleaf));
    return r;
}

u64 read_msr(u32 index) {
    u32 low, high;
    asm volatile("rdmsr" : "=a"(low), "=d"(high) : "c"(index));
    return (u64(high) << 32) | low;
}

void write_msr(u32 index, u64 value) {
    asm volatile("wrmsr" : : "c"(index), "a"(u32(value)), "d"(u32(value >> 32)) : "memory");
}

u8 port_in8(u16 port) {
    u8 v;
    asm volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}

u16 port_in16(u16 port) {
    u16 v;
    asm volatile("inw %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}

u32 port_in32(u16 port) {
    u32 v;
    asm volatile("inl %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}

void port_out8(u16 port, u8 value) { asm volatile("outb %0, %1" : : "a"(value), "Nd"(port)); }
void port_out16(u16 port, u16 value) { asm volatile("outw %0, %1" : : "a"(value), "Nd"(port)); }
void port_out32(u16 port, u32 value) { asm volatile("outl %0, %1" : : "a"(value), "Nd"(port)); }

fpu_words fpu_init_and_read() {
    fpu_words w{0xffff, 0xffff};
    asm volatile("fninit\n\tfnstsw %0\n\tfnstcw %1" : "+m"(w.status), "+m"(w.control));
    return w;
}

void interrupts_disable() { asm volatile("cli" : : : "memory"); }
void interrupts_enable() { asm volatile("sti" : : : "memory"); }
void cpu_halt() { asm volatile("hlt" : : : "memory"); }
void cpu_pause() { asm volatile("pause"); }
