/*
 * Decodes one XZ stream as a state machine that can run out of input, return, and go on in the
 * next call. xz_stream_decode wraps run_stages, which moves from the Stream Header through the
 * Blocks to the Index and the Stream Footer. Headers and footer are gathered in staging before
 * they are checked, while Block data goes from the caller's input to the caller's output through
 * the LZMA2 decoder or the branch filter. Several stages share bit_shift and running_crc, so
 * whoever finishes with them sets them back to zero. The sizes summed over the Blocks are finally
 * held against those listed in the Index.
 */
#include "lib/xz/stream_decoder.h"

#include "boot/core/arena.h"
#include "boot/core/string.h"

namespace {

constexpr u8 STREAM_HEADER_MAGIC[6] = {0xFD, '7', 'z', 'X', 'Z', 0x00};
constexpr u8 STREAM_FOOTER_MAGIC[2] = {'Y', 'Z'};
constexpr u32 STREAM_HEADER_SIZE = 12;
constexpr u32 CHECK_CRC32 = 1;
constexpr u32 FILTER_LZMA2 = 0x21;

// The stage is kept in the decoder between calls. BLOCK_START to BLOCK_CHECK repeat for each
// Block, until a 0x00 byte at BLOCK_START leads to the Index stages.
enum stream_stage : u32 {
    STAGE_STREAM_HEADER = 0,
    STAGE_BLOCK_START = 1,
    STAGE_BLOCK_HEADER = 2,
    STAGE_BLOCK_DATA = 3,
    STAGE_BLOCK_PADDING = 4,
    STAGE_BLOCK_CHECK = 5,
    STAGE_INDEX_RECORDS = 6,
    STAGE_INDEX_PADDING = 7,
    STAGE_INDEX_CRC32 = 8,
    STAGE_STREAM_FOOTER = 9,
};

u32 read_le32(const u8* p) {
    return static_cast<u32>(p[0]) | static_cast<u32>(p[1]) << 8 | static_cast<u32>(p[2]) << 16 |
           static_cast<u32>(p[3]) << 24;
}

void put_le(u8* p, u64 value, int bytes) {
    for (int i = 0; i < bytes; ++i)
        p[i] = static_cast<u8>(value >> (8 * i));
}

// Totals first, then the CRC of their 24-byte image chained from the old one.
void hash_update(xz_hash_record* h, u64 unpadded, u64 uncompressed) {
    h->unpadded_total += unpadded;
    h->uncompressed_total += uncompressed;
    u8 image[24];
    put_le(image, h->unpadded_total, 8);
    put_le(image + 8, h->uncompressed_total, 8);
    put_le(image + 16, h->crc, 4);
    put_le(image + 20, 0, 4);
    // Chaining makes the CRC depend on each Block and on their order, not just on the sums: sizes
    // 100 then 50 feed in totals of 100 and 150, sizes 50 then 100 feed in 50 and 150.
    h->crc = crc32_compute(image, sizeof(image), h->crc);
}

bool hash_equal(const xz_hash_record& a, const xz_hash_record& b) {
    return a.unpadded_total == b.unpadded_total && a.uncompressed_total == b.uncompressed_total &&
           a.crc == b.crc;
}

// Copies what is available and returns true only once staging_size bytes are there; a false return
// keeps staging_pos, so the next call appends. The caller must set staging_size for the next part,
// and it may not exceed XZ_STAGING_SIZE.
bool xz_fill_staging(xz_decoder* d, xz_buffers* b) {
    u64 avail = b->in_size - b->in_pos;
    u64 want = d->staging_size - d->staging_pos;
    u64 n = avail < want ? avail : want;
    boot::memcpy(d->staging + d->staging_pos, b->in + b->in_pos, n);
    b->in_pos += n;
    d->staging_pos += n;
    if (d->staging_pos != d->staging_size)
        return false;
    d->staging_pos = 0;
    return true;
}

// Must run before any return for more input inside the Index: the next call moves input_mark to
// its own start, and bytes not yet counted would be missing from both the size and the CRC.
void xz_index_account_input(xz_decoder* d, xz_buffers* b) {
    u64 used = b->in_pos - d->input_mark;
    d->index_size += used;
    d->running_crc = crc32_compute(b->in + d->input_mark, used, d->running_crc);
}

// Compares input bytes with running_crc, least significant byte first.
// 0: input ran out (resumes at the same byte), 1: all four matched, 7.
u32 compare_crc32(xz_decoder* d, xz_buffers* b) {
    while (d->bit_shift < 32) {
        if (b->in_pos == b->in_size)
            return XZ_RESULT_MORE;
        if (b->in[b->in_pos++] != static_cast<u8>(d->running_crc >> d->bit_shift))
            return XZ_RESULT_CORRUPT;
        d->bit_shift += 8;
    }
    // The next integer takes a zero bit_shift as its start, and the next Block or the Index needs
    // zero as its CRC seed.
    d->running_crc = 0;
    d->bit_shift = 0;
    return 1;
}

u32 check_stream_header(xz_decoder* d) {
    const u8* h = d->staging;
    if (bytes_differ(h, STREAM_HEADER_MAGIC, sizeof(STREAM_HEADER_MAGIC)))
        return XZ_RESULT_NOT_XZ;
    // The CRC is checked before the flags are interpreted, so damaged flags are reported as
    // corrupt and not as unsupported.
    if (crc32_compute(h + 6, 2, 0) != read_le32(h + 8))
        return XZ_RESULT_CORRUPT;
    if (h[7] > 15 || h[6] != 0)
        return XZ_RESULT_UNSUPPORTED;
    d->check_type = h[7];
    if (d->check_type > CHECK_CRC32)
        return XZ_RESULT_UNSUPPORTED;
    return 0;
}

u32 parse_block_header(xz_decoder* d) {
    // The last four bytes are the CRC32 of all bytes before them, the size byte included. For a
    // 12-byte header crc_at is 8, which is also the limit for every read below.
    d->staging_size -= 4;
    const u64 crc_at = d->staging_size;
    if (crc32_compute(d->staging, crc_at, 0) != read_le32(d->staging + crc_at))
        return XZ_RESULT_CORRUPT;

    u64 pos = 2;
    const u8 flags = d->staging[1];
    if (flags & 0x3E)
        return XZ_RESULT_UNSUPPORTED;

    d->header_compressed_size = ~0ull;
    if (flags & 0x40) {
        d->bit_shift = 0;
        // The whole header is already in staging, so running out of bytes (0) is as final as an
        // invalid integer. A broken-off integer leaves bit_shift nonzero, hence the reset.
        if (xz_read_multibyte_int(d, d->staging, &pos, crc_at) != 1) {
            d->bit_shift = 0;
            return XZ_RESULT_CORRUPT;
        }
        d->header_compressed_size = d->int_value;
    }
    d->header_uncompressed_size = ~0ull;
    if (flags & 0x80) {
        d->bit_shift = 0;
        if (xz_read_multibyte_int(d, d->staging, &pos, crc_at) != 1) {
            d->bit_shift = 0;
            return XZ_RESULT_CORRUPT;
        }
        d->header_uncompressed_size = d->int_value;
    }

    d->filter_active = (flags & 0x01) != 0;
    if (d->filter_active) {
        // pos never passes crc_at, so this unsigned difference cannot wrap.
        if (crc_at - pos < 2)
            return XZ_RESULT_UNSUPPORTED;
        if (branch_filter_select(d->filter, d->staging[pos++]) != 0)
            return XZ_RESULT_UNSUPPORTED;
        if (d->staging[pos++] != 0)
            return XZ_RESULT_UNSUPPORTED;
    }

    if (crc_at - pos < 2)
        return XZ_RESULT_CORRUPT;
    if (d->staging[pos++] != FILTER_LZMA2)
        return XZ_RESULT_UNSUPPORTED;
    if (d->staging[pos++] != 0x01)
        return XZ_RESULT_UNSUPPORTED;
    if (crc_at - pos < 1)
        return XZ_RESULT_CORRUPT;
    u32 r = lzma2_set_dictionary(d->lzma2, d->staging[pos++]);
    if (r != 0)
        return r;

    while (pos < crc_at)
        if (d->staging[pos++] != 0)
            return XZ_RESULT_UNSUPPORTED;
    return 0;
}

u32 check_stream_footer(xz_decoder* d) {
    const u8* f = d->staging;
    if (bytes_differ(f + 10, STREAM_FOOTER_MAGIC, sizeof(STREAM_FOOTER_MAGIC)))
        return XZ_RESULT_CORRUPT;
    if (crc32_compute(f + 4, 6, 0) != read_le32(f))
        return XZ_RESULT_CORRUPT;
    // The footer stores the Index size in units of four bytes, less one. index_size leaves out the
    // Index's own four CRC bytes, which accounts for that one: 8 bytes plus the CRC make 12,
    // stored as 12 / 4 - 1 = 2, and 8 / 4 is 2 as well.
    if (d->index_size / 4 != read_le32(f + 4))
        return XZ_RESULT_CORRUPT;
    if (f[8] != 0 || f[9] != d->check_type)
        return XZ_RESULT_CORRUPT;
    return XZ_RESULT_DONE;
}

// One pass over Block data; 1 when the Block's LZMA2 data ended.
u32 run_block_data(xz_decoder* d, xz_buffers* b) {
    d->input_mark = b->in_pos;
    d->output_mark = b->out_pos;
    u32 r = d->filter_active ? branch_filter_run(d->filter, d->lzma2, b)
                             : lzma2_decode_chunks(d->lzma2, b);
    d->block_compressed += b->in_pos - d->input_mark;
    d->block_uncompressed += b->out_pos - d->output_mark;
    // A size absent from the header is all ones and so is never exceeded; a declared one stops an
    // overlong Block before its end is reached.
    if (d->block_compressed > d->header_compressed_size ||
        d->block_uncompressed > d->header_uncompressed_size)
        return XZ_RESULT_CORRUPT;
    // Covers just the bytes written in this pass, so it has to come before the return for an
    // unfinished Block.
    if (d->check_type == CHECK_CRC32)
        d->running_crc = crc32_compute(b->out + d->output_mark, b->out_pos - d->output_mark,
                                       d->running_crc);
    if (r != XZ_RESULT_DONE)
        return r;
    if ((d->header_compressed_size != ~0ull && d->header_compressed_size != d->block_compressed) ||
        (d->header_uncompressed_size != ~0ull &&
         d->header_uncompressed_size != d->block_uncompressed))
        return XZ_RESULT_CORRUPT;
    // The Index lists the size without padding, so this must be taken before the padding stage
    // raises block_compressed. A 12-byte header, 13 data bytes and a CRC32 give 12 + 13 + 4 = 29.
    u64 check_size = d->check_type == CHECK_CRC32 ? 4 : 0;
    hash_update(&d->block_hash, d->header_size + d->block_compressed + check_size,
                d->block_uncompressed);
    ++d->block_count;
    return XZ_RESULT_DONE;
}

// Index Records; 1 when the last field was read.
u32 read_index_records(xz_decoder* d, xz_buffers* b) {
    do {
        u32 r = xz_read_multibyte_int(d, b->in, &b->in_pos, b->in_size);
        if (r != 1) {
            xz_index_account_input(d, b);
            return r;
        }
        switch (d->index_field) {
        case 0:
            d->index_records_left = d->int_value;
            // With no Blocks both counts are zero and the loop ends after this one field.
            if (d->index_records_left != d->block_count)
                return XZ_RESULT_CORRUPT;
            d->index_field = 1;
            break;
        case 1:
            // Only added here; the third field then calls hash_update with 0 for this total, so
            // the CRC is chained once per Record, just as it is once per Block.
            d->index_hash.unpadded_total += d->int_value;
            d->index_field = 2;
            break;
        default:
            hash_update(&d->index_hash, 0, d->int_value);
            --d->index_records_left;
            d->index_field = 1;
            break;
        }
    } while (d->index_records_left != 0);
    return 1;
}

// The stage machine; a completed stage falls through to the next one.
u32 run_stages(xz_decoder* d, xz_buffers* b) {
    for (;;) {
        switch (d->stage) {
        case STAGE_STREAM_HEADER: {
            if (!xz_fill_staging(d, b))
                return XZ_RESULT_MORE;
            u32 r = check_stream_header(d);
            if (r != 0)
                return r;
            d->stage = STAGE_BLOCK_START;
            break;
        }
        case STAGE_BLOCK_START:
            if (b->in_pos == b->in_size)
                return XZ_RESULT_MORE;
            // The byte is only looked at here. A Block's size byte must still go into staging,
            // because the header CRC covers it; the 0x00 is consumed, with input_mark set before
            // it so that it counts towards the Index.
            if (b->in[b->in_pos] == 0x00) {
                d->input_mark = b->in_pos;
                ++b->in_pos;
                d->stage = STAGE_INDEX_RECORDS;
                break;
            }
            // A size byte of 2 means (2 + 1) * 4 = 12 bytes; the largest, 255, gives 1024 and just
            // fills staging.
            d->header_size = (static_cast<u32>(b->in[b->in_pos]) + 1) * 4;
            d->staging_size = d->header_size;
            d->staging_pos = 0;
            d->stage = STAGE_BLOCK_HEADER;
            break;
        case STAGE_BLOCK_HEADER: {
            if (!xz_fill_staging(d, b))
                return XZ_RESULT_MORE;
            u32 r = parse_block_header(d);
            if (r != 0)
                return r;
            d->staging_pos = 0;
            d->block_compressed = 0;
            d->block_uncompressed = 0;
            d->stage = STAGE_BLOCK_DATA;
            break;
        }
        case STAGE_BLOCK_DATA: {
            u32 r = run_block_data(d, b);
            if (r != XZ_RESULT_DONE)
                return r;
            d->stage = STAGE_BLOCK_PADDING;
            break;
        }
        case STAGE_BLOCK_PADDING:
            // block_compressed itself counts the padding, so the stage can resume: 13 data bytes
            // take three zero bytes to reach 16.
            while (d->block_compressed & 3) {
                if (b->in_pos == b->in_size)
                    return XZ_RESULT_MORE;
                if (b->in[b->in_pos++] != 0)
                    return XZ_RESULT_CORRUPT;
                ++d->block_compressed;
            }
            d->stage = STAGE_BLOCK_CHECK;
            break;
        case STAGE_BLOCK_CHECK:
            if (d->check_type == CHECK_CRC32) {
                u32 r = compare_crc32(d, b);
                if (r != 1)
                    return r;
            }
            d->stage = STAGE_BLOCK_START;
            break;
        case STAGE_INDEX_RECORDS: {
            u32 r = read_index_records(d, b);
            if (r != 1)
                return r;
            d->stage = STAGE_INDEX_PADDING;
            break;
        }
        case STAGE_INDEX_PADDING:
            // The bytes since input_mark are not yet in index_size, so they are added for the
            // alignment test.
            while ((d->index_size + b->in_pos - d->input_mark) & 3) {
                if (b->in_pos == b->in_size) {
                    xz_index_account_input(d, b);
                    return XZ_RESULT_MORE;
                }
                if (b->in[b->in_pos++] != 0)
                    return XZ_RESULT_CORRUPT;
            }
            xz_index_account_input(d, b);
            if (!hash_equal(d->block_hash, d->index_hash))
                return XZ_RESULT_CORRUPT;
            d->stage = STAGE_INDEX_CRC32;
            break;
        case STAGE_INDEX_CRC32: {
            u32 r = compare_crc32(d, b);
            if (r != 1)
                return r;
            // staging_size may still hold the length of the last Block Header.
            d->staging_size = STREAM_HEADER_SIZE;
            d->stage = STAGE_STREAM_FOOTER;
            break;
        }
        case STAGE_STREAM_FOOTER:
            if (!xz_fill_staging(d, b))
                return XZ_RESULT_MORE;
            return check_stream_footer(d);
        default:
            return XZ_RESULT_CORRUPT;
        }
    }
}

}  // namespace

