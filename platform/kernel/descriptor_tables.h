// The kernel's own GDT and IDT (Intel SDM vol. 3, "Segment Descriptors" and
// "64-Bit Mode IDT").
#pragma once

#include "boot/core/types.h"

namespace standin {

constexpr u16 KERNEL_CODE_SELECTOR = 0x08;
constexpr u16 KERNEL_DATA_SELECTOR = 0x10;

// Null, 64-bit code (long-mode bit, present, ring 0, execute/read) and flat
// data (present, ring 0, read/write).
constexpr u64 KERNEL_GDT[3] = {
    0,
    0x00af9a000000ffff,
    0x00cf92000000ffff,
};

// Exceptions 0-31 get gates; anything else is outside the IDT's limit and
// raises a general-protection fault, which is reported like the rest.
constexpr u32 EXCEPTION_VECTORS = 32;

struct [[gnu::packed]] idt_gate {
    u64 low;
    u64 high;
};
static_assert(sizeof(idt_gate) == 16);

// A present ring-0 64-bit interrupt gate (type 0xe) to `handler`.
idt_gate make_interrupt_gate(u64 handler, u16 selector);

struct [[gnu::packed]] descriptor_table_register {
    u16 limit;
    u64 base;
};
static_assert(sizeof(descriptor_table_register) == 10);

}  // namespace standin
