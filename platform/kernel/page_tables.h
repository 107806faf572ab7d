// The kernel's own identity map and a walker for the map it was entered with.
//
// x86-64 paging (Intel SDM vol. 3, "4-Level Paging and 5-Level Paging"):
// 512 eight-byte entries per 4 KiB table; bit 0 present, bit 1 writable,
// bit 7 a 1 GiB (level 3) or 2 MiB (level 2) leaf; table and frame addresses
// in bits 12-51.
#pragma once

#include "boot/core/types.h"
#include "platform/kernel/physical_window.h"

namespace standin {

constexpr u64 PAGE_PRESENT = 1ull << 0;
constexpr u64 PAGE_WRITABLE = 1ull << 1;
constexpr u64 PAGE_LARGE = 1ull << 7;
constexpr u64 PAGE_ADDRESS_MASK = 0x000ffffffffff000ull;
constexpr u64 TABLE_ENTRIES = 512;
constexpr u64 CR4_LA57 = 1ull << 12;

// Table pages an identity map of `limit` bytes with 2 MiB leaves needs: one
// page directory per GiB, one level-3 table, one level-4 table, and one
// level-5 table in 5-level mode.
constexpr u64 identity_table_pages(u64 limit, int levels)
{
    return (limit + (1ull << 30) - 1) / (1ull << 30) + 2 + (levels == 5 ? 1 : 0);
}

struct table_pages {
    u64 (*pages)[TABLE_ENTRIES];  // zeroed, 4 KiB aligned
    u64 count;
    u64 physical_base;            // physical address of pages[0]
};

// Fills `tables` with a writable identity map of [0, limit) (limit a whole
// number of GiB, at most 512 GiB) and returns the physical address of the
// top-level table for CR3, or 0 when the pages do not suffice.
u64 build_identity_map(const table_pages& tables, u64 limit, int levels);

// Translates `address` through the tree at `root` (a CR3 value); false when a
// table is unreadable or an entry on the way is not present.
bool translate_address(const physical_window& memory, u64 root, int levels, u64 address,
                       u64* physical);

}  // namespace standin