u32 xz_read_multibyte_int(xz_decoder* d, const u8* bytes, u64* position, u64 limit) {
    // bit_shift doubles as the resume marker: zero starts a new integer, anything else continues
    // the one in int_value. Seven bits come per byte, lowest first, so 0xAC 0x02 gives 44 + (2 <<
    // 7) = 300.
    if (d->bit_shift == 0)
        d->int_value = 0;
    while (*position < limit) {
        u8 byte = bytes[(*position)++];
        d->int_value |= static_cast<u64>(byte & 0x7F) << d->bit_shift;
        if (byte < 0x80) {
            // A final zero byte adds nothing, so 0x80 0x00 is refused as a longer spelling of 0.
            if (byte == 0 && d->bit_shift != 0)
                return XZ_RESULT_CORRUPT;
            d->bit_shift = 0;
            return 1;
        }
        d->bit_shift += 7;
        // Nine bytes carry 63 bits; a ninth byte that asks for a tenth is invalid.
        if (d->bit_shift == 63)
            return XZ_RESULT_CORRUPT;
    }
    return 0;
}

xz_decoder* xz_decoder_create(u32 mode, u32 dictionary_limit) {
    auto* d = static_cast<xz_decoder*>(arena_alloc(static_cast<s32>(sizeof(xz_decoder))));
    if (!d)
        return nullptr;
    d->mode = mode;
    d->filter = branch_filter_create(mode == XZ_MODE_ONE_SHOT);
    if (!d->filter) {
        arena_release(d);
        return nullptr;
    }
    d->lzma2 = lzma2_decoder_create(mode, dictionary_limit);
    if (!d->lzma2) {
        arena_release(d->filter);
        arena_release(d);
        return nullptr;
    }
    xz_decoder_reset_state(d);
    return d;
}

