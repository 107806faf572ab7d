// Every global of the UEFI stub back to its value in the image, so each
// test starts like a fresh boot.
#pragma once

#include "boot/core/boot_record.h"
#include "boot/core/console.h"
#include "boot/uefi/efi_stub_entry.h"
#include "boot/uefi/exit_boot.h"
#include "boot/uefi/file_loading.h"
#include "boot/uefi/firmware_call.h"
#include "boot/uefi/held_allocations.h"
#include "boot/uefi/image_protection.h"
#include "boot/uefi/paging_levels.h"
#include "boot/uefi/stub_log.h"
#include "boot/uefi/stub_options.h"
#include "boot/uefi/unaccepted_memory.h"

// The list is kept by hand: a stub global added later needs its own line here with its initial
// value, or one test's setting leaks into the next.
inline void reset_uefi_globals()
{
    // Not every start value is zero (5 here, 1 for two flags below), so clearing everything to
    // zero would not do.
    stub_loglevel = 5;
    nokaslr_requested = 1;
    skip_initrd = 0;
    no5lvl_requested = 0;
    mem_encrypt_request = 0;
    whole_file_reads = 0;
    novamap_requested = 0;
    quiesce_pci = 0;
    spare_efi_flag = 0;
    load_option_warned = 0;
    optional_data_warned = 0;
    text_devpath_proto = 0;
    mem_attr_proto = 0;
    dxe_services = 0;
    paging_trampoline = 0;
    loaded_image = 0;
    exit_boot_services_called = 0;
    boot_record_ptr = 0;
    // Only the count is reset; nothing is freed here.
    held_allocation_count = 0;
    unaccepted_memory_table_ptr = 0;
    fw_native64 = 1;
    // Assigning a fresh object resets all members, including ones added later.
    text_console = text_console_state{};
    port_access_table = port_access_slots{};
}
