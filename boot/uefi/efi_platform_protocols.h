// Further firmware protocols of the hand-over steps, with the 64-bit and
// 32-bit layouts asserted side by side: EFI_RNG_PROTOCOL (UEFI), the SMBIOS
// protocol (PI), the Apple device-properties and set-OS protocols and the
// firmware's memory acceptance protocol (by their members' positions).
#pragma once

#include "boot/uefi/efi.h"
#include "boot/uefi/efi_layout_check.h"
#include "boot/uefi/efi_tables.h"

constexpr efi_guid EFI_RNG_ALGORITHM_RAW = make_guid("e43176d7-b6e8-4827-b784-7ffdc4b68561");
constexpr efi_guid apple_device_properties_guid = make_guid("91bd12fe-f6c3-44fb-a5b7-5122ab303ae0");
constexpr efi_guid apple_set_os_guid = make_guid("c5c5da95-7d5c-45e6-b2f1-3fd52bb10077");
constexpr efi_guid memory_acceptance_guid = make_guid("c5a010fe-38a7-4531-8a4a-0500d2fd1649");

// EFI_RNG_PROTOCOL.
template <typename W>
struct efi_rng_layout {
    using word = typename W::word;
    word get_info;
    word get_rng;  // (This, EFI_RNG_ALGORITHM* or NULL for the default, UINTN length, u8* value)
};
EFI_LAYOUT_OFFSETS(efi_rng_layout, get_rng, 0x08, 0x04);

// EFI_SMBIOS_PROTOCOL.
template <typename W>
struct efi_smbios_layout {
    using word = typename W::word;
    word add;
    word update_string;
    word remove;
    // (This, u16* handle, u8* type or NULL, EFI_SMBIOS_TABLE_HEADER** record, EFI_HANDLE* producer or NULL)
    word get_next;
    u8 major_version;
    u8 minor_version;
};
EFI_LAYOUT_OFFSETS(efi_smbios_layout, get_next, 0x18, 0x0c);
EFI_LAYOUT_OFFSETS(efi_smbios_layout, major_version, 0x20, 0x10);

// GetNext starts from this handle.
constexpr u16 SMBIOS_HANDLE_PI_RESERVED = 0xfffe;
// SMBIOS structure header: type, length of the formatted area, handle.
constexpr u32 SMBIOS_HEADER_LENGTH = 1;
constexpr u8 SMBIOS_TYPE_SYSTEM_INFORMATION = 1;
constexpr u32 SMBIOS_SYSTEM_PRODUCT_NAME = 5;  // string number of the product name

// Apple device-properties protocol.
template <typename W>
struct apple_device_properties_layout {
    using word = typename W::word;
    word version;
    word get;
    word set;
    word remove;
    word get_all;  // (This, buffer or NULL, u32* size)
};
EFI_LAYOUT_OFFSETS(apple_device_properties_layout, get_all, 0x20, 0x10);
constexpr u64 APPLE_PROPERTIES_VERSION = 0x10000;

// Apple set-OS protocol.
template <typename W>
struct apple_set_os_layout {
    using word = typename W::word;
    word version;
    word set_os_version;  // (NUL-terminated 8-bit string)
    word set_os_vendor;   // (NUL-terminated 8-bit string)
};
EFI_LAYOUT_OFFSETS(apple_set_os_layout, set_os_version, 0x08, 0x04);
EFI_LAYOUT_OFFSETS(apple_set_os_layout, set_os_vendor, 0x10, 0x08);

// The memory acceptance protocol: one function, given the protocol itself.
template <typename W>
struct memory_acceptance_layout {
    typename W::word accept;
};

