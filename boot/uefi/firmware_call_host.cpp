// Host builds have no 32-bit gate. A fake firmware that models 32-bit
// firmware installs a handler here; without one a 32-bit call is a test
// error.
#include "boot/uefi/firmware_call_host.h"

#include <cstdio>
#include <cstdlib>

fw32_call_handler fw32_host_handler = nullptr;

extern "C" u32 call_fw32(u64 function, u64 a1, u64 a2, u64 a3, u64 a4, u64 a5, u64 a6, u64 a7, u64 a8)
{
    if (fw32_host_handler == nullptr) {
        std::fprintf(stderr, "call_fw32: no 32-bit firmware is modelled\n");
        std::abort();
    }
    const u32 slots[8] = {u32(a1), u32(a2), u32(a3), u32(a4), u32(a5), u32(a6), u32(a7), u32(a8)};
    return fw32_host_handler(u32(function), slots);
}
