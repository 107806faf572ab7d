#include "boot/uefi/held_allocations.h"

#include "boot/core/boot_record.h"
#include "boot/core/firmware_tables.h"
#include "boot/core/physical_memory.h"
#include "boot/core/string.h"
#include "boot/uefi/memory_services.h"

u32 held_allocation_count;

namespace {

enum class held_kind : u8 { pages, pool, table, setup_nodes };

struct held_allocation {
    held_kind kind;
    u64 address;  // pages, pool buffer or table; the link of setup nodes
    u64 size;     // bytes of pages; bytes to wipe of a table
    const efi_guid* guid;
};

held_allocation held[HELD_ALLOCATIONS_MAX];

void hold(held_kind kind, u64 address, u64 size, const efi_guid* guid)
{
    if (held_allocation_count == HELD_ALLOCATIONS_MAX) {
        return;
    }
    held[held_allocation_count++] = held_allocation{kind, address, size, guid};
}

// A table still listed by the firmware would point into freed memory: it is
// removed first, and kept when the firmware does not let it go.
void release_table(const held_allocation& h)
{
    if (find_config_table(*h.guid) == h.address && efi_failed(efi_install_configuration_table(h.guid, 0))) {
        return;
    }
    if (h.size != 0) {
        boot::memset(physical_bytes(h.address, h.size), 0, h.size);
    }
    u64 table = h.address;
    free_pool_ref(&table);
}

void release_setup_nodes(u64 link)
{
    u64 node = read_physical<u64>(link);
    write_physical<u64>(link, 0);
    for (u32 freed = 0; node != 0 && freed < SETUP_NODE_WALK_LIMIT; ++freed) {
        const u64 next = read_physical<setup_node>(node).next;
        free_pool_ref(&node);
        node = next;
    }
}

}  // namespace

void hold_pages(u64 address, u64 size) { hold(held_kind::pages, address, size, nullptr); }

void hold_pool(u64 buffer) { hold(held_kind::pool, buffer, 0, nullptr); }

void hold_table(const efi_guid& guid, u64 table, u64 wipe_bytes) { hold(held_kind::table, table, wipe_bytes, &guid); }

void hold_setup_nodes(u64 link)
{
    for (u32 i = 0; i < held_allocation_count; ++i) {
        if (held[i].kind == held_kind::setup_nodes) {
            return;
        }
    }
    hold(held_kind::setup_nodes, link, 0, nullptr);
}

void release_held_allocations()
{
    while (held_allocation_count != 0) {
        held_allocation& h = held[--held_allocation_count];
        switch (h.kind) {
        case held_kind::pages:
            free_pages_span(h.size, h.address);
            break;
        case held_kind::pool:
            free_pool_ref(&h.address);
            break;
        case held_kind::table:
            release_table(h);
            break;
        case held_kind::setup_nodes:
            release_setup_nodes(h.address);
            break;
        }
    }
}
