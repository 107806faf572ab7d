// The stand-in kernel's privileged instructions, in one place. Only the
// freestanding kernel includes this; its portable logic never does.
#pragma once

#include "boot/core/types.h"

namespace standin::machine {

inline void out8(u16 port, u8 value)
{
    // "Nd" lets a constant port up to 255, such as 0xf4, sit in the instruction; 0x3f8 has to go
    // through DX.
    asm volatile("outb %0, %1" : : "a"(value), "Nd"(port));
}

inline u8 in8(u16 port)
{
    u8 value;
    // volatile keeps the read even when the caller drops the value, as when draining the keyboard
    // port.
    asm volatile("inb %1, %0" : "=a"(value) : "Nd"(port));
    return value;
}

inline void out16(u16 port, u16 value)
{
    asm volatile("outw %0, %1" : : "a"(value), "Nd"(port));
}

inline void out32(u16 port, u32 value)
{
    asm volatile("outl %0, %1" : : "a"(value), "Nd"(port));
}

inline u32 in32(u16 port)
{
    u32 value;
    asm volatile("inl %1, %0" : "=a"(value) : "Nd"(port));
    return value;
}

inline u64 read_cr2()
{
    u64 value;
    asm volatile("movq %%cr2, %0" : "=r"(value));
    return value;
}

inline void write_cr0(u64 value)
{
    asm volatile("movq %0, %%cr0" : : "r"(value) : "memory");
}

inline void write_cr4(u64 value)
{
    asm volatile("movq %0, %%cr4" : : "r"(value) : "memory");
}

inline void write_cr3(u64 value)
{
    // The memory clobber makes the compiler finish its page table stores before the load.
    asm volatile("movq %0, %%cr3" : : "r"(value) : "memory");
}

[[noreturn]] inline void halt_forever()
{
    for (;;) {
        // With interrupts masked, an NMI can still end hlt, so the loop halts again.
        asm volatile("cli; hlt");
    }
}

}  // namespace standin::machine
