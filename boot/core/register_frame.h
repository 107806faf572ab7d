// The registers the boot exception entry stubs save, in the order they lie
// on the stack (lowest address first). A handler may change any slot: the
// stub restores the general registers from the frame and returns through
// the interrupt frame at its end, so a changed rip or register takes effect.
#pragma once

#include "boot/core/types.h"

struct boot_register_frame {
    u64 r15, r14, r13, r12, rbp, rbx, r11, r10, r9, r8;
    u64 rax, rcx, rdx, rsi, rdi;
    u64 error_code;  // pushed by the processor (#PF, #VC) or by the NMI stub (0)
    u64 rip, cs, rflags, rsp, ss;
};
static_assert(sizeof(boot_register_frame) == 21 * 8);
static_assert(offsetof(boot_register_frame, r15) == 0 * 8);
static_assert(offsetof(boot_register_frame, rbp) == 4 * 8);
static_assert(offsetof(boot_register_frame, rbx) == 5 * 8);
static_assert(offsetof(boot_register_frame, r8) == 9 * 8);
static_assert(offsetof(boot_register_frame, rax) == 10 * 8);
static_assert(offsetof(boot_register_frame, rdi) == 14 * 8);
static_assert(offsetof(boot_register_frame, error_code) == 15 * 8);
static_assert(offsetof(boot_register_frame, rip) == 16 * 8);
static_assert(offsetof(boot_register_frame, rflags) == 18 * 8);
static_assert(offsetof(boot_register_frame, ss) == 20 * 8);

constexpr u64 RFLAGS_DIRECTION = 1ull << 10;
