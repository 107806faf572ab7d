// The EFI firmware recorded in boot_record: which kind, its system table,
// its configuration table and the vendor tables listed there; and the walk
// of the record's setup-node list.
#pragma once

#include "boot/core/boot_record.h"
#include "boot/core/guid.h"
#include "boot/core/physical_memory.h"

// firmware_kind results.
constexpr int FIRMWARE_EFI64 = 0;
constexpr int FIRMWARE_EFI32 = 1;
constexpr int FIRMWARE_NONE = 2;

constexpr int FIRMWARE_TABLE_INVALID = -22;

// A previous kernel's EFI information node: its u64 at this data offset is a
// configuration-table address that replaces the system table's.
constexpr u32 EFI_INFO_NODE_CONFIG_TABLE = 16;

// The setup-node list comes from the loader; a walk gives up after this many
// nodes so that a list that loops cannot hang the boot.
constexpr u32 SETUP_NODE_WALK_LIMIT = 1024;

// FIRMWARE_EFI64 for "EL64", FIRMWARE_EFI32 for "EL32", FIRMWARE_NONE else.
int firmware_kind(const boot_record* record);

// (fw_table_high << 32) | fw_table_low, whatever the signature.
u64 firmware_system_table(const boot_record* record);

// The configuration table's address and entry count. 0, or
// FIRMWARE_TABLE_INVALID (out-parameters untouched) for a missing
// out-parameter, no system table or no EFI firmware.
int firmware_config_table(const boot_record* record, u64* table, u32* count);

// Address of the vendor table listed under guid (a 32-bit entry's address
// zero-extended), or 0 when there is none.
u64 firmware_vendor_table(const boot_record* record, u64 table, u32 count, efi_guid guid);

// The configuration-table walk behind firmware_vendor_table and the UEFI
// stub's look-up in the live system table: the vendor table of the first of
// the count entries at table listed under guid, the entries laid out for
// 64-bit firmware when efi64 is set and for 32-bit firmware otherwise (the
// address zero-extended); 0 when there is none.
u64 find_vendor_table(u64 table, u64 count, bool efi64, const efi_guid& guid);

// Physical address of the first setup node of the given type; 0 when there
// is none or its data is shorter than min_length (a later node of the same
// type is not looked for).
u64 find_setup_node(const boot_record* record, u32 type, u32 min_length);

// Calls visit(address, header) for the nodes of the record's setup-node list
// in order until visit returns false. The walk gives up after
// SETUP_NODE_WALK_LIMIT nodes: false then, true when the list ended or visit
// stopped it.
template <typename Visit>
bool walk_setup_nodes(const boot_record* record, Visit visit)
{
    u64 node = record->header.setup_node_list;
    for (u32 walked = 0; node != 0; ++walked) {
        if (walked == SETUP_NODE_WALK_LIMIT) {
            return false;
        }
        const setup_node header = read_physical<setup_node>(node);
        if (!visit(node, header)) {
            return true;
        }
        node = header.next;
    }
    return true;
}
