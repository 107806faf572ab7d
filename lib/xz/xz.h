// XZ decoder: the caller's view. One XZ stream (check None or CRC32, filter
// chain LZMA2 or x86 + LZMA2) is decoded from the caller's input buffer into
// the caller's output buffer. The decoder prints nothing; every outcome is a
// result code.
#pragma once

#include "boot/core/types.h"

// The caller's buffers; in_pos and out_pos are advanced by the decoder.
struct xz_buffers {
    const u8* in;
    u64 in_pos;
    u64 in_size;
    u8* out;
    u64 out_pos;
    u64 out_size;
};
static_assert(sizeof(xz_buffers) == 48);
static_assert(offsetof(xz_buffers, in_pos) == 8);
static_assert(offsetof(xz_buffers, out) == 24);
static_assert(offsetof(xz_buffers, out_size) == 40);

// Result codes of xz_stream_decode and of the inner decoders.
constexpr u32 XZ_RESULT_MORE = 0;
constexpr u32 XZ_RESULT_DONE = 1;
constexpr u32 XZ_RESULT_UNSUPPORTED_CHECK = 2;  // reserved, never produced
constexpr u32 XZ_RESULT_NO_MEMORY = 3;
constexpr u32 XZ_RESULT_MEMORY_LIMIT = 4;
constexpr u32 XZ_RESULT_NOT_XZ = 5;
constexpr u32 XZ_RESULT_UNSUPPORTED = 6;
constexpr u32 XZ_RESULT_CORRUPT = 7;
constexpr u32 XZ_RESULT_NO_PROGRESS = 8;

// Dictionary modes, fixed at creation.
constexpr u32 XZ_MODE_ONE_SHOT = 0;      // the output buffer is the dictionary
constexpr u32 XZ_MODE_FIXED_DICT = 1;    // dictionary of the limit's size, allocated at creation
constexpr u32 XZ_MODE_GROWING_DICT = 2;  // dictionary allocated as Block Headers ask

struct xz_decoder;

// Null when an allocation fails (nothing stays allocated then). The
// dictionary limit is used in modes 1 and 2 only.
xz_decoder* xz_decoder_create(u32 mode, u32 dictionary_limit);
// Prepares for a new stream; mode 0 does it at the start of every call.
void xz_decoder_reset_state(xz_decoder* decoder);
// In modes 1 and 2 a result other than 0 ends the stream: later calls
// return it again, touching nothing, until the next reset.
u32 xz_stream_decode(xz_decoder* decoder, xz_buffers* buffers);
void xz_decoder_destroy(xz_decoder* decoder);

// CRC-32 of the XZ format (reflected, polynomial 0xEDB88320).
// crc32_build_table must run before the first decode.
void crc32_build_table();
u32 crc32_compute(const u8* bytes, u64 length, u32 seed);
