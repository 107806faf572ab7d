#include "boot/uefi/held_allocations.h"

#include "boot/core/boot_record.h"
#include "boot/core/firmware_tables.h"
#include "boot/core/physical_memory.h"
#include "boot/uefi/image_protection.h"
#include "boot/uefi/memory_services.h"
#include "boot/uefi/stub_log.h"

u32 held_allocation_count;

namespace {

enum class held_kind : u8 { pages, pool, table, setup_nodes, protection };

struct held_allocation {
    held_kind kind;
    bool kept;    // pages that hold a range whose protection stayed
    u64 address;  // pages, pool buffer, table or protected range; the link of setup nodes
    u64 size;     // bytes of pages or of the protected range; bytes to wipe of a table
    const efi_guid* guid;
    u64 xp_before;  // of a protected range
};

held_allocation held[HELD_ALLOCATIONS_MAX];

void hold(held_kind kind, u64 address, u64 size, const efi_guid* guid, u64 xp_before = 0)
{
    if (held_allocation_count == HELD_ALLOCATIONS_MAX) {
        return;
    }
    held[held_allocation_count++] = held_allocation{kind, false, address, size, guid, xp_before};
}

// Pages still read-only would fault the firmware's first write to them
// once it hands them out again: a range that cannot be made as it was
// keeps the pages that hold it.
void release_protection(const held_allocation& h)
{
    if (restore_range_attributes(h.address, h.size, h.xp_before)) {
        return;
    }
    stub_log("\0014WARNING: Unable to restore memory range [%08lx,%08lx], keeping it allocated\n", h.address,
             h.address + h.size);
    for (u32 i = 0; i < held_allocation_count; ++i) {
        if (held[i].kind == held_kind::pages && h.address - held[i].address < held[i].size) {
            held[i].kept = true;
        }
    }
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

void hold_protection(u64 start, u64 length, u64 xp_before)
{
    hold(held_kind::protection, start, length, nullptr, xp_before);
}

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
            if (!h.kept) {
                free_pages_span(h.size, h.address);
            }
            break;
        case held_kind::pool:
            free_pool_ref(&h.address);
            break;
        case held_kind::table:
            remove_table_and_free(*h.guid, h.address, h.size);
            break;
        case held_kind::setup_nodes:
            release_setup_nodes(h.address);
            break;
        case held_kind::protection:
            release_protection(h);
            break;
        }
    }
}
