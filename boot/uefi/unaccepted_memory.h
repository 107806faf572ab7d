// The unaccepted-memory table: the hand-over configuration table whose
// bitmap marks, one bit per unit (2 MiB in a table the stub builds), the
// memory that must still be accepted before first use; and the routines
// that build, fill and consume it.
#pragma once

#include "boot/core/guid.h"
#include "boot/core/types.h"

struct unaccepted_memory_table {
    u32 table_version;
    u32 unit_bytes;     // bytes of memory per bit
    u64 base_address;   // physical address of unit 0
    u64 bitmap_bytes;   // length of the bitmap that follows this header
    // Bit n (bit n & 7 of byte n >> 3) set: unit n is not yet accepted.
    u8* pending_bits() { return reinterpret_cast<u8*>(this + 1); }
};
static_assert(sizeof(unaccepted_memory_table) == 24);
static_assert(offsetof(unaccepted_memory_table, table_version) == 0);
static_assert(offsetof(unaccepted_memory_table, unit_bytes) == 4);
static_assert(offsetof(unaccepted_memory_table, base_address) == 8);
static_assert(offsetof(unaccepted_memory_table, bitmap_bytes) == 16);

constexpr u32 UNACCEPTED_TABLE_VERSION = 1;
constexpr u32 UNACCEPTED_UNIT_BYTES = 0x200000;
constexpr efi_guid unaccepted_handoff_guid = make_guid("d5d1de3c-105c-44f9-9ea9-bcef98120031");

// The current table, or 0. Zero-fill data.
extern u64 unaccepted_memory_table_ptr;

// Whether a table found in memory can be used. Besides its version, the
// unit size must be a whole number of 4 KiB pages: every walk divides by it.
enum class unaccepted_table_fault { none, unknown_version, bad_unit_size };
unaccepted_table_fault check_unaccepted_table(const unaccepted_memory_table* table);

// A table's bitmap as the bitmap routines see it: little-endian 64-bit words
// over `byte_count` bytes. A last partial word is read and written byte by
// byte, so no routine touches a byte past the bitmap.
struct pending_bitmap {
    u8* bytes;
    u64 byte_count;
};

// Sets or clears bits [first, first + count); callers stay inside the bitmap.
void bitmap_fill_run(pending_bitmap bitmap, u32 first, u32 count);
void bitmap_erase_run(pending_bitmap bitmap, u32 first, u32 count);
// The first set (clear) bit in [from, limit), or limit when there is none;
// limit lies inside the bitmap.
u64 bitmap_next_one(pending_bitmap bitmap, u64 limit, u64 from);
u64 bitmap_next_zero(pending_bitmap bitmap, u64 limit, u64 from);
