// Host stand-ins for the pieces of the UEFI path that exist only in the
// linked image: the payload's size words, the unpacker over the payload,
// the call into the paging trampoline and the jump into the kernel proper.
#pragma once

#include <functional>
#include <utility>
#include <vector>

#include "boot/core/unpack.h"

namespace stub_doubles {

// What the image's payload words say for the host tests.
constexpr u64 RUNTIME_SIZE = 0x600000;
constexpr u32 UNPACKED_SIZE = 0x280000;
constexpr u64 TEXT_SPAN = 0x200000;
constexpr u64 INIT_CODE_OFFSET = 0x400000;
constexpr u64 INIT_CODE_SPAN = 0x1000;
constexpr u64 ENTRY_OFFSET = 0x1234;

// enter_kernel throws this instead of jumping.
struct kernel_entered {
    u64 entry;
    u64 record;
};

// inflate_and_load_elf runs this; by default it writes a marker at the
// output and returns ENTRY_OFFSET.
extern std::function<u64(u64 output, unpack_error_callback on_error)> unpack;
// Every run_paging_trampoline call: (code address, top-level table).
extern std::vector<std::pair<u64, u64>> trampoline_runs;

void reset();

}  // namespace stub_doubles
