// The few parts of the UEFI system table the kernel reads after boot services
// have ended (UEFI specification, EFI_SYSTEM_TABLE and
// EFI_CONFIGURATION_TABLE): the header signature and the configuration-table
// array, in their 64-bit and 32-bit firmware forms.
#pragma once

#include "boot/core/types.h"
#include "platform/kernel/physical_window.h"

namespace standin {

constexpr u64 EFI_SYSTEM_TABLE_SIGNATURE = 0x5453595320494249;  // "IBI SYST"

// Field offsets of EFI_SYSTEM_TABLE: the header is 24 bytes in both forms,
// pointers and UINTN are 8 bytes on 64-bit firmware and 4 bytes on 32-bit.
constexpr u32 EFI64_TABLE_COUNT_OFFSET = 104;
constexpr u32 EFI64_TABLE_ARRAY_OFFSET = 112;
constexpr u32 EFI64_CONFIG_ENTRY_SIZE = 24;  // GUID + 8-byte pointer
constexpr u32 EFI32_TABLE_COUNT_OFFSET = 64;
constexpr u32 EFI32_TABLE_ARRAY_OFFSET = 68;
constexpr u32 EFI32_CONFIG_ENTRY_SIZE = 20;  // GUID + 4-byte pointer

struct efi_guid {
    u8 bytes[16];  // in memory order: u32, u16, u16 little-endian, then 8 bytes
};

constexpr efi_guid ACPI_20_TABLE_GUID = {{0x71, 0xe8, 0x68, 0x88, 0xf1, 0xe4, 0xd3, 0x11,
                                          0xbc, 0x22, 0x00, 0x80, 0xc7, 0x3c, 0x88, 0x81}};
constexpr efi_guid ACPI_10_TABLE_GUID = {{0x30, 0x2d, 0x9d, 0xeb, 0x88, 0x2d, 0xd3, 0x11,
                                          0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};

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
