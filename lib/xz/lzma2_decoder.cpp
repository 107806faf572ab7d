/*
 * Decodes LZMA2 chunks as a resumable state machine: lzma2_decode_chunks keeps its stage and
 * counts in lzma2_state, so it can pause when input or output runs out and go on later. Chunk
 * headers set the sizes and choose between copying raw bytes and running the LZMA symbol decoder.
 * Both write to the dictionary window, which in one-shot mode is the caller's output itself and
 * otherwise is copied out after each pass. lzma2_set_dictionary must be called between creation
 * and the first decode.
 */
#include "lib/xz/lzma2_decoder.h"

#include "boot/core/arena.h"
#include "boot/core/string.h"

namespace {

// Stages of the chunk parser.
enum chunk_step : u32 {
    CHUNK_CONTROL = 0,
    CHUNK_UNCOMPRESSED_HIGH = 1,
    CHUNK_UNCOMPRESSED_LOW = 2,
    CHUNK_COMPRESSED_HIGH = 3,
    CHUNK_COMPRESSED_LOW = 4,
    CHUNK_PROPERTIES = 5,
    CHUNK_RANGE_START = 6,
    CHUNK_LZMA_DATA = 7,
    CHUNK_COPY = 8,
};

template <typename T>
constexpr T smaller(T a, T b) {
    return a < b ? a : b;
}

// In one-shot mode the window becomes the rest of the caller's output, so later matches cannot
// reach what came before. The other modes keep their buffer; filled = 0 is what invalidates its
// old contents.
void dictionary_reset(lzma2_state* s, const xz_buffers* b) {
    dictionary_window& w = s->window;
    if (w.mode == XZ_MODE_ONE_SHOT) {
        w.buffer = b->out + b->out_pos;
        w.end = b->out_size - b->out_pos;
    }
    w.flushed = 0;
    w.pos = 0;
    w.limit = 0;
    w.filled = 0;
}

// Runs the symbol decoder over as much of the chunk's data as is safe:
// in place while at least the input margin is left, otherwise from `tail`,
// which then ends in zero bytes so that the decoder's reads stay inside it.
bool feed_symbol_decoder(lzma2_state* s, xz_buffers* b) {
    range_decoder& rd = s->range_dec;
    u64 avail = b->in_size - b->in_pos;

    // A chunk whose input is used up also comes here: symbols may remain after its last byte was
    // read, as some need no new input.
    if (s->tail_size > 0 || s->chunk_compressed == 0) {
        // With 10 bytes held, 500 left in the chunk and 100 available, t is 32 and held 42, so
        // symbols may start up to offset 21. If the decoder stops at 30, b->in_pos moves by 20,
        // since 10 bytes were taken earlier.
        u32 t = smaller<u64>(smaller<u64>(2 * LZMA_INPUT_MARGIN - s->tail_size,
                                          s->chunk_compressed - s->tail_size),
                             avail);
        boot::memcpy(s->tail + s->tail_size, b->in + b->in_pos, t);
        u32 held = s->tail_size + t;
        if (held == s->chunk_compressed) {
            // held is at most 42, so at least 21 zero bytes follow. A symbol started at the very
            // end stays inside tail, and running into the padding shows as input_pos > held below.
            boot::memset(s->tail + held, 0, LZMA2_TAIL_SIZE - held);
            rd.input_limit = held;
        } else if (held < LZMA_INPUT_MARGIN) {
            s->tail_size = held;
            b->in_pos += t;
            return true;
        } else {
            rd.input_limit = held - LZMA_INPUT_MARGIN;
        }
        rd.input = s->tail;
        rd.input_pos = 0;
        if (!lzma_decode_symbols(s) || rd.input_pos > held)
            return false;
        s->chunk_compressed -= static_cast<u32>(rd.input_pos);
        // Only some of the older bytes were used. The t new ones were not yet counted in
        // b->in_pos, so they are dropped here and read again later.
        if (rd.input_pos < s->tail_size) {
            s->tail_size -= static_cast<u32>(rd.input_pos);
            boot::memmove(s->tail, s->tail + rd.input_pos, s->tail_size);
            return true;
        }
        b->in_pos += rd.input_pos - s->tail_size;
        s->tail_size = 0;
    }

    avail = b->in_size - b->in_pos;
    if (avail >= LZMA_INPUT_MARGIN) {
        rd.input = b->in;
        rd.input_pos = b->in_pos;
        // A symbol may start right at the chunk's end when a full margin follows in the buffer;
        // reading on into the next chunk's bytes is then caught by used > chunk_compressed.
        if (avail >= static_cast<u64>(s->chunk_compressed) + LZMA_INPUT_MARGIN)
            rd.input_limit = b->in_pos + s->chunk_compressed;
        else
            rd.input_limit = b->in_size - LZMA_INPUT_MARGIN;
        if (!lzma_decode_symbols(s))
            return false;
        u64 used = rd.input_pos - b->in_pos;
        if (used > s->chunk_compressed)
            return false;
        s->chunk_compressed -= static_cast<u32>(used);
        b->in_pos = rd.input_pos;
    }

    avail = b->in_size - b->in_pos;
    if (avail < LZMA_INPUT_MARGIN) {
        u32 n = static_cast<u32>(smaller<u64>(avail, s->chunk_compressed));
        boot::memcpy(s->tail, b->in + b->in_pos, n);
        s->tail_size = n;
        b->in_pos += n;
    }
    return true;
}

// One pass over an LZMA chunk's data: decode what fits, hand it out.
// Returns 0 to stop for now, 1 to go on parsing, 7 on corrupt data.
u32 lzma_chunk_pass(lzma2_state* s, xz_buffers* b) {
    dictionary_window& w = s->window;
    u64 room = smaller<u64>(b->out_size - b->out_pos, s->chunk_uncompressed);
    // Stopping at the window's end keeps the bytes from flushed to pos in one run: with end 4096,
    // pos 4000 and room 200, this pass yields at most 96 bytes and the next starts at 0.
    w.limit = room >= w.end - w.pos ? w.end : w.pos + room;

    if (!feed_symbol_decoder(s, b))
        return XZ_RESULT_CORRUPT;

    u64 n = w.pos - w.flushed;
    if (w.mode != XZ_MODE_ONE_SHOT) {
        if (w.pos == w.end)
            w.pos = 0;
        boot::memcpy(b->out + b->out_pos, w.buffer + w.flushed, n);
    }
    w.flushed = w.pos;
    b->out_pos += n;
    s->chunk_uncompressed -= static_cast<u32>(n);

    if (s->chunk_uncompressed == 0) {
        // A chunk must end exactly: no input left over, no match cut by the chunk's size, and a
        // range code of 0.
        if (s->chunk_compressed != 0 || s->lzma.pending_length != 0 || s->range_dec.code != 0)
            return XZ_RESULT_CORRUPT;
        // The next chunk may keep the LZMA state and so skip lzma_reset_state; its five start
        // bytes have to be requested here.
        range_decoder_reset(&s->range_dec);
        s->chunk_stage = CHUNK_CONTROL;
        return 1;
    }
    // If the tail already holds the rest of the chunk, another pass can go on without new input.
    if (b->out_pos == b->out_size || (b->in_pos == b->in_size && s->tail_size < s->chunk_compressed))
        return 0;
    return 1;
}

// Copies an uncompressed chunk into the window (and, with a window of its
// own, to the output). Returns 0 to stop for now, 1 to go on parsing.
u32 uncompressed_chunk_pass(lzma2_state* s, xz_buffers* b) {
    dictionary_window& w = s->window;
    for (;;) {
        if (b->out_pos == b->out_size)
            return 0;
        u64 n = smaller(smaller(b->in_size - b->in_pos, b->out_size - b->out_pos),
                        smaller<u64>(w.end - w.pos, s->chunk_compressed));
        s->chunk_compressed -= static_cast<u32>(n);
        // The window is filled before the output: if the caller's buffers overlap, the second
        // memmove may overwrite this input.
        boot::memmove(w.buffer + w.pos, b->in + b->in_pos, n);
        w.pos += n;
        if (w.filled < w.pos)
            w.filled = w.pos;
        if (w.mode != XZ_MODE_ONE_SHOT) {
            if (w.pos == w.end)
                w.pos = 0;
            boot::memmove(b->out + b->out_pos, b->in + b->in_pos, n);
        }
        w.flushed = w.pos;
        b->in_pos += n;
        b->out_pos += n;
        if (s->chunk_compressed == 0) {
            s->chunk_stage = CHUNK_CONTROL;
            return 1;
        }
        if (b->in_pos == b->in_size)
            return 0;
    }
}

}  // namespace

