/*
 * Packs a handler address into an IDT gate: bits 0-15 and 16-31 at the ends of low, the rest in
 * high.
 */
#include "platform/kernel/descriptor_tables.h"

namespace standin {

idt_gate make_interrupt_gate(u64 handler, u16 selector)
{
    constexpr u64 PRESENT_RING0_INTERRUPT_GATE = 0x8e;
    idt_gate gate{};
    gate.low = (handler & 0xffff) | (u64(selector) << 16) | (PRESENT_RING0_INTERRUPT_GATE << 40) |
               (((handler >> 16) & 0xffff) << 48);
    gate.high = handler >> 32;
    return gate;
}

}  // namespace standin
