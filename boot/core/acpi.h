// Finding the ACPI root pointer (RSDP): from the record, from the EFI
// configuration table, or by the BIOS memory search.
#pragma once

#include "boot/core/guid.h"
#include "boot/core/types.h"

// Configuration-table GUIDs of the ACPI 2.0+ and ACPI 1.0 root pointers
// (UEFI specification).
constexpr efi_guid EFI_ACPI_20_TABLE_GUID = make_guid("8868e871-e4f1-11d3-bc22-0080c73c8881");
constexpr efi_guid ACPI_TABLE_GUID = make_guid("eb9d2d30-2d88-11d3-9a16-0090273fc14d");

// Root pointer layout (ACPI specification), as far as it is read.
constexpr u8 RSDP_SIGNATURE[8] = {'R', 'S', 'D', ' ', 'P', 'T', 'R', ' '};
constexpr u32 RSDP_REVISION_OFFSET = 15;
constexpr u32 RSDP_V1_CHECKSUM_BYTES = 20;
constexpr u32 RSDP_V2_CHECKSUM_BYTES = 36;

// True when a root pointer with valid checksums lies at address.
bool is_acpi_root_pointer(u64 address);

// Physical address of the root pointer for the record in boot_record_ptr,
// or 0. Halts when the record advertises EFI firmware whose system table or
// configuration table is missing.
u64 locate_acpi_root_pointer();