lzma2_state* lzma2_decoder_create(u32 mode, u32 dictionary_limit) {
    auto* s = static_cast<lzma2_state*>(arena_alloc(static_cast<s32>(sizeof(lzma2_state))));
    if (!s)
        return nullptr;
    s->window.mode = mode;
    s->window.size_limit = dictionary_limit;
    if (mode == XZ_MODE_FIXED_DICT) {
        void* dict = dictionary_limit <= 0x7FFFFFFFu
                         ? arena_alloc(static_cast<s32>(dictionary_limit))
                         : nullptr;
        if (!dict) {
            arena_release(s);
            return nullptr;
        }
        s->window.buffer = static_cast<u8*>(dict);
        s->window.allocated = dictionary_limit;
    } else if (mode == XZ_MODE_GROWING_DICT) {
        s->window.buffer = nullptr;
        s->window.allocated = 0;
    }
    return s;
}

void lzma2_decoder_destroy(lzma2_state* s) {
    if (!s)
        return;
    if (s->window.mode != XZ_MODE_ONE_SHOT && s->window.buffer)
        arena_release(s->window.buffer);
    arena_release(s);
}

u32 lzma2_set_dictionary(lzma2_state* s, u8 dictionary_byte) {
    if (dictionary_byte > 39)
        return XZ_RESULT_UNSUPPORTED;
    dictionary_window& w = s->window;
    // Sizes alternate between 2 and 3 times a power of two: byte 0 gives 2 << 11 = 4096, byte 3
    // gives 3 << 12 = 12288. Byte 39 gives 3 << 30, which still fits in u32; 40 would overflow.
    w.size = (2u + (dictionary_byte & 1u)) << (dictionary_byte / 2 + 11);
    if (w.mode != XZ_MODE_ONE_SHOT) {
        if (w.size > w.size_limit)
            return XZ_RESULT_MEMORY_LIMIT;
        w.end = w.size;
        // The old contents need not be carried over, because need_dictionary_reset below forces a
        // reset before a chunk can refer to them.
        if (w.mode == XZ_MODE_GROWING_DICT && w.allocated < w.size) {
            w.allocated = w.size;
            if (w.buffer)
                arena_release(w.buffer);
            w.buffer = w.size <= 0x7FFFFFFFu
                           ? static_cast<u8*>(arena_alloc(static_cast<s32>(w.size)))
                           : nullptr;
            if (!w.buffer) {
                w.allocated = 0;
                return XZ_RESULT_NO_MEMORY;
            }
        }
    }
    s->chunk_stage = CHUNK_CONTROL;
    s->need_dictionary_reset = true;
    s->tail_size = 0;
    return 0;
}

