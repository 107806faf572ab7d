// Five-level paging from the UEFI side: the kernel proper is entered in the
// paging mode the command line asks for (five levels unless "no5lvl"),
// switched through a copy of paging_switch_trampoline below 4 GiB when the
// firmware runs the other mode.
#pragma once

#include "boot/uefi/efi.h"

// 8 KiB below 4 GiB: page 1 the trampoline copy, page 2 the new top-level
// table; 0 when none was prepared.
extern u64 paging_trampoline;

// Descriptors the trampoline expects: 0x08 flat 32-bit code, 0x10 64-bit
// code, loaded with limit 0x17.
extern const u64 switch_gdt[3];

constexpr u64 PAGING_TRAMPOLINE_AREA_BYTES = 0x2000;
constexpr u8 NOP_OPCODE = 0x90;

// While boot services run: prepares the trampoline area when the processor
// has LA57 (64-bit firmware only). Fails only when its pages cannot be had.
efi_status efi_setup_5level_paging();

// After boot services: switches to the wanted mode when it differs from the
// current one and an area was prepared. Interrupts must be off.
void apply_paging_levels();
