/*
 * Defines the linked image's symbols for host tests: constants serve as the payload words,
 * unpacking goes through a replaceable function, trampoline calls are recorded, and kernel entry
 * ends in an exception carrying both arguments.
 */
#include "tests/uefi/stub_doubles.h"

#include "boot/core/paging_switch.h"
#include "boot/uefi/efi_stub_entry.h"

extern "C" {
const u64 KERNEL_RUNTIME_SIZE = stub_doubles::RUNTIME_SIZE;
const u32 unpacked_size = stub_doubles::UNPACKED_SIZE;
const u64 UNPACKED_TEXT_SPAN = stub_doubles::TEXT_SPAN;
const u64 UNPACKED_INIT_CODE_OFFSET = stub_doubles::INIT_CODE_OFFSET;
const u64 UNPACKED_INIT_CODE_SPAN = stub_doubles::INIT_CODE_SPAN;
}

namespace stub_doubles {

std::function<u64(u64, unpack_error_callback)> unpack;
std::vector<std::pair<u64, u64>> trampoline_runs;

// Call this before inflate_and_load_elf: until then `unpack` is an empty std::function, and
// calling one throws std::bad_function_call.
void reset()
{
    unpack = [](u64 output, unpack_error_callback) {
        *reinterpret_cast<u64*>(output) = 0x6b65726e656cull;  // "kernel"
        return ENTRY_OFFSET;
    };
    trampoline_runs.clear();
}

}  // namespace stub_doubles

u64 inflate_and_load_elf(u64 output, unpack_error_callback on_error) { return stub_doubles::unpack(output, on_error); }

void run_paging_trampoline(u64 code_address, u64 top_table)
{
    stub_doubles::trampoline_runs.emplace_back(code_address, top_table);
}

extern "C" void enter_kernel(u64 entry, u64 record) { throw stub_doubles::kernel_entered{entry, record}; }