u32 lzma2_decode_chunks(lzma2_state* s, xz_buffers* b) {
    // LZMA data is worked on even without new input, since the tail or a cut match may still yield
    // output.
    while (b->in_pos < b->in_size || s->chunk_stage == CHUNK_LZMA_DATA) {
        switch (s->chunk_stage) {
        case CHUNK_CONTROL: {
            u8 c = b->in[b->in_pos++];
            if (c == 0x00)
                return XZ_RESULT_DONE;
            if (c >= 0xE0 || c == 0x01) {
                s->need_properties = true;
                s->need_dictionary_reset = false;
                dictionary_reset(s, b);
            } else if (s->need_dictionary_reset) {
                return XZ_RESULT_CORRUPT;
            }
            if (c >= 0x80) {
                // Sizes are stored minus one: control 0x81 followed by 0x00 and 0x0F gives 0x10000
                // + 0 + 0x0F + 1 = 65552 bytes.
                s->chunk_uncompressed = static_cast<u32>(c & 0x1F) << 16;
                s->chunk_stage = CHUNK_UNCOMPRESSED_HIGH;
                if (c >= 0xC0) {
                    s->need_properties = false;
                    s->next_chunk_stage = CHUNK_PROPERTIES;
                } else if (s->need_properties) {
                    return XZ_RESULT_CORRUPT;
                } else {
                    s->next_chunk_stage = CHUNK_RANGE_START;
                    if (c >= 0xA0)
                        lzma_reset_state(s);
                }
            } else {
                if (c > 0x02)
                    return XZ_RESULT_CORRUPT;
                // Raw chunks have a single size field; it is read into chunk_compressed, which the
                // copy then counts down.
                s->chunk_stage = CHUNK_COMPRESSED_HIGH;
                s->next_chunk_stage = CHUNK_COPY;
            }
            break;
        }
        case CHUNK_UNCOMPRESSED_HIGH:
            s->chunk_uncompressed += static_cast<u32>(b->in[b->in_pos++]) << 8;
            s->chunk_stage = CHUNK_UNCOMPRESSED_LOW;
            break;
        case CHUNK_UNCOMPRESSED_LOW:
            s->chunk_uncompressed += static_cast<u32>(b->in[b->in_pos++]) + 1;
            s->chunk_stage = CHUNK_COMPRESSED_HIGH;
            break;
        case CHUNK_COMPRESSED_HIGH:
            s->chunk_compressed = static_cast<u32>(b->in[b->in_pos++]) << 8;
            s->chunk_stage = CHUNK_COMPRESSED_LOW;
            break;
        case CHUNK_COMPRESSED_LOW:
            s->chunk_compressed += static_cast<u32>(b->in[b->in_pos++]) + 1;
            s->chunk_stage = s->next_chunk_stage;
            break;
        case CHUNK_PROPERTIES: {
            u32 props = b->in[b->in_pos++];
            if (props > 224)
                return XZ_RESULT_CORRUPT;
            // props is (pb * 5 + lp) * 9 + lc: 93 gives pb 2, lp 0, lc 3. lc + lp may not exceed 4
            // because lzma_state.literal has 16 = 2^4 coders.
            u32 pb = props / 45;
            u32 lp = (props % 45) / 9;
            u32 lc = props % 9;
            if (lc + lp > 4)
                return XZ_RESULT_CORRUPT;
            s->lzma.pb_mask = (1u << pb) - 1;
            s->lzma.lp_mask = (1u << lp) - 1;
            s->lzma.lc = lc;
            lzma_reset_state(s);
            s->chunk_stage = CHUNK_RANGE_START;
            [[fallthrough]];
        }
        case CHUNK_RANGE_START: {
            range_decoder& rd = s->range_dec;
            if (s->chunk_compressed < 5)
                return XZ_RESULT_CORRUPT;
            // Five bytes pass through a 32-bit code, so the first is shifted out. chunk_compressed
            // drops by 5 only once all are read, so the check above still holds when this stage is
            // resumed.
            while (rd.init_bytes_needed > 0) {
                if (b->in_pos == b->in_size)
                    return XZ_RESULT_MORE;
                rd.code = (rd.code << 8) + b->in[b->in_pos++];
                --rd.init_bytes_needed;
            }
            s->chunk_compressed -= 5;
            s->chunk_stage = CHUNK_LZMA_DATA;
            break;
        }
        case CHUNK_LZMA_DATA: {
            u32 r = lzma_chunk_pass(s, b);
            if (r == XZ_RESULT_CORRUPT)
                return r;
            if (r == 0)
                return XZ_RESULT_MORE;
            break;
        }
        case CHUNK_COPY:
            if (uncompressed_chunk_pass(s, b) == 0)
                return XZ_RESULT_MORE;
            break;
        default:
            return XZ_RESULT_CORRUPT;
        }
    }
    return XZ_RESULT_MORE;
}
