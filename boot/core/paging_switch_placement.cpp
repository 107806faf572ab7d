// Where the paging-mode switch borrows its 8 KiB of low memory.
#include "boot/core/firmware_tables.h"
#include "boot/core/ident_map.h"
#include "boot/core/paging_switch.h"
#include "boot/core/physical_memory.h"

namespace {

// BIOS data area words: base memory in KiB, and the EBDA's segment.
constexpr u64 BDA_BASE_MEMORY_KIB = 0x413;
constexpr u64 BDA_EBDA_SEGMENT = 0x40e;
// Conventional memory ends at 640 KiB; the top page or so often holds the
// EBDA even when the BIOS does not say so.
constexpr u64 LOW_MEMORY_CEILING = 0x9f000;
constexpr u64 LOW_MEMORY_FLOOR = 0x20000;
// Page 0 holds the real-mode interrupt vectors, and address 0 is no pointer
// the compiler lets us write through: it is never a placement.
constexpr u64 LOWEST_PLACEMENT = 0x1000;

u64 round_down_4k(u64 value)
{
    return value & ~(PAGE_SIZE_4K - 1);
}

bool window_is_free(const low_page_set* busy, u64 start, u64* first_busy)
{
    for (u64 page = start; page < start + BORROWED_AREA_BYTES; page += PAGE_SIZE_4K) {
        if (low_page_marked(busy, page)) {
            *first_busy = page;
            return false;
        }
    }
    return true;
}

// Highest 4 KiB-aligned 8 KiB window in [floor, top) without a busy page;
// 0 when there is none. top is 4 KiB-aligned.
u64 highest_free_window(u64 top, u64 floor, const low_page_set* busy)
{
    if (top < BORROWED_AREA_BYTES || top - BORROWED_AREA_BYTES < floor) {
        return 0;
    }
    u64 candidate = top - BORROWED_AREA_BYTES;
    u64 first_busy = 0;
    while (!window_is_free(busy, candidate, &first_busy)) {
        if (first_busy < BORROWED_AREA_BYTES || first_busy - BORROWED_AREA_BYTES < floor) {
            return 0;
        }
        candidate = first_busy - BORROWED_AREA_BYTES;
    }
    return candidate;
}

bool names_table(u64 entry, int level)
{
    // Bit 7 makes a level-3 or level-2 entry a 1 GiB or 2 MiB page.
    return (entry & PTE_PRESENT) != 0 && (level >= 4 || (entry & PTE_LARGE_PAGE) == 0);
}

// Marks in tables every low table below table. The set holds only tables,
// so a page already in it has been walked (a tree may name a table twice,
// or itself).
void mark_tables_below(low_page_set* tables, u64 table, int level)
{
    const u64* entries = static_cast<const u64*>(physical_bytes(table, PAGE_SIZE_4K));
    for (u32 i = 0; i < TABLE_ENTRIES; ++i) {
        if (!names_table(entries[i], level)) {
            continue;
        }
        u64 child = switch_table_address(entries[i]);
        if (child >= LOW_PAGE_SET_END || low_page_marked(tables, child)) {
            continue;  // not readable for sure, or walked already
        }
        mark_low_pages(tables, child, child + PAGE_SIZE_4K);
        if (level > 2) {
            mark_tables_below(tables, child, level - 1);
        }
    }
}

void mark_live_tables(low_page_set* tables, u64 cr3, bool five_level)
{
    u64 top = switch_table_address(cr3);
    if (top < LOW_PAGE_SET_END) {
        mark_low_pages(tables, top, top + PAGE_SIZE_4K);
        mark_tables_below(tables, top, five_level ? 5 : 4);
        return;
    }
    if (!five_level) {
        return;
    }
    // Beyond the first MiB only the tables the switch reads anyway: the
    // level-5 table and the level-4 table of its entry 0.
    const u64* top_entries = static_cast<const u64*>(physical_bytes(top, PAGE_SIZE_4K));
    if (!names_table(top_entries[0], 5)) {
        return;
    }
    u64 level4 = switch_table_address(top_entries[0]);
    if (level4 < LOW_PAGE_SET_END) {
        mark_low_pages(tables, level4, level4 + PAGE_SIZE_4K);
    }
    mark_tables_below(tables, level4, 4);
}

}  // namespace

