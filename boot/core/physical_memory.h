// Reading and writing physical memory from the portable boot code.
//
// The stub runs on identity maps, so a physical address is its own pointer.
// Host tests have no such memory: they install a translator that hands back
// the host bytes standing in for a physical range (null: identity).
#pragma once

#include "boot/core/types.h"

#if BOOT_HOSTED
using physical_translator = void* (*)(u64 address, u64 length);
inline physical_translator physical_memory_translator = nullptr;
#endif

inline void* physical_bytes(u64 address, u64 length)
{
#if BOOT_HOSTED
    if (physical_memory_translator != nullptr) {
        return physical_memory_translator(address, length);
    }
#endif
    (void)length;
    // Hide the number from the optimiser: a constant such as 0x40e would
    // otherwise be taken for a pointer into an object of size 0.
    __asm__("" : "+r"(address));
    return reinterpret_cast<void*>(address);
}

// Firmware structures need not be naturally aligned; a packed wrapper makes
// the compiler emit accesses that are valid at any address.
template <typename T>
struct [[gnu::packed]] unaligned_value {
    T value;
};

template <typename T>
inline T read_physical(u64 address)
{
    return static_cast<const unaligned_value<T>*>(physical_bytes(address, sizeof(T)))->value;
}

template <typename T>
inline void write_physical(u64 address, T value)
{
    static_cast<unaligned_value<T>*>(physical_bytes(address, sizeof(T)))->value = value;
}
