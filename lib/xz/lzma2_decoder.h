// LZMA2 chunk decoder: parses the chunks of a Block's Compressed Data, keeps
// the dictionary window, copies uncompressed chunks and feeds LZMA chunks to
// the symbol decoder.
#pragma once

#include "boot/core/types.h"
#include "lib/xz/lzma_decoder.h"
#include "lib/xz/range_decoder.h"
#include "lib/xz/xz.h"

// A symbol needs at most this many input bytes, so the symbol loop may start
// one without checking the input again until it is done.
constexpr u32 LZMA_INPUT_MARGIN = 21;
constexpr u32 LZMA2_TAIL_SIZE = 3 * LZMA_INPUT_MARGIN;

struct lzma2_state {
    range_decoder range_dec;
    dictionary_window window;
    u32 chunk_stage;
    u32 next_chunk_stage;
    u32 chunk_uncompressed;  // bytes of the LZMA chunk still to produce
    u32 chunk_compressed;    // bytes of the chunk's data still to consume
    bool need_dictionary_reset;
    bool need_properties;
    lzma_state lzma;
    u32 tail_size;
    u8 tail[LZMA2_TAIL_SIZE];  // input collected when too little is left to decode in place
};

lzma2_state* lzma2_decoder_create(u32 mode, u32 dictionary_limit);
// Takes the LZMA2 dictionary byte of a Block Header: 0, or 6, 4 or 3.
u32 lzma2_set_dictionary(lzma2_state* s, u8 dictionary_byte);
// 0 (more), 1 (end marker read) or 7 (corrupt).
u32 lzma2_decode_chunks(lzma2_state* s, xz_buffers* b);
void lzma2_decoder_destroy(lzma2_state* s);
