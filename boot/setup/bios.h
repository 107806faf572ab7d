// setup/bios.h: the only way the setup program reaches the BIOS.
//
// In the setup bios_call is a real-mode INT (bios_call.S); host tests link a
// scripted BIOS instead (platform/pc_bios), so the setup's logic above this
// seam is ordinary C++.
#pragma once

#include "boot/core/types.h"

// The register image bios_call loads before the INT and stores after it, in
// the order POPAL/PUSHAL use for the general registers. The 8- and 16-bit
// names address the low parts of the 32-bit fields (little-endian).
struct [[gnu::packed]] bios_registers {
    union {
        u32 edi;
        u16 di;
    };
    union {
        u32 esi;
        u16 si;
    };
    union {
        u32 ebp;
        u16 bp;
    };
    u32 esp_slot;  // ignored on input
    union {
        u32 ebx;
        u16 bx;
        struct {
            u8 bl, bh;
        };
    };
    union {
        u32 edx;
        u16 dx;
        struct {
            u8 dl, dh;
        };
    };
    union {
        u32 ecx;
        u16 cx;
        struct {
            u8 cl, ch;
        };
    };
    union {
        u32 eax;
        u16 ax;
        struct {
            u8 al, ah;
        };
    };
    u16 gs;
    u16 fs;
    u16 es;
    u16 ds;
    u32 eflags;
};
static_assert(sizeof(bios_registers) == 44);
static_assert(offsetof(bios_registers, edi) == 0);
static_assert(offsetof(bios_registers, esi) == 4);
static_assert(offsetof(bios_registers, ebp) == 8);
static_assert(offsetof(bios_registers, esp_slot) == 12);
static_assert(offsetof(bios_registers, ebx) == 16);
static_assert(offsetof(bios_registers, edx) == 20);
static_assert(offsetof(bios_registers, ecx) == 24);
static_assert(offsetof(bios_registers, eax) == 28);
static_assert(offsetof(bios_registers, gs) == 32);
static_assert(offsetof(bios_registers, fs) == 34);
static_assert(offsetof(bios_registers, es) == 36);
static_assert(offsetof(bios_registers, ds) == 38);
static_assert(offsetof(bios_registers, eflags) == 40);

constexpr u32 EFLAGS_CARRY = 0x0001;
constexpr u32 EFLAGS_ZERO = 0x0040;

// Issues INT vector with every register loaded from in; stores every register
// after the INT into *out when out is given. The caller's general registers,
// FS, GS and EFLAGS are restored afterwards; DS and ES are the setup's
// segment again.
extern "C" void bios_call(u8 vector, const bios_registers& in, bios_registers* out);

// Zeroes the block, then EFLAGS = carry (a service that does not clear it
// reads as failed), DS = ES = the setup's DS, FS and GS = the current ones.
void init_bios_registers(bios_registers* regs);

inline bool carry_set(const bios_registers& regs) { return (regs.eflags & EFLAGS_CARRY) != 0; }
