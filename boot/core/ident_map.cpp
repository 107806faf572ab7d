// Page-table range mapper (see ident_map.h).
#include "boot/core/ident_map.h"

#include "boot/core/physical_memory.h"

// Splits a virtual range at table boundaries from the top level down to level 2, reusing tables
// that are present, taking pages for absent ones and writing large-page leaves at the bottom. A
// new table is filled before its parent entry points to it, so the tree never gains a link to a
// half-built one. The paging words below fix the tree's shape for both mapping and release, so
// they must not change between building a tree and releasing it. Release walks the same levels and
// hands back children before the table that names them.
u64 physical_address_mask BOOT_PRESERVED = 0x000fffffffffffffull;
u32 five_level_paging BOOT_PRESERVED = 0;
u32 level4_entry_count BOOT_PRESERVED = 1;
u32 top_level_shift BOOT_PRESERVED = 39;
u64 table_flag_mask BOOT_PRESERVED = ~0ull;

// The encryption bit that every page-table entry carries in an encrypted
// guest; zero until guest detection finds one.
u64 memory_encryption_mask BOOT_PRESERVED = 0;

namespace {

constexpr u32 LEVEL4_SHIFT = 39;
constexpr u32 LEVEL3_SHIFT = 30;
constexpr u32 LEVEL2_SHIFT = 21;
constexpr u64 LEVEL4_SPAN = 1ull << LEVEL4_SHIFT;

u64* table_at(u64 address)
{
    return static_cast<u64*>(physical_bytes(address, PAGE_SIZE_4K));
}

u64 table_address(u64 entry)
{
    // Drops the flags in the low 12 bits and, through the mask, high ones such as
    // PTE_UPPER_TABLE_MARK.
    return entry & physical_address_mask & ~(PAGE_SIZE_4K - 1);
}

u64 entry_index(u64 addr, u32 shift)
{
    // For example, 0x40200000 >> 21 is 513, which wraps to index 1 of its level-2 table.
    return (addr >> shift) & (TABLE_ENTRIES - 1);
}

// End of the span of the entry that covers addr, clamped to end. Comparing
// last bytes also clamps a span whose end wraps to 0 at the top of the
// address space.
u64 span_end(u64 addr, u64 span, u64 end)
{
    // With a 1 GiB span and end 0x90000000, addr 0x50000000 gives 0x80000000; the next step would
    // give 0xc0000000 and is clamped to 0x90000000.
    u64 next = (addr & ~(span - 1)) + span;
    return next - 1 >= end - 1 ? end : next;
}

u64 take_page(range_mapping_context* context)
{
    // The pointer value goes into entries as a physical address, so the allocator's pages must be
    // identity-mapped. Null becomes 0, which callers take as exhaustion.
    return reinterpret_cast<u64>(context->alloc_table_page(context->callback_context));
}

void map_level2_entries(const range_mapping_context* context, u64* table, u64 addr, u64 end)
{
    // Partial pages at either end are mapped whole: [0x2ff000, 0x401000) gets leaves at 0x200000
    // and 0x400000.
    addr &= ~(PAGE_SIZE_2M - 1);
    while (addr < end) {
        u64& entry = table[entry_index(addr, LEVEL2_SHIFT)];
        // Present pages, large pages and pages kept global by their owner
        // stay as they are, even when they map somewhere else.
        if ((entry & (PTE_PRESENT | PTE_LARGE_PAGE | PTE_GLOBAL)) == 0) {
            // Nothing is added to leaf_flags, so the caller must include the present and
            // large-page bits. virt_offset must be a multiple of 2 MiB, or address bits would
            // spill into the flags.
            entry = (addr - context->virt_offset) | context->leaf_flags;
        }
        u64 next = addr + PAGE_SIZE_2M;
        if (next < addr) {
            break;  // the last 2 MiB page of the address space
        }
        addr = next;
    }
}

int map_level3_entries(range_mapping_context* context, u64* table, u64 addr, u64 end)
{
    while (addr < end) {
        u64 next = span_end(addr, PAGE_SIZE_1G, end);
        u64& entry = table[entry_index(addr, LEVEL3_SHIFT)];
        if (entry & PTE_LARGE_PAGE) {
            // An existing 1 GiB page shields its whole gigabyte.
        } else if (context->gigabyte_leaves && (addr & (PAGE_SIZE_1G - 1)) == 0 &&
                   (next & (PAGE_SIZE_1G - 1)) == 0 && (entry & PTE_PRESENT) == 0) {
            // Only a piece covering a whole, aligned gigabyte gets here. [1 GiB, 2.5 GiB) gets one
            // such leaf, and its last half gigabyte goes through a level-2 table.
            entry = (addr - context->virt_offset) | context->leaf_flags;
        } else if (entry & PTE_PRESENT) {
            map_level2_entries(context, table_at(table_address(entry)), addr, next);
        } else {
            u64 page = take_page(context);
            if (page == 0) {
                return MAPPING_OUT_OF_TABLES;
            }
            map_level2_entries(context, table_at(page), addr, next);
            // Filling level 2 takes no pages and cannot fail, so the link needs no check.
            entry = page | context->table_flags;
        }
        addr = next;
    }
    return 0;
}

int map_level4_entries(range_mapping_context* context, u64* table, u64 addr, u64 end)
{
    while (addr < end) {
        u64 next = span_end(addr, LEVEL4_SPAN, end);
        // In 4-level mode the count is 1 and the mask 0, so the index is 0 for any address and
        // selects the single entry passed in.
        u64& entry = table[(addr >> LEVEL4_SHIFT) & (level4_entry_count - 1)];
        if (entry & PTE_PRESENT) {
            int result = map_level3_entries(context, table_at(table_address(entry)), addr, next);
            if (result != 0) {
                return result;
            }
        } else {
            u64 page = take_page(context);
            if (page == 0) {
                return MAPPING_OUT_OF_TABLES;
            }
            int result = map_level3_entries(context, table_at(page), addr, next);
            if (result != 0) {
                return result;  // the new table stays unlinked
            }
            entry = page | context->table_flags | PTE_UPPER_TABLE_MARK;
        }
        addr = next;
    }
    return 0;
}

int map_top_level_entry(range_mapping_context* context, u64& entry, u64 addr, u64 end)
{
    if (five_level_paging == 0) {
        // With four levels the top-level entry is itself a one-entry
        // level-4 table.
        return map_level4_entries(context, &entry, addr, end);
    }
    if (entry & PTE_PRESENT) {
        return map_level4_entries(context, table_at(table_address(entry)), addr, end);
    }
    u64 page = take_page(context);
    if (page == 0) {
        return MAPPING_OUT_OF_TABLES;
    }
    int result = map_level4_entries(context, table_at(page), addr, end);
    // On failure the entry stays absent, so a later call starts this subtree with a fresh page.
    if (result == 0) {
        entry = page | context->table_flags | PTE_UPPER_TABLE_MARK;
    }
    return result;
}

void hand_back(range_mapping_context* context, u64 page)
{
    context->free_table_page(reinterpret_cast<void*>(page), context->callback_context);
}

void release_level3_table(range_mapping_context* context, u64 level3)
{
    const u64* entries3 = table_at(level3);
    for (u32 i = 0; i < TABLE_ENTRIES; ++i) {
        u64 entry3 = entries3[i];
        // An absent entry or a 1 GiB leaf has no level-2 table to release.
        if ((entry3 & PTE_PRESENT) == 0 || (entry3 & PTE_LARGE_PAGE) != 0) {
            continue;
        }
        const u64* entries2 = table_at(table_address(entry3));
        for (u32 j = 0; j < TABLE_ENTRIES; ++j) {
            u64 entry2 = entries2[j];
            // A global entry names a level-1 table even with its present bit clear, so its page is
            // handed back too.
            if ((entry2 & (PTE_PRESENT | PTE_GLOBAL)) != 0 && (entry2 & PTE_LARGE_PAGE) == 0) {
                hand_back(context, table_address(entry2));
            }
        }
        // Only now, after its entries have been read, may the allocator reuse the level-2 page.
        hand_back(context, table_address(entry3));
    }
    hand_back(context, level3);
}

}  // namespace

