// The boot identity map: pool, services, set-up and page faults (see
// boot_ident_map.h).
#include "boot/core/boot_ident_map.h"

#include "boot/core/cmdline.h"
#include "boot/core/console.h"
#include "boot/core/cpu.h"
#include "boot/core/firmware_tables.h"
#include "boot/core/physical_memory.h"
#include "boot/core/string.h"
#include "boot/encrypted_guest/encrypted_guest.h"
#include "boot/encrypted_guest/page_state.h"

table_page_pool boot_table_pool;
u64 top_level_table;
range_mapping_context boot_mapping_context;
u8 setup_node_walk_cut;

namespace {

constexpr const char* MAPPING_FAILED = "Error: kernel_ident_mapping_init() failed\n";
constexpr u64 CACHE_LINE_BYTES = 64;
constexpr u32 LEVEL4_SHIFT = 39;
constexpr u32 LEVEL3_SHIFT = 30;
constexpr u32 LEVEL2_SHIFT = 21;
constexpr u32 LEVEL1_SHIFT = 12;

// The 2 MiB region whose mapping the handler made last, with bit 0 set so
// that region 0 differs from "none yet".
u64 last_served_fault;

u64 table_address(u64 entry) { return entry & physical_address_mask & ~(PAGE_SIZE_4K - 1); }

u64* table_at(u64 address) { return static_cast<u64*>(physical_bytes(address, PAGE_SIZE_4K)); }

u64* entry_in(u64 table, u64 address, u32 shift)
{
    return table_at(table) + ((address >> shift) & (TABLE_ENTRIES - 1));
}

u64 round_down_2m(u64 address) { return address & ~(PAGE_SIZE_2M - 1); }

// Rounded up; wraps to 0 above the last 2 MiB page, which the caller
// treats as an empty range.
u64 round_up_2m(u64 address) { return (address + PAGE_SIZE_2M - 1) & ~(PAGE_SIZE_2M - 1); }

// The level-2 entry that maps address in the boot map (every level above it
// is a table in this map).
u64* level2_entry(u64 address)
{
    u64 table = top_level_table;
    u64* entry = entry_in(table, address, top_level_shift);
    if (five_level_paging != 0) {
        entry = entry_in(table_address(*entry), address, LEVEL4_SHIFT);
    }
    entry = entry_in(table_address(*entry), address, LEVEL3_SHIFT);
    return entry_in(table_address(*entry), address, LEVEL2_SHIFT);
}

// Replaces the 2 MiB leaf *entry with a table of 512 4 KiB pages.
int split_large_page(u64* entry, u64 region)
{
    const u64 page = reinterpret_cast<u64>(boot_mapping_context.alloc_table_page(boot_mapping_context.callback_context));
    if (page == 0) {
        return MAPPING_OUT_OF_TABLES;
    }
    u64* small = table_at(page);
    const u64 flags = boot_mapping_context.leaf_flags & ~PTE_LARGE_PAGE;
    for (u32 i = 0; i < TABLE_ENTRIES; ++i) {
        small[i] = (region + u64(i) * PAGE_SIZE_4K) | flags;
    }
    *entry = page | boot_mapping_context.table_flags;
    write_cr3(top_level_table);
    return 0;
}

void flush_page_cache_lines(u64 page)
{
    memory_fence();
    for (u64 line = page; line < page + PAGE_SIZE_4K; line += CACHE_LINE_BYTES) {
        cache_line_flush(line);
    }
}

void map_or_halt(u64 start, u64 end)
{
    if (kernel_ident_mapping_init(&boot_mapping_context, top_level_table, start, end) != 0) {
        halt_with_error(MAPPING_FAILED);
    }
}

// The table that tells whose tables are live: CR3's top, or in 5-level mode
// the level-4 table its entry 0 names.
u64 live_level4_table()
{
    const u64 top = read_cr3() & physical_address_mask & ~(PAGE_SIZE_4K - 1);
    if (five_level_paging == 0) {
        return top;
    }
    return table_address(*table_at(top));
}

void choose_pool(u64 area)
{
    const u64 current_top = read_cr3() & physical_address_mask & ~(PAGE_SIZE_4K - 1);
    if (live_level4_table() == area) {
        // The 32-bit entry's tables are live: keep their 4 GiB and add to
        // them from the rest of the area.
        boot_table_pool = {area + HEAD_TABLE_BYTES, PAGE_TABLE_AREA_BYTES - HEAD_TABLE_BYTES, 0};
        boot::memset(physical_bytes(boot_table_pool.pool_base, boot_table_pool.pool_size), 0,
                     boot_table_pool.pool_size);
        top_level_table = current_top;
        return;
    }
    // The loader's tables (or the paging switch's): a tree of our own.
    boot_table_pool = {area, PAGE_TABLE_AREA_BYTES, 0};
    boot::memset(physical_bytes(area, PAGE_TABLE_AREA_BYTES), 0, PAGE_TABLE_AREA_BYTES);
    top_level_table = reinterpret_cast<u64>(take_table_page(&boot_table_pool));
}

// Maps every node of the setup-node list. A list that does not end within
// the walk limit (a loop, or garbage) is cut there and reported later.
void map_setup_nodes(const boot_record* record)
{
    // Reading a node's header may fault; the handler maps its region into
    // the tree that is live by now.
    const bool ended = walk_setup_nodes(record, [](u64 node, const setup_node& header) {
        const u64 end = node + sizeof(setup_node) + header.length;
        ensure_identity_range(node, end < node ? ~0ull : end);
        return true;
    });
    if (!ended) {
        setup_node_walk_cut = 1;
    }
}

}  // namespace

