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
    held_kind kind = held_kind::pages;
    bool kept = false;  // pages that hold a range whose protection stayed, or that a still-listed table names
    u64 address = 0;    // pages, pool buffer, table or protected range; the link of setup nodes
    u64 size = 0;       // bytes of pages or of the protected range; bytes to wipe of a table
    const efi_guid* guid = nullptr;
    u64 xp_before = 0;  // of a protected range
    u64 names = 0;      // memory a table names: start and bytes (0 bytes: none)
    u64 names_size = 0;
};

held_allocation held[HELD_ALLOCATIONS_MAX];

void hold(const held_allocation& h)
{
    if (held_allocation_count == HELD_ALLOCATIONS_MAX) {
        return;
    }
    held[held_allocation_count++] = h;
}

// Marks every held page range that overlaps [start, start + length) as
// kept: something that stays behind still points into it. Only what is not
// yet released can be kept, so whatever points into pages is held after
// them.
void keep_pages_under(u64 start, u64 length)
{
    for (u32 i = 0; i < held_allocation_count; ++i) {
        if (held[i].kind == held_kind::pages && held[i].address < start + length &&
            start < held[i].address + held[i].size) {
            held[i].kept = true;
        }
    }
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
    keep_pages_under(h.address, h.size);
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

void hold_pages(u64 address, u64 size) { hold({.kind = held_kind::pages, .address = address, .size = size}); }

void hold_pool(u64 buffer) { hold({.kind = held_kind::pool, .address = buffer}); }

void hold_table(const efi_guid& guid, u64 table, const table_holding& holding)
{
    hold({.kind = held_kind::table,
          .address = table,
          .size = holding.wipe_bytes,
          .guid = &guid,
          .names = holding.names,
          .names_size = holding.names_size});
}

void hold_protection(u64 start, u64 length, u64 xp_before)
{
    hold({.kind = held_kind::protection, .address = start, .size = length, .xp_before = xp_before});
}

void hold_setup_nodes(u64 link)
{
    for (u32 i = 0; i < held_allocation_count; ++i) {
        if (held[i].kind == held_kind::setup_nodes) {
            return;
        }
    }
    hold({.kind = held_kind::setup_nodes, .address = link});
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
            // A table the firmware still lists must not name memory it
            // will hand out again.
            if (!remove_table_and_free(*h.guid, h.address, h.size)) {
                keep_pages_under(h.names, h.names_size);
            }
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