int kernel_ident_mapping_init(range_mapping_context* context, u64 top_table, u64 pstart, u64 pend)
{
    u64 addr = pstart + context->virt_offset;
    u64 end = pend + context->virt_offset;

    u64 flags = context->table_flags;
    if (flags == 0) {
        flags = DEFAULT_TABLE_FLAGS | memory_encryption_mask;
    }
    // The result is stored in the context, so a later call with it keeps these flags and does not
    // pick up a memory_encryption_mask set in between.
    context->table_flags = flags & table_flag_mask;

    // An empty or reversed range succeeds without touching the tree, though the context's flags
    // are already settled.
    if (addr >= end) {
        return 0;
    }
    u64* top = table_at(top_table);
    // One top-level entry spans 512 GiB with shift 39 and 256 TiB with shift 48.
    u64 top_span = 1ull << top_level_shift;
    while (addr < end) {
        u64 next = span_end(addr, top_span, end);
        int result = map_top_level_entry(context, top[entry_index(addr, top_level_shift)], addr, next);
        if (result != 0) {
            return result;
        }
        addr = next;
    }
    return 0;
}

void release_mapping_tables(range_mapping_context* context, u64 top_table)
{
    u64* top = table_at(top_table);
    for (u32 i = 0; i < TABLE_ENTRIES; ++i) {
        // With four levels each top entry is treated as a one-entry level-4 table, as in
        // map_top_level_entry.
        const u64* level4 = &top[i];
        u32 count = 1;
        if (five_level_paging != 0) {
            if ((top[i] & PTE_PRESENT) == 0) {
                continue;
            }
            level4 = table_at(table_address(top[i]));
            count = level4_entry_count;
        }
        for (u32 j = 0; j < count; ++j) {
            if (level4[j] & PTE_PRESENT) {
                release_level3_table(context, table_address(level4[j]));
            }
        }
        if (five_level_paging != 0) {
            // With four levels there is no separate level-4 page here; the top table itself goes
            // back after the loop.
            hand_back(context, table_address(top[i]));
        }
    }
    hand_back(context, top_table);
}
