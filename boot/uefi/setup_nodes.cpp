/*
 * Appends a node to the boot record's setup-node list by walking to the last node and writing the
 * new address into the link found there.
 */
#include "boot/uefi/setup_nodes.h"

#include "boot/core/firmware_tables.h"

bool append_setup_node(boot_record* record, setup_node* node, u64* link)
{
    node->next = 0;
    u64 tail = 0;
    if (!walk_setup_nodes(record, [&](u64 address, const setup_node&) {
            tail = address;
            return true;
        })) {
        return false;
    }
    // An empty list has no last node, so the link is the head field in the record.
    const u64 field = tail == 0 ? reinterpret_cast<uintptr_t>(&record->header.setup_node_list)
                                : tail + offsetof(setup_node, next);
    write_physical<u64>(field, reinterpret_cast<uintptr_t>(node));
    if (link != nullptr) {
        *link = field;
    }
    return true;
}
