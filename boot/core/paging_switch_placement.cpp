// Where the paging-mode switch borrows its 8 KiB of low memory.
#include "boot/core/ident_map.h"
#include "boot/core/paging_switch.h"
#include "boot/core/physical_memory.h"
#include "boot/core/string.h"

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

bool firmware_is_efi(const boot_record* record)
{
    const char* signature = reinterpret_cast<const char*>(record->firmware.loader_signature);
    return boot::strncmp(signature, "EL32", 4) == 0 || boot::strncmp(signature, "EL64", 4) == 0;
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

u64 table_address(u64 entry)
{
    return entry & physical_address_mask & ~memory_encryption_mask & ~(PAGE_SIZE_4K - 1);
}

bool names_table(u64 entry, int level)
{
    // Bit 7 makes a level-3 or level-2 entry a 1 GiB or 2 MiB page.
    return (entry & PTE_PRESENT) != 0 && (level >= 4 || (entry & PTE_LARGE_PAGE) == 0);
}

void mark_tables_below(low_page_set* set, u64 table, int level)
{
    const u64* entries = static_cast<const u64*>(physical_bytes(table, PAGE_SIZE_4K));
    for (u32 i = 0; i < TABLE_ENTRIES; ++i) {
        if (!names_table(entries[i], level)) {
            continue;
        }
        u64 child = table_address(entries[i]);
        if (child >= LOW_PAGE_SET_END || low_page_marked(set, child)) {
            continue;  // not readable for sure, or seen already (self-references)
        }
        mark_low_pages(set, child, child + PAGE_SIZE_4K);
        if (level > 2) {
            mark_tables_below(set, child, level - 1);
        }
    }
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
    u64 top = table_address(cr3);
    int level = five_level ? 5 : 4;
    if (top < LOW_PAGE_SET_END) {
        mark_low_pages(set, top, top + PAGE_SIZE_4K);
        mark_tables_below(set, top, level);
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
    u64 level4 = table_address(top_entries[0]);
    if (level4 < LOW_PAGE_SET_END) {
        mark_low_pages(set, level4, level4 + PAGE_SIZE_4K);
    }
    mark_tables_below(set, level4, 4);
}

u64 borrowed_area_limit(const boot_record* record)
{
    if (firmware_is_efi(record)) {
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
        if (top - BORROWED_AREA_BYTES < entry.address) {
            continue;
        }
        u64 floor = entry.address > LOWEST_PLACEMENT ? entry.address : LOWEST_PLACEMENT;
        u64 placement = highest_free_window(top, floor, busy);
        if (placement != 0) {
            return placement;
        }
    }
    u64 placement = highest_free_window(round_down_4k(limit), LOWEST_PLACEMENT, busy);
    return placement != 0 ? placement : limit - BORROWED_AREA_BYTES;
}
