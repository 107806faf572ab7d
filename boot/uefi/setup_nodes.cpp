#include "boot/uefi/setup_nodes.h"

#include "boot/core/firmware_tables.h"

bool append_setup_node(boot_record* record, setup_node* node)
{
    node->next = 0;
    u64 address = reinterpret_cast<uintptr_t>(node);
    if (record->header.setup_node_list == 0) {
        record->header.setup_node_list = address;
        return true;
    }
    auto* tail = reinterpret_cast<setup_node*>(record->header.setup_node_list);
    for (u32 walked = 1; tail->next != 0; ++walked) {
        if (walked == SETUP_NODE_WALK_LIMIT) {
            return false;
        }
        tail = reinterpret_cast<setup_node*>(tail->next);
    }
    tail->next = address;
    return true;
}
