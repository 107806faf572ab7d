// Switching the processor between 4-level and 5-level paging.
//
// The paging level can only change with paging off, which means leaving
// 64-bit mode for a moment. switch_paging_mode decides the wanted level and,
// when it differs from the current one, runs a copy of
// paging_switch_trampoline from 8 KiB of low memory that it borrows (saving
// and restoring the previous contents).
#pragma once

#include "boot/core/boot_record.h"
#include "boot/core/ident_map.h"

// The trampoline in read-only data: 102 bytes of position-independent code,
// the u16 trampoline_patch_offset right after it, then zeros. Contract: near
// call in 64-bit mode with interrupts off, RDI = 4 KiB-aligned top-level
// table below 4 GiB for the other paging mode; the copy lies identity-mapped
// below 4 GiB; GDT selector 0x08 is flat 32-bit code and 0x10 64-bit code;
// the copy's u32 at trampoline_patch_offset holds 0x1d plus the low 32 bits
// of the copy's address. Returns in 64-bit mode on CS 0x10 with CR4.LA57
// inverted and CR3 = RDI; RBX, RBP, R12-R15 and the stack preserved, RAX,
// RCX and RDX changed.
extern "C" [[gnu::visibility("hidden")]] const u8 paging_switch_trampoline[];
extern "C" [[gnu::visibility("hidden")]] const u16 trampoline_patch_offset;

constexpr u32 TRAMPOLINE_CODE_BYTES = 0x66;    // the code, up to the patch-offset field
constexpr u32 TRAMPOLINE_COPY_BYTES = 160;     // code, patch-offset field and zeros
constexpr u32 TRAMPOLINE_RESUME_OFFSET = 0x1d; // far-jump target inside the trampoline

// The borrowed area: first page the temporary top-level table, second page
// the trampoline copy.
constexpr u64 BORROWED_AREA_BYTES = 0x2000;
constexpr u64 BORROWED_TABLE_OFFSET = 0;
constexpr u64 BORROWED_CODE_OFFSET = 0x1000;

constexpr u64 CR4_LA57 = 1ull << 12;
// Flags of the single entry of a new level-5 table: present, writable,
// user, accessed, dirty.
constexpr u64 LEVEL5_ENTRY_FLAGS = 0x67;

// The table that CR3 or a table entry of the loader's tree names. The
// switch builds unencrypted tables, so the encryption bit is dropped too.
inline u64 switch_table_address(u64 entry)
{
    return entry & physical_address_mask & ~memory_encryption_mask & ~(PAGE_SIZE_4K - 1);
}

// Physical address of the area borrowed for the last switch.
extern u64 trampoline_placement;
// Previous contents of the borrowed area while a switch runs.
extern u8 low_memory_save_area[BORROWED_AREA_BYTES];

// Scrubs a stale record, remembers it in boot_record_ptr, chooses 4- or
// 5-level paging (setting the paging words of ident_map.h) and switches when
// the processor runs the other mode; the 4 KiB page at top_page then becomes
// the top-level table in CR3. Called from the 64-bit entry before the
// self-copy, on the loader's page tables.
extern "C" void switch_paging_mode(boot_record* record, u64 top_page);

// ---- The decisions, each on its own ----

// True when the command line exists without "no5lvl" and the processor
// reports LA57 (CPUID leaf 7, sub-leaf 0, ECX bit 16).
bool five_level_paging_wanted();

// Top of the low memory the switch may borrow: 0x9f000 under EFI firmware,
// else the BIOS base-memory size or the EBDA, whichever is lower.
u64 borrowed_area_limit(const boot_record* record);

// The 4 KiB pages of the first MiB that the switch must not borrow.
struct low_page_set {
    u64 bits[4];
};
constexpr u64 LOW_PAGE_SET_END = 0x100000;

void mark_low_pages(low_page_set* set, u64 start, u64 end);
bool low_page_marked(const low_page_set* set, u64 address);

// Marks the page-table pages of the tree in CR3 that lie in the first MiB.
// Tables are read only where reading is known to be safe: in the first MiB,
// which the loader maps, and the tables the switch itself reads in 5-level
// mode (the top-level table and the level-4 table of its entry 0).
void mark_live_page_tables(low_page_set* set, u64 cr3, bool five_level);

// Marks what the switch must not borrow: the record, the stack around
// frame_address (the switch's own frame address) and the live page tables.
void mark_switch_busy_pages(low_page_set* set, u64 record_address, u64 frame_address, u64 cr3, bool five_level);

// The 8 KiB area to borrow: the top of the last usable-RAM address-map entry
// below limit, clear of the pages in busy; limit - 0x2000 when no entry
// qualifies.
u64 choose_trampoline_placement(const boot_record* record, u64 limit, const low_page_set* busy);

// Copies the trampoline to code_address and makes its far jump absolute.
void install_trampoline_copy(u64 code_address);

// Fills the 4 KiB table at table_address (zeroed) with the top-level table
// for the other paging mode, built from the tree in cr3.
void build_switch_table(u64 table_address, u64 cr3, bool to_five_level);

// Calls the trampoline copy at code_address with RDI = top_table. Stub only:
// host tests provide their own.
void run_paging_trampoline(u64 code_address, u64 top_table);