#if BOOT_HOSTED
running_image host_running_image;
running_image running_image_layout() { return host_running_image; }
#endif

void* take_table_page(void* context)
{
    auto* pool = static_cast<table_page_pool*>(context);
    if (pool->pool_used >= pool->pool_size) {
        return nullptr;
    }
    const u64 page = pool->pool_base + pool->pool_used;
    pool->pool_used += PAGE_SIZE_4K;
    return reinterpret_cast<void*>(page);
}

void ensure_identity_range(u64 start, u64 end)
{
    const u64 first = round_down_2m(start);
    const u64 last = round_up_2m(end);
    if (first >= last) {
        return;
    }
    map_or_halt(first, last);
}

int change_page_attributes(u64 address, u64 set, u64 clear)
{
    // Touch the page first: a page not mapped yet faults here, and the
    // handler maps its 2 MiB region.
    (void)*static_cast<volatile u64*>(physical_bytes(address & ~7ull, 8));

    u64* entry2 = level2_entry(address);
    if ((*entry2 & PTE_LARGE_PAGE) != 0) {
        const int result = split_large_page(entry2, round_down_2m(address));
        if (result != 0) {
            return result;
        }
    }
    u64* entry1 = entry_in(table_address(*entry2), address, LEVEL1_SHIFT);

    const u64 page = address & ~(PAGE_SIZE_4K - 1);
    if (((set | clear) & memory_encryption_mask) != 0) {
        flush_page_cache_lines(page);
        // A page stops being private before it is mapped shared.
        if (clear != 0) {
            page_make_shared(page);
        }
    }
    *entry1 = (*entry1 | set) & ~clear;
    // ... and becomes private again only once it is mapped encrypted.
    if ((set & memory_encryption_mask) != 0) {
        page_make_private(page);
    }
    write_cr3(top_level_table);
    return 0;
}

int page_clear_encryption(u64 address) { return change_page_attributes(address, 0, memory_encryption_mask); }
int page_set_encryption(u64 address) { return change_page_attributes(address, memory_encryption_mask, 0); }
int page_unmap(u64 address) { return change_page_attributes(address, 0, PTE_PRESENT); }

extern "C" void build_boot_identity_map(boot_record* record)
{
    boot_mapping_context.alloc_table_page = take_table_page;
    boot_mapping_context.callback_context = &boot_table_pool;
    boot_mapping_context.table_flags = BOOT_TABLE_FLAGS | memory_encryption_mask;
    boot_mapping_context.leaf_flags = BOOT_LEAF_FLAGS | memory_encryption_mask;
    physical_address_mask &= ~memory_encryption_mask;

    const running_image image = running_image_layout();
    choose_pool(image.page_table_area);

    ensure_identity_range(image.head, image.end);
    boot_record_ptr = reinterpret_cast<u64>(record);
    ensure_identity_range(boot_record_ptr, boot_record_ptr + BOOT_RECORD_SIZE);
    // Also for a command-line address of 0: then the first 2 MiB.
    const u64 cmdline = cmdline_address();
    ensure_identity_range(cmdline, cmdline + CMDLINE_MAP_BYTES);

    // The blob pages, then the proof of the encryption bit: a word written
    // through the tables in force (the loader's, or the 32-bit entry's)
    // must read back the same through the new ones, so it runs before the
    // switch.
    map_snp_blob_regions(top_level_table);
    write_cr3(top_level_table);

    // The setup nodes need not be in the loader's map; walking them on our
    // own map lets the page-fault handler reach any that are not.
    map_setup_nodes(record);
    terminate_on_unsupported_snp_features();
}

extern "C" void on_demand_page_fault(boot_register_frame* frame, u64 error_code)
{
    const u64 address = read_cr2();
    const bool on_ghcb = is_ghcb_page(address);
    if ((error_code & FAULT_UNSERVED_BITS) != 0) {
        report_fault_and_stop("Unexpected page-fault:", error_code, address, frame->rip);
    }
    if (on_ghcb) {
        report_fault_and_stop("Page-fault on GHCB page:", error_code, address, frame->rip);
    }
    // The region served last faulting again means the mapping did not take
    // (the tables written are not the live ones, or the page was unmapped on
    // purpose); serving it again would fault for ever.
    const u64 region = round_down_2m(address);
    if (last_served_fault == (region | 1)) {
        report_fault_and_stop("Unexpected page-fault:", error_code, address, frame->rip);
    }
    map_or_halt(region, region + PAGE_SIZE_2M);
    last_served_fault = region | 1;
}

void report_fault_and_stop(const char* message, u64 error_code, u64 address, u64 rip)
{
    console_write(message);
    console_write("\nError Code: ");
    console_write_hex(error_code);
    console_write("\nCR2: 0x");
    console_write_hex(address);
    console_write("\nRIP relative to _head: 0x");
    console_write_hex(rip - running_image_layout().head);
    console_write("\n");
    halt_with_error("Stopping.\n");
}