bool low_page_marked(const low_page_set* set, u64 address)
{
    if (address >= LOW_PAGE_SET_END) {
        return false;
    }
    u64 page = address >> 12;
    return (set->bits[page / 64] >> (page % 64)) & 1;
}

void mark_low_pages(low_page_set* set, u64 start, u64 end)
{
    if (end > LOW_PAGE_SET_END) {
        end = LOW_PAGE_SET_END;
    }
    for (u64 page = start >> 12; page < (end + PAGE_SIZE_4K - 1) >> 12; ++page) {
        set->bits[page / 64] |= 1ull << (page % 64);
    }
}

void mark_live_page_tables(low_page_set* set, u64 cr3, bool five_level)
{
    // The walk starts from an empty set: pages the caller marked for other
    // reasons must not pass for tables already walked.
    low_page_set tables{};
    mark_live_tables(&tables, cr3, five_level);
    for (u32 i = 0; i < sizeof set->bits / sizeof set->bits[0]; ++i) {
        set->bits[i] |= tables.bits[i];
    }
}

void mark_switch_busy_pages(low_page_set* set, u64 record_address, u64 frame_address, u64 cr3, bool five_level)
{
    mark_low_pages(set, record_address, record_address + BOOT_RECORD_SIZE);
    // The frames of the switch and of the routines it calls lie within a
    // page below its frame address; its callers' frames lie above it.
    u64 frame_page = frame_address & ~(PAGE_SIZE_4K - 1);
    mark_low_pages(set, frame_page - PAGE_SIZE_4K, frame_address + 2 * PAGE_SIZE_4K);
    mark_live_page_tables(set, cr3, five_level);
}

u64 borrowed_area_limit(const boot_record* record)
{
    if (firmware_kind(record) != FIRMWARE_NONE) {
        return LOW_MEMORY_CEILING;
    }
    u64 base = u64(read_physical<u16>(BDA_BASE_MEMORY_KIB)) * 1024;
    if (base < LOW_MEMORY_FLOOR || base > LOW_MEMORY_CEILING) {
        base = LOW_MEMORY_CEILING;
    }
    u64 ebda = u64(read_physical<u16>(BDA_EBDA_SEGMENT)) * 16;
    if (ebda > LOW_MEMORY_FLOOR && ebda < base) {
        return round_down_4k(ebda);
    }
    return round_down_4k(base);
}

u64 choose_trampoline_placement(const boot_record* record, u64 limit, const low_page_set* busy)
{
    // The count comes from the loader; the record holds no more entries.
    u32 count = record->address_map_count;
    if (count > ADDRESS_MAP_CAPACITY) {
        count = ADDRESS_MAP_CAPACITY;
    }
    for (u32 i = count; i-- > 0;) {
        const address_range_entry& entry = record->address_map[i];
        if (entry.address >= limit || entry.type != ADDRESS_RANGE_USABLE) {
            continue;
        }
        u64 end = entry.address + entry.size;
        u64 top = round_down_4k(end < limit ? end : limit);
        if (top < BORROWED_AREA_BYTES) {
            break;  // no room below this entry's top at all: take the default
        }
        // A window must lie inside the entry; the floor also rules out an
        // entry too small for one.
        u64 floor = entry.address > LOWEST_PLACEMENT ? entry.address : LOWEST_PLACEMENT;
        u64 placement = highest_free_window(top, floor, busy);
        if (placement != 0) {
            return placement;
        }
    }
    u64 placement = highest_free_window(round_down_4k(limit), LOWEST_PLACEMENT, busy);
    return placement != 0 ? placement : limit - BORROWED_AREA_BYTES;
}
