// XZ container layer: Stream Header, Blocks, Index and Stream Footer.
#pragma once

#include "boot/core/types.h"
#include "lib/xz/branch_filter.h"
#include "lib/xz/lzma2_decoder.h"
#include "lib/xz/xz.h"

// Summary of a list of Blocks: the Blocks seen and the Index Records read
// must give equal summaries.
struct xz_hash_record {
    u64 unpadded_total;
    u64 uncompressed_total;
    u32 crc;
};

constexpr u32 XZ_STAGING_SIZE = 1024;  // the largest Block Header

struct xz_decoder {
    u32 stage;
    u32 bit_shift;  // of the multibyte integer, or of the CRC32 byte compared
    u64 int_value;
    u64 input_mark;
    u64 output_mark;
    u32 running_crc;
    u32 check_type;
    u32 mode;
    bool stalled;
    u64 header_compressed_size;    // all ones when the Block Header has none
    u64 header_uncompressed_size;  // all ones when the Block Header has none
    u32 header_size;
    u64 block_compressed;
    u64 block_uncompressed;
    u64 block_count;
    xz_hash_record block_hash;
    u32 index_field;
    u64 index_size;
    u64 index_records_left;
    xz_hash_record index_hash;
    u64 staging_pos;
    u64 staging_size;
    u8 staging[XZ_STAGING_SIZE];
    lzma2_state* lzma2;
    branch_filter_state* filter;
    bool filter_active;
    // Modes 1 and 2: the result other than 0 that ended the Stream; every
    // later call returns it again, without reading or writing, until a
    // reset (a failure leaves the inner decoders in no state to go on from).
    u32 ended_with;
};

// 0: the bytes ran out first (the next call continues the integer),
// 1: complete in int_value, 7: invalid.
u32 xz_read_multibyte_int(xz_decoder* d, const u8* bytes, u64* position, u64 limit);
