// The last firmware step of the UEFI path: room for address-map entries
// beyond the boot record's 128, the unaccepted-memory table, the final
// memory map published as a configuration table and through firmware_info,
// ExitBootServices (one retry on a stale map key), and the final map turned
// into the boot record's address map.
#pragma once

#include "boot/core/boot_record.h"
#include "boot/uefi/memory_services.h"

struct exit_boot_context {
    u64 record;         // the boot record
    u64 firmware_info;  // its firmware_info block
};

// Runs on every map read right before ExitBootServices; non-zero stops the
// exit with that status.
using exit_boot_callback = efi_status (*)(memmap_record* map, exit_boot_context* context);

// Describes the map and the firmware in the record's firmware_info; 0.
efi_status fill_firmware_info(memmap_record* map, exit_boot_context* context);

// Set right before the first ExitBootServices call: from then on only the
// memory map and ExitBootServices may be asked of the firmware, so failures
// can no longer be reported through it.
extern u8 exit_boot_services_called;

// PCI quiescing when asked, the final map (installed), the callback, and
// ExitBootServices with one retry after EFI_INVALID_PARAMETER.
efi_status leave_boot_services(efi_handle image, exit_boot_context* context, exit_boot_callback callback);

// The whole step. A failure with exit_boot_services_called clear is the
// firmware's to report; once it is set, boot services may be gone.
efi_status exit_boot(efi_handle image, boot_record* record);

// The address-map entry type of a UEFI memory type; 0 for types that get no
// entry (16 and above).
u32 address_map_type(u32 efi_type);

// Descriptors the boot record's own table is planned for; beyond them an
// extension node is set aside before the final map is taken (merging of
// neighbours usually keeps the entries below 128).
constexpr u32 ADDRESS_MAP_PLANNED_DESCRIPTORS = 96;

// Converts the final map named by the record's firmware_info into
// address_map (and entries beyond 128 into the extension node, appended to
// the setup-node list). extension_bytes is the node's room, header included.
efi_status convert_final_map(boot_record* record, setup_node* extension, u64 extension_bytes);
