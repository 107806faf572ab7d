// The privileged-instruction seam as inline assembly (64-bit boot stub): the
// instructions whose operands differ in long mode. Those that read the same
// in every mode are in cpu_instructions.cpp, which the setup program shares.
//
// Each routine is one instruction or a short fixed sequence. The SEV
// instructions are emitted as bytes so that the stub does not depend on the
// assembler knowing them.
#include "boot/core/cpu.h"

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
