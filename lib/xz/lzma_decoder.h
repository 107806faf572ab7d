// LZMA symbol decoder: literals, matches and repeated matches decoded with
// the range coder into the dictionary window.
#pragma once

#include "boot/core/types.h"
#include "lib/xz/range_decoder.h"

constexpr u32 LZMA_STATES = 12;
constexpr u32 LZMA_LIT_STATES = 7;  // states below this follow a literal
constexpr u32 LZMA_POS_STATES_MAX = 16;
constexpr u32 LZMA_DIST_STATES = 4;
constexpr u32 LZMA_DIST_SLOTS = 64;
constexpr u32 LZMA_DIST_MODEL_START = 4;
constexpr u32 LZMA_DIST_MODEL_END = 14;
constexpr u32 LZMA_FULL_DISTANCES = 128;
constexpr u32 LZMA_ALIGN_BITS = 4;
constexpr u32 LZMA_MATCH_LEN_MIN = 2;
constexpr u32 LZMA_LITERAL_CODERS_MAX = 16;
constexpr u32 LZMA_LITERAL_CODER_SIZE = 0x300;

// The dictionary window. In mode 0 `buffer` is the caller's output at the
// last dictionary reset and nothing wraps; in modes 1 and 2 `pos` wraps to 0
// at `end`.
struct dictionary_window {
    u8* buffer;
    u64 flushed;  // bytes up to here have been handed to the output
    u64 pos;      // next byte to write
    u64 filled;   // highest pos reached since the last dictionary reset
    u64 limit;    // symbol decoding stops here for now
    u64 end;      // usable size of buffer
    u32 size;     // dictionary size named by the Block Header
    u32 size_limit;
    u32 allocated;
    u32 mode;
};

struct length_coder {
    u16 choice;
    u16 choice2;
    u16 low[LZMA_POS_STATES_MAX][8];
    u16 mid[LZMA_POS_STATES_MAX][8];
    u16 high[256];
};
static_assert(sizeof(length_coder) == 514 * 2);

struct lzma_state {
    u32 rep0;  // distances of the last four matches, each minus one
    u32 rep1;
    u32 rep2;
    u32 rep3;
    u32 state;
    u32 pending_length;  // bytes of a cut match still to copy
    u32 lc;
    u32 lp_mask;
    u32 pb_mask;
    // Probabilities, in the order in which one sweep resets them.
    u16 match_flag[LZMA_STATES][LZMA_POS_STATES_MAX];
    u16 repeat_flag[LZMA_STATES];
    u16 rep0_flag[LZMA_STATES];
    u16 rep1_flag[LZMA_STATES];
    u16 rep2_flag[LZMA_STATES];
    u16 rep0_long_flag[LZMA_STATES][LZMA_POS_STATES_MAX];
    u16 distance_slot[LZMA_DIST_STATES][LZMA_DIST_SLOTS];
    u16 special_distance[LZMA_FULL_DISTANCES - LZMA_DIST_MODEL_END];
    u16 alignment[1u << LZMA_ALIGN_BITS];
    length_coder match_length;
    length_coder repeat_length;
    u16 literal[LZMA_LITERAL_CODERS_MAX][LZMA_LITERAL_CODER_SIZE];
};
constexpr u32 LZMA_PROBABILITY_COUNT = 14134;
static_assert(sizeof(lzma_state) - offsetof(lzma_state, match_flag) ==
              LZMA_PROBABILITY_COUNT * sizeof(u16));

struct lzma2_state;

// Decodes symbols while the window has room below `limit` and the input
// allows (input_pos <= input_limit). False: a match distance reaches beyond
// the history or the dictionary size.
bool lzma_decode_symbols(lzma2_state* s);
void lzma_reset_state(lzma2_state* s);
// Copies up to *length bytes of the match at distance + 1 back, stopping at
// the window's limit; *length keeps what is left.
bool lz_copy_match(dictionary_window* window, u32* length, u32 distance);
