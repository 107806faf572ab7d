// The boot stub's exception handling on the boot-loader path: the 64-bit
// interrupt table stub_idt, the register frame its entry stubs save, and the
// three routines that install and retire the table.
//
// Interrupts stay off throughout; only exceptions and NMIs enter. #VC
// (vector 29) is raised in an encrypted guest, #PF (14) maps memory on first
// touch, and NMIs (2) are counted and resumed.
#pragma once

#include "boot/core/types.h"

// The registers an entry stub saves, lowest address first. The last five are
// the processor's interrupt frame; error_code is the processor's (#PF, #VC)
// or a 0 pushed by the NMI stub. A handler may change any slot: the stub
// restores the registers from the frame and returns through it.
struct boot_register_frame {
    u64 r15, r14, r13, r12, rbp, rbx, r11, r10, r9, r8;
    u64 rax, rcx, rdx, rsi, rdi;
    u64 error_code;
    u64 rip, cs, rflags, rsp, ss;
};
static_assert(sizeof(boot_register_frame) == 21 * 8);
static_assert(offsetof(boot_register_frame, rdi) == 14 * 8);
static_assert(offsetof(boot_register_frame, error_code) == 15 * 8);
static_assert(offsetof(boot_register_frame, rip) == 16 * 8);
static_assert(offsetof(boot_register_frame, ss) == 20 * 8);

// A 64-bit interrupt or trap gate (processor manual layout).
struct [[gnu::packed]] idt_gate {
    u16 offset_low;
    u16 selector;
    u8 ist;
    u8 type_attributes;
    u16 offset_middle;
    u32 offset_high;
    u32 reserved;
};
static_assert(sizeof(idt_gate) == 16);
static_assert(offsetof(idt_gate, selector) == 2);
static_assert(offsetof(idt_gate, type_attributes) == 5);
static_assert(offsetof(idt_gate, offset_middle) == 6);
static_assert(offsetof(idt_gate, offset_high) == 8);

// The IDTR image: limit, then base.
struct [[gnu::packed]] idt_descriptor {
    u16 limit;
    u64 base;
};
static_assert(sizeof(idt_descriptor) == 10);

constexpr u32 BOOT_IDT_GATES = 32;
constexpr u32 VECTOR_NMI = 2;
constexpr u32 VECTOR_PAGE_FAULT = 14;
constexpr u32 VECTOR_VMM_COMMUNICATION = 29;
// Present, privilege 0, 64-bit trap gate; selector 0x10 is the 64-bit code
// segment of stub_gdt.
constexpr u8 GATE_PRESENT_TRAP = 0x8f;
constexpr u16 GATE_CODE_SELECTOR = 0x10;

// In initialised data: the table travels with the image's self-copy.
extern "C" idt_gate stub_idt[BOOT_IDT_GATES];
extern "C" idt_descriptor stub_idt_descriptor;

// NMIs taken since the 64-bit entry; reported before the kernel is entered.
// The first table's stub counts in the loaded image; the relocated
// continuation adds that count to the copy's once the second table is in.
extern "C" u32 ignored_nmi_count;

// Writes gate `vector` of `table` for a handler at `handler` (0 gives a
// present gate with offset 0).
void write_boot_idt_gate(idt_gate* table, u32 vector, u64 handler);

// The 64-bit entry's table, before the encrypted-guest detection: #VC to
// the first-stage handler and NMIs counted.
extern "C" void install_first_idt();
// The copy's table, after the zero fill: #PF, NMI, and #VC to the
// second-stage handler in an SEV-ES guest (else a present gate at offset 0).
extern "C" void install_second_idt();
// Gives up the GHCB page while the table still handles #VC, then loads an
// empty table: the kernel proper is entered with none.
void retire_boot_idt();

extern "C" void count_early_nmi(boot_register_frame* frame, u64 error_code);

// The entry stubs (boot_idt_entries.S), reached only through the table.
extern "C" {
void page_fault_entry_stub();
void nmi_entry_stub();
void vc_entry_stub_first();
void vc_entry_stub_second();
}
