// boot_unpack_main: the unpacking driver itself (stub only: it unpacks the
// image's own payload).
#include "boot/core/acpi.h"
#include "boot/core/arena.h"
#include "boot/core/boot_ident_map.h"
#include "boot/core/console.h"
#include "boot/core/unpack.h"
#include "boot/core/unpack_driver.h"
#include "boot/encrypted_guest/encrypted_guest.h"

namespace {

// loader_flags bit 1 tells the kernel proper that its placement was
// randomised, which this stub never does.
constexpr u8 LOADER_FLAG_RANDOMISED = 0x02;

}  // namespace

extern "C" u64 boot_unpack_main(boot_record* record, u64 output)
{
    record->header.loader_flags &= u8(~LOADER_FLAG_RANDOMISED);
    boot_record_ptr = reinterpret_cast<u64>(record);
    if (memory_encryption_requested()) {
        record->header.loader_flags_ext |= LOADER_FLAG_EXT_MEM_ENCRYPT;
    }

    setup_boot_console(record);
    if (setup_node_walk_cut != 0) {
        halt_with_error("Setup-node list does not end: more than 1024 nodes, or a loop");
    }
    // After the console, so that a failure here is seen.
    record->rsdp_address = locate_acpi_root_pointer();

    arena_setup();
    const u64 needed = kernel_buffer_size(unpacked_size, KERNEL_RUNTIME_SIZE);
    check_output_address(output, needed, arena.start);

    if (find_unaccepted_memory_table()) {
        accept_pending_range(output, needed);
    }
    const u64 entry_offset = inflate_and_load_elf(output, halt_with_error);

    retire_boot_idt();
    report_ignored_nmis();
    return output + entry_offset;
}
