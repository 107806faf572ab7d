// The kernel's view of physical memory. In the kernel every address below its
// identity-map limit is its own pointer; host tests supply a few synthetic
// regions instead. An address range outside the window reads as absent, so a
// wild pointer in the boot record is reported instead of faulting.
#pragma once

#include "boot/core/types.h"

namespace standin {

struct physical_window {
    // Host bytes standing for [address, address + length), or null.
    const u8* (*map)(const void* context, u64 address, u64 length);
    const void* context;

    const u8* bytes(u64 address, u64 length) const { return map(context, address, length); }

    template <typename T>
    bool read(u64 address, T* out) const
    {
        const u8* p = bytes(address, sizeof(T));
        if (p == nullptr) {
            return false;
        }
        u8* dest = reinterpret_cast<u8*>(out);
        for (size_t i = 0; i < sizeof(T); ++i) {
            dest[i] = p[i];
        }
        return true;
    }
};

}  // namespace standin
