/*
 * Reads the entry count and array address out of a UEFI system table in physical memory, in its
 * 64-bit or 32-bit layout, and finds the address filed under a GUID. The view from the first step
 * feeds the lookup, which must get the same native64, since that flag also sets the entry size.
 */
#include "platform/kernel/efi_system_table.h"

namespace standin {

efi_system_table_view read_efi_system_table(const physical_window& memory, u64 address,
                                            bool native64)
{
    efi_system_table_view view{};
    u64 signature = 0;
    if (address == 0 || !memory.read(address, &signature)) {
        return view;
    }
    view.signature_ok = signature == EFI_SYSTEM_TABLE_SIGNATURE;
    if (native64) {
        view.readable = memory.read(address + EFI64_SYSTAB_TABLE_COUNT, &view.table_count) &&
                        memory.read(address + EFI64_SYSTAB_CONFIG_TABLE, &view.table_array);
    } else {
        u32 count = 0;
        u32 array = 0;
        view.readable = memory.read(address + EFI32_SYSTAB_TABLE_COUNT, &count) &&
                        memory.read(address + EFI32_SYSTAB_CONFIG_TABLE, &array);
        view.table_count = count;
        view.table_array = array;
    }
    return view;
}

u64 efi_config_table_lookup(const physical_window& memory, const efi_system_table_view& table,
                            bool native64, const efi_guid& guid)
{
    // The count is bounded before the walk, so a corrupt header yields 0 rather than a very long
    // loop.
    if (!table.readable || !table.signature_ok || table.table_count > EFI_CONFIG_TABLE_LIMIT) {
        return 0;
    }
    const u64 entry_size = native64 ? EFI64_CONFIG_ENTRY_BYTES : EFI32_CONFIG_ENTRY_BYTES;
    for (u64 i = 0; i < table.table_count; ++i) {
        const u8* entry = memory.bytes(table.table_array + i * entry_size, entry_size);
        if (entry == nullptr) {
            return 0;
        }
        bool same = true;
        for (int b = 0; b < 16; ++b) {
            same = same && entry[b] == guid.bytes[b];
        }
        if (!same) {
            continue;
        }
        // The address fills what the GUID leaves of the entry, low byte first: 24 - 16 = 8 bytes
        // on 64-bit firmware, 20 - 16 = 4 on 32-bit.
        u64 address = 0;
        for (u64 b = 0; b < entry_size - 16; ++b) {
            address |= u64(entry[16 + b]) << (8 * b);
        }
        return address;
    }
    return 0;
}

}  // namespace standin