// Leaves mode, lzma2 and filter alone, so they must be set before the first reset.
void xz_decoder_reset_state(xz_decoder* d) {
    d->stalled = false;
    d->stage = STAGE_STREAM_HEADER;
    d->bit_shift = 0;
    d->running_crc = 0;
    d->block_compressed = 0;
    d->block_uncompressed = 0;
    d->block_count = 0;
    d->block_hash = {};
    d->index_field = 0;
    d->index_size = 0;
    d->index_records_left = 0;
    d->index_hash = {};
    d->staging_pos = 0;
    d->staging_size = STREAM_HEADER_SIZE;
    d->ended_with = XZ_RESULT_MORE;
}

u32 xz_stream_decode(xz_decoder* d, xz_buffers* b) {
    if (d->mode == XZ_MODE_ONE_SHOT)
        xz_decoder_reset_state(d);
    else if (d->ended_with != XZ_RESULT_MORE)
        return d->ended_with;
    const u64 in_start = b->in_pos;
    const u64 out_start = b->out_pos;
    d->input_mark = b->in_pos;

    u32 r = run_stages(d, b);

    if (d->mode == XZ_MODE_ONE_SHOT) {
        // One call must hold the whole stream here. Wanting more with the input used up means it
        // is cut short; with input left over, decoding could not go on.
        if (r == XZ_RESULT_MORE)
            r = b->in_pos == b->in_size ? XZ_RESULT_CORRUPT : XZ_RESULT_NO_PROGRESS;
        if (r != XZ_RESULT_DONE) {
            b->in_pos = in_start;
            b->out_pos = out_start;
        }
        return r;
    }
    // The first call that moves neither position still returns MORE; a second in a row becomes
    // NO_PROGRESS, which ended_with then keeps until a reset.
    if (r == XZ_RESULT_MORE && b->in_pos == in_start && b->out_pos == out_start) {
        if (d->stalled)
            r = XZ_RESULT_NO_PROGRESS;
        d->stalled = true;
    } else {
        d->stalled = false;
    }
    d->ended_with = r;
    return r;
}

void xz_decoder_destroy(xz_decoder* d) {
    if (!d)
        return;
    lzma2_decoder_destroy(d->lzma2);
    arena_release(d->filter);
    arena_release(d);
}
