// Firmware-table look-ups over boot_record (see firmware_tables.h).
#include "boot/core/firmware_tables.h"

#include "boot/core/physical_memory.h"
#include "boot/core/string.h"

namespace {

bool signature_is(const boot_record* record, const char* signature)
{
    return boot::strncmp(reinterpret_cast<const char*>(record->firmware.loader_signature), signature, 4) == 0;
}

}  // namespace

int firmware_kind(const boot_record* record)
{
    if (signature_is(record, "EL64")) {
        return FIRMWARE_EFI64;
    }
    if (signature_is(record, "EL32")) {
        return FIRMWARE_EFI32;
    }
    return FIRMWARE_NONE;
}

u64 firmware_system_table(const boot_record* record)
{
    return u64(record->firmware.fw_table_high) << 32 | record->firmware.fw_table_low;
}

u64 find_setup_node(const boot_record* record, u32 type, u32 min_length)
{
    u64 node = record->header.setup_node_list;
    for (u32 walked = 0; node != 0 && walked < SETUP_NODE_WALK_LIMIT; ++walked) {
        const auto* header = static_cast<const setup_node*>(physical_bytes(node, sizeof(setup_node)));
        if (header->type == type) {
            return header->length >= min_length ? node : 0;
        }
        node = header->next;
    }
    return 0;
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
        // A kernel started by a previous kernel (kexec) finds the firmware's
        // configuration table through that kernel's EFI information node.
        u64 address = 0;
        u64 node = find_setup_node(record, SETUP_NODE_EFI_INFO, EFI_INFO_NODE_CONFIG_TABLE + 8);
        if (node != 0) {
            address = read_physical<u64>(node + sizeof(setup_node) + EFI_INFO_NODE_CONFIG_TABLE);
        }
        if (address == 0) {
            address = read_physical<u64>(system_table + EFI64_SYSTAB_CONFIG_TABLE);
        }
        *table = address;
        *count = read_physical<u32>(system_table + EFI64_SYSTAB_TABLE_COUNT);
        return 0;
    }
    case FIRMWARE_EFI32:
        *table = read_physical<u32>(system_table + EFI32_SYSTAB_CONFIG_TABLE);
        *count = read_physical<u32>(system_table + EFI32_SYSTAB_TABLE_COUNT);
        return 0;
    default:
        return FIRMWARE_TABLE_INVALID;
    }
}

u64 firmware_vendor_table(const boot_record* record, u64 table, u32 count, efi_guid guid)
{
    int kind = firmware_kind(record);
    if (kind == FIRMWARE_NONE) {
        return 0;
    }
    u64 entry_bytes = kind == FIRMWARE_EFI64 ? EFI64_CONFIG_ENTRY_BYTES : EFI32_CONFIG_ENTRY_BYTES;
    for (u64 i = 0; i < count; ++i) {
        u64 entry = table + i * entry_bytes;
        if (bytes_differ(physical_bytes(entry, sizeof(efi_guid)), guid.bytes, sizeof(efi_guid)) != 0) {
            continue;
        }
        u64 address = entry + sizeof(efi_guid);
        return kind == FIRMWARE_EFI64 ? read_physical<u64>(address) : read_physical<u32>(address);
    }
    return 0;
}
