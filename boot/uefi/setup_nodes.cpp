#include "boot/uefi/setup_nodes.h"

#include "boot/core/firmware_tables.h"

bool append_setup_node(boot_record* record, setup_node* node)
{
    node->next = 0;
    u64 tail = 0;
    if (!walk_setup_nodes(record, [&](u64 address, const setup_node&) {
            tail = address;
            return true;
        })) {
        return false;
    }
    u64 address = reinterpret_cast<uintptr_t>(node);
    if (tail == 0) {
        record->header.setup_node_list = address;
    } else {
        static_cast<setup_node*>(physical_bytes(tail, sizeof(setup_node)))->next = address;
    }
    return true;
}
