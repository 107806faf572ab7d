// The boot arena: the stub's one dynamic store, a 64 KiB bump region that
// becomes empty again when every block handed out has been released.
#pragma once

#include "boot/core/types.h"

constexpr u32 ARENA_SIZE = 0x10000;
constexpr u64 ARENA_BLOCK_ALIGN = 8;
// The largest block an empty arena hands out: the first block starts at the
// (aligned) region start, and a block that would reach the end is refused.
// The unpacker takes the kernel's program-header table as one block of the
// emptied arena; the image builder refuses kernels whose table is larger.
constexpr u32 ARENA_LARGEST_BLOCK = ARENA_SIZE - 1;

struct arena_state {
    u64 start;   // first byte of the region, 0 = not set up
    u64 end;     // one past the last byte, 0 = no limit
    s32 live;    // blocks handed out and not yet released
    u64 cursor;  // next free byte, 0 = use start
};

// Zero-fill data, like the region itself.
extern arena_state arena;

// Points the arena at its static 64 KiB region (start and end); the cursor
// and the live count are left as they are.
void arena_setup();
// An 8-byte-aligned block, or null for a negative size, an arena that is not
// set up, or a request that reaches the end. Blocks are not cleared.
void* arena_alloc(s32 size);
// The block's address is not examined; the arena is reset when the last
// live block is released.
void arena_release(void* block);
