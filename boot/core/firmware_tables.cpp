// Firmware-table look-ups over boot_record (see firmware_tables.h).
#include "boot/core/firmware_tables.h"

#include "boot/core/string.h"
#include "boot/uefi/efi_tables.h"

namespace {

// The array reference fixes the signature at four bytes, so sizeof gives the compared length; a
// pointer parameter would lose it.
bool signature_is(const boot_record* record, const u8 (&signature)[4])
{
    return bytes_differ(record->firmware.loader_signature, signature, sizeof(signature)) == 0;
}

// The configuration table's address as the system table of firmware of
// width W lists it.
template <typename W>
u64 system_table_config_table(u64 system_table)
{
    // Reads a word of the firmware's own width and widens it to u64, so callers handle one address
    // type.
    return read_physical<typename W::word>(system_table +
                                           offsetof(efi_system_table_layout<W>, configuration_table));
}

// The configuration table's entry count: a firmware word, of which only the
// low 32 bits are read.
template <typename W>
u32 system_table_entry_count(u64 system_table)
{
    // On little-endian x86 the low half of a word lies at the word's own offset, so the same
    // 4-byte read serves both widths.
    return read_physical<u32>(system_table + offsetof(efi_system_table_layout<W>, number_of_table_entries));
}

// find_vendor_table for firmware of width W.
template <typename W>
u64 vendor_table_entry(u64 table, u64 count, const efi_guid& guid)
{
    using entry_layout = efi_configuration_table_layout<W>;
    for (u64 i = 0; i < count; ++i) {
        // The stride depends on the firmware's width: a 16-byte GUID plus a pointer is 24 bytes
        // for 64-bit firmware and 20 for 32-bit, so the wrong width would misread every entry
        // after the first.
        u64 entry = table + i * sizeof(entry_layout);
        if (bytes_differ(physical_bytes(entry + offsetof(entry_layout, vendor_guid), sizeof(efi_guid)), guid.bytes,
                         sizeof(efi_guid)) == 0) {
            // The first match wins. A matching entry that holds address 0 looks the same to the
            // caller as no match.
            return read_physical<typename W::word>(entry + offsetof(entry_layout, vendor_table));
        }
    }
    return 0;
}

}  // namespace

int firmware_kind(const boot_record* record)
{
    if (signature_is(record, LOADER_SIGNATURE_EFI64)) {
        return FIRMWARE_EFI64;
    }
    if (signature_is(record, LOADER_SIGNATURE_EFI32)) {
        return FIRMWARE_EFI32;
    }
    return FIRMWARE_NONE;
}

u64 firmware_system_table(const boot_record* record)
{
    // The cast comes before the shift so that it is done in 64 bits: high 0x1 and low 0x2000 give
    // 0x100002000.
    return u64(record->firmware.fw_table_high) << 32 | record->firmware.fw_table_low;
}

u64 find_setup_node(const boot_record* record, u32 type, u32 min_length)
{
    u64 found = 0;
    walk_setup_nodes(record, [&](u64 node, const setup_node& header) {
        // Returning true continues the walk and false ends it. The first node of the type decides:
        // if it is too short the result is 0, even if a longer one follows.
        if (header.type != type) {
            return true;
        }
        found = header.length >= min_length ? node : 0;
        return false;
    });
    return found;
}

int firmware_config_table(const boot_record* record, u64* table, u32* count)
{
    if (table == nullptr || count == nullptr) {
        return FIRMWARE_TABLE_INVALID;
    }
    u64 system_table = firmware_system_table(record);
    if (system_table == 0) {
        return FIRMWARE_TABLE_INVALID;
    }
    switch (firmware_kind(record)) {
    case FIRMWARE_EFI64: {
        // A kernel that a previous kernel started from memory, without the
        // firmware, finds the firmware's configuration table through that
        // kernel's EFI information node.
        u64 address = 0;
        // The minimum length is the field's offset plus its 8 bytes, so the read below stays
        // inside the node's payload, which starts after the setup_node header.
        u64 node = find_setup_node(record, SETUP_NODE_EFI_INFO, EFI_INFO_NODE_CONFIG_TABLE + 8);
        if (node != 0) {
            address = read_physical<u64>(node + sizeof(setup_node) + EFI_INFO_NODE_CONFIG_TABLE);
        }
        // Reached with 0 when there is no usable node or the node holds no address. Only the
        // address can come from the node; the count is read from the system table either way.
        if (address == 0) {
            address = system_table_config_table<efi_width64>(system_table);
        }
        *table = address;
        *count = system_table_entry_count<efi_width64>(system_table);
        return 0;
    }
    case FIRMWARE_EFI32:
        *table = system_table_config_table<efi_width32>(system_table);
        *count = system_table_entry_count<efi_width32>(system_table);
        return 0;
    default:
        return FIRMWARE_TABLE_INVALID;
    }
}

u64 firmware_vendor_table(const boot_record* record, u64 table, u32 count, efi_guid guid)
{
    int kind = firmware_kind(record);
    // Without a known firmware the entry width is unknown too; going on would walk the table as
    // 32-bit entries.
    if (kind == FIRMWARE_NONE) {
        return 0;
    }
    return find_vendor_table(table, count, kind == FIRMWARE_EFI64, guid);
}

u64 find_vendor_table(u64 table, u64 count, bool efi64, const efi_guid& guid)
{
    // The width comes from the caller, so this look-up needs no boot record. A count of 0 reads
    // nothing and returns 0.
    return efi64 ? vendor_table_entry<efi_width64>(table, count, guid)
                 : vendor_table_entry<efi_width32>(table, count, guid);
}
