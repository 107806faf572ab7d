// What the boot flow takes from the firmware and keeps for the kernel proper:
// the record page, the command line, the trampoline area, the kernel buffer,
// the initrd, the hand-over tables and the setup nodes, and the ranges whose
// memory attributes it changed. On success all of it passes to the kernel
// proper; when the boot fails before boot services are left,
// release_held_allocations gives it back to the firmware, newest first, so
// that the firmware gets its memory back when the stub returns to it.
// Only what the stub itself allocated is held: a record, command line or
// node list a loader handed in stays the loader's.
#pragma once

#include "boot/uefi/efi.h"

// Pages for size bytes (released with free_pages_span).
void hold_pages(u64 address, u64 size);
// A pool buffer.
void hold_pool(u64 buffer);
// How a table goes back: wipe_bytes (when not 0) are cleared before
// FreePool; [names, names + names_size) is memory of the stub's that the
// table points to (none when names_size is 0), held before the table.
struct table_holding {
    u64 wipe_bytes = 0;
    u64 names = 0;
    u64 names_size = 0;
};
// A pool buffer installed as the configuration table under guid. On release
// the table is removed first and freed only when it is no longer listed.
// When the firmware keeps listing it, the held pages it names stay
// allocated too, so the listed table never points into free memory.
void hold_table(const efi_guid& guid, u64 table, const table_holding& holding = {});
// Pool nodes linked into a setup-node list: link is the address of the u64
// (the list head or a node's next field) that names the first of them, and
// every node after it is the stub's too. On release the nodes are freed and
// the link is cleared, which gives the list back as it was. Only the first
// call counts; later nodes follow it in the same chain.
void hold_setup_nodes(u64 link);
// Pages [start, start + length) that protect_range_rx made read-only;
// xp_before says what restore_range_attributes puts back. Held after the
// pages that hold them, so they are restored before those go back; when
// the restore fails, the pages holding them stay allocated.
void hold_protection(u64 start, u64 length, u64 xp_before);

// Releases everything held, in the reverse order of holding, and forgets it.
void release_held_allocations();

// Room for the allocations of one boot. Every hold is made at most once
// per boot, the setup nodes once for all of them, so a boot holds at most
// 14: record page, command line, trampoline area and its protection, kernel
// buffer and its two protections, initrd pages and table, seed, event-log
// and unaccepted-memory tables, setup nodes and address-map extension.
constexpr u32 HELD_ALLOCATIONS_MAX = 16;
// The number held now (0 at the start of a boot).
extern u32 held_allocation_count;
