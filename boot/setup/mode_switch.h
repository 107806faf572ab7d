// The setup program's last step: quiet the machine, open A20, load a flat
// descriptor table and enter the 32-bit entry with ESI = the boot record.
#pragma once

#include "boot/core/types.h"
#include "boot/setup/a20.h"

// A descriptor-table register image as LGDT/LIDT take it outside long mode.
struct [[gnu::packed]] table_register {
    u16 limit;
    u32 base;
};
static_assert(sizeof(table_register) == 6);

// Selectors of boot_gdt.
constexpr u16 BOOT_CODE_SELECTOR = 0x10;
constexpr u16 BOOT_DATA_SELECTOR = 0x18;
constexpr u16 BOOT_TSS_SELECTOR = 0x20;
constexpr u32 BOOT_GDT_ENTRIES = 5;

// Null, unused, flat 32-bit code and data (base 0, 4 GiB, ring 0), and a TSS
// at 0x1000 of 104 bytes that only exists so the task register holds a
// valid selector.
extern u64 boot_gdt[BOOT_GDT_ENTRIES];

// The whole sequence; never returns. A20 is opened with the given effort.
[[noreturn]] void protected_mode_switch(const a20_effort& effort = A20_EFFORT);

// ---- the mode-switch primitives (pm_jump.S in the setup) ----

// Far call of the loader's real-mode hook (offset word, then segment word),
// which returns with a far return.
extern "C" void call_real_mode_hook(u32 hook);
extern "C" void load_idt_register(const table_register* idt);
extern "C" void load_gdt_register(const table_register* gdt);
// Sets CR0.PE and jumps to selector 0x10 at pm32_landing, which loads the
// data selectors, makes ESP linear, loads TR and LDTR, clears EBX, ECX, EDX,
// EBP and EDI and jumps to entry with ESI = record.
extern "C" [[noreturn]] void pm_far_jump(u32 entry, u32 record);
