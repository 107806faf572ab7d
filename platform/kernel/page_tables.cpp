/*
 * Builds a writable identity map from 2 MiB leaves in caller-supplied pages and, separately,
 * resolves an address through an existing tree of tables. The builder writes through the pages
 * pointer but links tables by addresses derived from physical_base, so both must describe the same
 * memory. The walker reads entries through a physical_window, so a table outside the window ends
 * the walk with false.
 */
#include "platform/kernel/page_tables.h"

namespace standin {

namespace {

constexpr u64 GIB = 1ull << 30;
constexpr u64 TWO_MIB = 1ull << 21;
constexpr u64 TABLE_LINK = PAGE_PRESENT | PAGE_WRITABLE;

u64 page_address(const table_pages& tables, u64 index)
{
    return tables.physical_base + index * 4096;
}

u64 table_index(u64 address, int level)
{
    // Level 1 starts at bit 12 and each higher level 9 bits further up: 0x40200000 has index 1 at
    // level 3 (bit 30) and index 1 at level 2 (bit 21).
    return (address >> (12 + 9 * (level - 1))) & (TABLE_ENTRIES - 1);
}

}  // namespace

u64 build_identity_map(const table_pages& tables, u64 limit, int levels)
{
    const u64 directories = (limit + GIB - 1) / GIB;
    // A single level-3 table links at most 512 directories, so larger limits are refused before
    // anything is written.
    if ((levels != 4 && levels != 5) || directories > TABLE_ENTRIES ||
        tables.count < identity_table_pages(limit, levels)) {
        return 0;
    }
    // Page order: [level 5], level 4, level 3, then the directories.
    const u64 top4 = levels == 5 ? 1 : 0;
    const u64 pdpt = top4 + 1;
    const u64 first_directory = pdpt + 1;
    if (levels == 5) {
        tables.pages[0][0] = page_address(tables, top4) | TABLE_LINK;
    }
    tables.pages[top4][0] = page_address(tables, pdpt) | TABLE_LINK;
    for (u64 d = 0; d < directories; ++d) {
        tables.pages[pdpt][d] = page_address(tables, first_directory + d) | TABLE_LINK;
        for (u64 e = 0; e < TABLE_ENTRIES; ++e) {
            // Directory 1, entry 3 maps 0x40000000 + 0x600000 = 0x40600000 to itself.
            tables.pages[first_directory + d][e] =
                (d * GIB + e * TWO_MIB) | PAGE_PRESENT | PAGE_WRITABLE | PAGE_LARGE;
        }
    }
    return page_address(tables, 0);
}

bool translate_address(const physical_window& memory, u64 root, int levels, u64 address,
                       u64* physical)
{
    u64 table = root & PAGE_ADDRESS_MASK;
    for (int level = levels; level >= 1; --level) {
        u64 entry = 0;
        if (!memory.read(table + table_index(address, level) * 8, &entry) ||
            (entry & PAGE_PRESENT) == 0) {
            return false;
        }
        if (level == 1 || ((level == 2 || level == 3) && (entry & PAGE_LARGE) != 0)) {
            const u64 span = 1ull << (12 + 9 * (level - 1));
            // In a large leaf the low bits above bit 11 are not all address bits (bit 12 is PAT),
            // so everything below the span is cleared. At level 2, address 0x40612345 keeps offset
            // 0x12345 and takes the rest from the entry.
            const u64 frame = entry & PAGE_ADDRESS_MASK & ~(span - 1);
            *physical = frame | (address & (span - 1));
            return true;
        }
        table = entry & PAGE_ADDRESS_MASK;
    }
    return false;
}

}  // namespace standin
