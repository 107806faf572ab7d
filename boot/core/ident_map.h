// Page-table range mapper: enters physical address ranges into a 4- or
// 5-level x86-64 page-table tree with 2 MiB leaves (1 GiB leaves where the
// caller allows them), taking new table pages from a caller's allocator.
//
// Table addresses are physical; the mapper reaches them through
// physical_memory.h, i.e. directly on the identity maps of the stub.
#pragma once

#include "boot/core/types.h"

struct range_mapping_context {
    // Returns a zeroed, 4 KiB-aligned page for a new table, or null when
    // none is left. The mapper never zeroes pages itself.
    void* (*alloc_table_page)(void* callback_context);
    // Used only by release_mapping_tables.
    void (*free_table_page)(void* page, void* callback_context);
    void* callback_context;
    u64 leaf_flags;       // OR-ed into every 2 MiB or 1 GiB leaf written
    u64 virt_offset;      // virtual minus physical address; 0 = identity
    u8 gigabyte_leaves;   // non-zero: level-3 entries may become 1 GiB leaves
    u64 table_flags;      // OR-ed into every entry that names a table; 0 = default
};

// Page-table entry bits.
constexpr u64 PTE_PRESENT = 1ull << 0;
constexpr u64 PTE_WRITABLE = 1ull << 1;
constexpr u64 PTE_USER = 1ull << 2;
constexpr u64 PTE_ACCESSED = 1ull << 5;
constexpr u64 PTE_DIRTY = 1ull << 6;
constexpr u64 PTE_LARGE_PAGE = 1ull << 7;
constexpr u64 PTE_GLOBAL = 1ull << 8;
// Ignored by the processor in entries that name a table; set on every
// level-4 and level-5 entry this mapper creates, so they can be told apart.
constexpr u64 PTE_UPPER_TABLE_MARK = 1ull << 58;

constexpr u64 DEFAULT_TABLE_FLAGS = PTE_PRESENT | PTE_WRITABLE | PTE_ACCESSED | PTE_DIRTY;

constexpr u64 PAGE_SIZE_4K = 0x1000;
constexpr u64 PAGE_SIZE_2M = 0x200000;
constexpr u64 PAGE_SIZE_1G = 0x40000000;
constexpr u32 TABLE_ENTRIES = 512;

constexpr int MAPPING_OUT_OF_TABLES = -12;

// Paging words, in initialised data so that they survive the image's
// self-copy. The paging-mode switch sets the three shape words together.
extern u64 physical_address_mask;  // entry bits that hold a physical address
extern u32 five_level_paging;      // 1 when the tree has five levels
extern u32 level4_entry_count;     // 1 in 4-level mode, 512 in 5-level mode
extern u32 top_level_shift;        // 39 in 4-level mode, 48 in 5-level mode
extern u64 table_flag_mask;        // AND-ed into the table flags of every call

// The encryption bit of an encrypted guest (0 otherwise); owned by the
// encrypted-guest code.
extern u64 memory_encryption_mask;

// Maps physical [pstart, pend) at virtual [pstart + virt_offset,
// pend + virt_offset) as whole 2 MiB pages (or 1 GiB pages) into the tree
// whose top-level table is at top_table. Existing leaves are never
// overwritten. 0, or MAPPING_OUT_OF_TABLES when the allocator ran dry (the
// entries written before stay). The caller reloads CR3 when it wants to.
int kernel_ident_mapping_init(range_mapping_context* context, u64 top_table, u64 pstart, u64 pend);

// Hands every table page of a tree built by the mapper (level-1 tables
// below it included) back through free_table_page, the top-level table last.
void release_mapping_tables(range_mapping_context* context, u64 top_table);
