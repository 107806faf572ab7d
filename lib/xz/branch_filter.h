// The x86 branch filter of the XZ format: before compression the operands of
// CALL (E8) and JMP (E9) were turned from relative into absolute addresses;
// this turns them back on the decoded bytes of a Block.
#pragma once

#include "boot/core/types.h"
#include "lib/xz/lzma2_decoder.h"
#include "lib/xz/xz.h"

constexpr u32 BRANCH_FILTER_X86 = 0x04;
constexpr u32 BRANCH_FILTER_HELD_SIZE = 16;

struct branch_filter_state {
    u32 filter_id;
    u32 last_result;  // of the last LZMA2 call made through the filter
    bool one_shot;
    u32 stream_pos;  // Block position of the next byte to be filtered
    u32 prev_mask;   // E8/E9 bytes among the three positions before it
    u8* saved_out;   // the caller's output while LZMA2 decodes into held
    u64 saved_out_pos;
    u64 saved_out_size;
    u64 held_filtered;  // filtered bytes at the start of held, waiting for room
    u64 held_size;
    u8 held[BRANCH_FILTER_HELD_SIZE];
};

branch_filter_state* branch_filter_create(bool one_shot);
// 0, or 6 for any filter but x86. Clears the state for a new Block.
u32 branch_filter_select(branch_filter_state* f, u8 filter_id);
// Decodes LZMA2 data through the filter: 0, 1, or an LZMA2 error result.
u32 branch_filter_run(branch_filter_state* f, lzma2_state* lzma2, xz_buffers* b);
// Converts in place; returns how many bytes from the start are final.
u64 x86_branch_unfilter(branch_filter_state* f, u8* bytes, u64 size);
