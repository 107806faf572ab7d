// The boot stub's own identity map on the boot-loader path: its state, the
// services on it, its set-up after the self-copy and the page-fault handler
// that extends it on first touch.
//
// The map is built from 2 MiB pages out of a fixed pool of table pages in
// the image's page_table_area; single 4 KiB pages are split out only where
// the encrypted-guest code changes a page's attributes. The kernel proper is
// entered on this map.
#pragma once

#include "boot/core/boot_idt.h"
#include "boot/core/boot_record.h"
#include "boot/core/ident_map.h"

struct table_page_pool {
    u64 pool_base;  // first page
    u64 pool_size;  // bytes
    u64 pool_used;  // bytes handed out
};

// Zero-fill data, set up by build_boot_identity_map.
extern table_page_pool boot_table_pool;
extern u64 top_level_table;
extern range_mapping_context boot_mapping_context;
// Set when the setup-node walk gave up after SETUP_NODE_WALK_LIMIT nodes;
// the unpacking driver reports it once the console is up.
extern u8 setup_node_walk_cut;

// Present, writable, accessed, dirty, 2 MiB page, global.
constexpr u64 BOOT_LEAF_FLAGS = 0x1e3;
// Present, writable, accessed, dirty.
constexpr u64 BOOT_TABLE_FLAGS = 0x63;
constexpr u64 PAGE_TABLE_AREA_BYTES = 0x20000;
// The 32-bit entry's early tables: level 4, level 3, four level 2.
constexpr u64 HEAD_TABLE_PAGES = 6;
constexpr u64 HEAD_TABLE_BYTES = HEAD_TABLE_PAGES * PAGE_SIZE_4K;
// Bytes of the command line the map covers.
constexpr u64 CMDLINE_MAP_BYTES = 2048;

// Page-fault error-code bits that no on-demand mapping can serve: a
// protection fault on a present page, a user-mode access, a reserved bit.
constexpr u64 FAULT_UNSERVED_BITS = 0x0d;

// Run-time addresses of the running image: its first byte (_head), its
// page_table_area and its end (after the spare top-level page). The stub
// takes them from its link; host tests set host_running_image.
struct running_image {
    u64 head;
    u64 page_table_area;
    u64 end;
};
running_image running_image_layout();
#if BOOT_HOSTED
extern running_image host_running_image;
#endif

// ---- Services on the map ----

// The pool's allocation callback: the next page, or null when the pool is
// used up. Pages are neither zeroed here nor given back.
void* take_table_page(void* pool);

// Maps [start rounded down, end rounded up to 2 MiB); nothing for an empty
// range (end 0 included). Halts when the pool runs dry. No CR3 reload.
void ensure_identity_range(u64 start, u64 end);

// Sets and clears bits of the 4 KiB entry that maps address, splitting its
// 2 MiB page first when needed (the new entries take the map's leaf flags).
// 0, or -12 when no table page was left for the split (nothing changed).
// An encryption-bit change flushes the page's cache lines and moves the
// page between shared and private around the entry change.
int change_page_attributes(u64 address, u64 set, u64 clear);
int page_clear_encryption(u64 address);
int page_set_encryption(u64 address);
int page_unmap(u64 address);

// ---- Set-up and page faults ----

// Builds the map (the image, the record, the command line, the encrypted
// guest's blob pages), proves its encryption bit against the tables in
// force, switches CR3 to it and adds every setup node. Called once by the
// relocated continuation after the zero fill.
extern "C" void build_boot_identity_map(boot_record* record);

// The page-fault handler body: maps the faulting 2 MiB region and returns,
// or reports the fault and stops.
extern "C" void on_demand_page_fault(boot_register_frame* frame, u64 error_code);

[[noreturn]] void report_fault_and_stop(const char* message, u64 error_code, u64 address, u64 rip);
