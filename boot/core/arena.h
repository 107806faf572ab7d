// The boot arena: the stub's one dynamic store, a 64 KiB bump region that
// becomes empty again when every block handed out has been released.
#pragma once

#include "boot/core/types.h"

constexpr u32 ARENA_SIZE = 0x10000;

struct arena_state {
    u64 start;   // first byte of the region, 0 = not set up
    u64 end;     // one past the last byte, 0 = no limit
    s32 live;    // blocks handed out and not yet released
    u64 cursor;  // next free byte, 0 = use start
};

extern arena_state arena;

// Points the arena at its static 64 KiB region (start and end).
void arena_setup();
void* arena_alloc(s32 size);
void arena_release(void* block);
