// The few parts of the UEFI system table the kernel reads after boot services
// have ended: the header signature and the configuration-table array, in
// their 64-bit and 32-bit firmware forms (the kernel's own field offsets; the
// GUID form is the shared one of guid.h).
#pragma once

#include "boot/core/guid.h"
#include "boot/core/types.h"
#include "platform/kernel/physical_window.h"

namespace standin {

constexpr u64 EFI_SYSTEM_TABLE_SIGNATURE = 0x5453595320494249;  // "IBI SYST"

// System-table fields, by firmware width: NumberOfTableEntries and
// ConfigurationTable.
constexpr u64 EFI64_SYSTAB_TABLE_COUNT = 0x68;
constexpr u64 EFI64_SYSTAB_CONFIG_TABLE = 0x70;
constexpr u64 EFI32_SYSTAB_TABLE_COUNT = 0x40;
constexpr u64 EFI32_SYSTAB_CONFIG_TABLE = 0x44;
// Configuration-table entries: vendor GUID, then the table's address.
constexpr u64 EFI64_CONFIG_ENTRY_BYTES = 24;
constexpr u64 EFI32_CONFIG_ENTRY_BYTES = 20;

// A firmware configuration table larger than this is taken as corrupt.
constexpr u64 EFI_CONFIG_TABLE_LIMIT = 1024;

struct efi_system_table_view {
    bool readable;       // the header could be read
    bool signature_ok;   // it carries EFI_SYSTEM_TABLE_SIGNATURE
    u64 table_count;
    u64 table_array;
};

efi_system_table_view read_efi_system_table(const physical_window& memory, u64 address,
                                            bool native64);

// Address the configuration table gives for guid, 0 when absent or unreadable.
u64 efi_config_table_lookup(const physical_window& memory, const efi_system_table_view& table,
                            bool native64, const efi_guid& guid);

}  // namespace standin
