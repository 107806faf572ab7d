// The privileged-instruction seam as inline assembly (64-bit boot stub).
//
// Each routine is one instruction or a short fixed sequence. The SEV
// instructions are emitted as bytes so that the stub does not depend on the
// assembler knowing them.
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

u64 xgetbv(u32 index) {
    u32 low, high;
    asm volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(index));
    return (u64(high) << 32) | low;
}

u64 read_cr0() {
    u64 v;
    asm volatile("mov %%cr0, %0" : "=r"(v));
    return v;
}

u64 read_cr2() {
    u64 v;
    asm volatile("mov %%cr2, %0" : "=r"(v));
    return v;
}

u64 read_cr3() {
    u64 v;
    asm volatile("mov %%cr3, %0" : "=r"(v));
    return v;
}

u64 read_cr4() {
    u64 v;
    asm volatile("mov %%cr4, %0" : "=r"(v));
    return v;
}

void write_cr0(u64 value) { asm volatile("mov %0, %%cr0" : : "r"(value) : "memory"); }
void write_cr3(u64 value) { asm volatile("mov %0, %%cr3" : : "r"(value) : "memory"); }
void write_cr4(u64 value) { asm volatile("mov %0, %%cr4" : : "r"(value) : "memory"); }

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

bool rdrand64(u64* value) {
    bool ok;
    u64 v;
    asm volatile("rdrand %0" : "=r"(v), "=@ccc"(ok));
    if (ok) *value = v;
    return ok;
}

bool interrupts_enabled() {
    u64 flags;
    asm volatile("pushfq; popq %0" : "=r"(flags));
    return (flags & (1u << 9)) != 0;
}

void interrupts_disable() { asm volatile("cli" : : : "memory"); }
void interrupts_enable() { asm volatile("sti" : : : "memory"); }
void cpu_halt() { asm volatile("hlt" : : : "memory"); }
void cpu_pause() { asm volatile("pause"); }

void flush_tlb() {
    u64 cr3;
    asm volatile("mov %%cr3, %0\n\tmov %0, %%cr3" : "=r"(cr3) : : "memory");
}

void memory_fence() { asm volatile("mfence" : : : "memory"); }

void cache_line_flush(u64 address) {
    asm volatile("clflush (%0)" : : "r"(address) : "memory");
}

void load_idt(const void* descriptor) {
    asm volatile("lidt (%0)" : : "r"(descriptor) : "memory");
}

void load_gdt(const void* descriptor) {
    asm volatile("lgdt (%0)" : : "r"(descriptor) : "memory");
}

u64 read_through_table(u64 top_table, const volatile u64* word) {
    u64 old_table, value;
    asm volatile("mov %%cr3, %[old]\n\t"
                 "mov %[table], %%cr3\n\t"
                 "mov (%[word]), %[value]\n\t"
                 "mov %[old], %%cr3"
                 : [old] "=&r"(old_table), [value] "=&r"(value)
                 : [table] "r"(top_table), [word] "r"(word)
                 : "memory");
    return value;
}

void halt_with_unusable_stack() {
    asm volatile("mov $-4096, %%rsp\n"
                 "1:\thlt\n\t"
                 "jmp 1b"
                 :
                 :
                 : "memory");
    __builtin_unreachable();
}

void vmgexit() {
    asm volatile(".byte 0xf3, 0x0f, 0x01, 0xd9" : : : "memory");
}

pvalidate_result pvalidate(u64 virtual_address, u32 page_size, u32 validate) {
    pvalidate_result r;
    asm volatile(".byte 0xf2, 0x0f, 0x01, 0xff"
                 : "=a"(r.status), "=@ccc"(r.unchanged)
                 : "a"(virtual_address), "c"(page_size), "d"(validate)
                 : "memory");
    return r;
}

u32 rmpadjust(u64 virtual_address, u64 page_size, u64 attributes) {
    u64 rax = virtual_address;
    asm volatile(".byte 0xf3, 0x0f, 0x01, 0xfe"
                 : "+a"(rax)
                 : "c"(page_size), "d"(attributes)
                 : "memory");
    return u32(rax);
}

u8 svsm_vmgexit(svsm_call_registers* regs, volatile u8* pending, u8 replacement) {
    register u64 r8 asm("r8") = regs->r8;
    register u64 r9 asm("r9") = regs->r9;
    u64 rax = regs->rax, rcx = regs->rcx, rdx = regs->rdx;
    u8 previous = replacement;
    // XCHG with a memory operand is always locked, so the SVSM running at
    // another VMPL sees the clear and we see its last store in one step.
    asm volatile("movb $1, %[pending]\n\t"
                 ".byte 0xf3, 0x0f, 0x01, 0xd9\n\t"
                 "xchgb %[previous], %[pending]"
                 : [previous] "+q"(previous), [pending] "+m"(*pending),
                   "+a"(rax), "+c"(rcx), "+d"(rdx), "+r"(r8), "+r"(r9)
                 :
                 : "memory");
    regs->rax = rax;
    regs->rcx = rcx;
    regs->rdx = rdx;
    regs->r8 = r8;
    regs->r9 = r9;
    return previous;
}
