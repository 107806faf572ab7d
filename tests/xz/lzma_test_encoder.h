// A test-side LZMA encoder written from the published LZMA algorithm: it
// range-codes exactly the symbols a test asks for (literals, matches at any
// distance, repeats), so that edge cases no real encoder would emit can be
// fed to the decoder. Output: raw LZMA2 data of one LZMA chunk.
#pragma once

#include <vector>

#include "tests/xz/xz_test_support.h"

class lzma_test_encoder {
public:
    lzma_test_encoder(u32 lc = 3, u32 lp = 0, u32 pb = 2);

    void literal(u8 byte);
    // distance counts back from the next byte (1 = the previous byte).
    void match(u64 distance, u32 length);
    void short_rep();
    void rep_match(int index, u32 length);

    // Raw LZMA2: one chunk (dictionary reset, properties) and the end marker.
    // `uncompressed` overrides the chunk's uncompressed size.
    bytes finish_lzma2(s64 uncompressed_delta = 0);
    const bytes& plain() const { return plain_; }

private:
    void bit(u16& prob, u32 value);
    void direct(u32 value, u32 bits);
    void tree(u16* probs, u32 bits, u32 value);
    void reverse_tree(u16* probs, u32 bits, u32 value);
    void length(u16* coder, u32 len, u32 pos_state);
    void shift_low();
    void copy_match(u64 distance, u32 length);
    u32 pos_state() const { return static_cast<u32>(plain_.size()) & ((1u << pb_) - 1); }

    u32 lc_, lp_, pb_;
    u64 low_ = 0;
    u32 range_ = 0xFFFFFFFF;
    u8 cache_ = 0;
    u64 cache_size_ = 1;
    bytes out_;
    bytes plain_;
    u32 state_ = 0;
    u32 reps_[4] = {0, 0, 0, 0};
    // Probabilities, one array per group of the published model.
    std::vector<u16> is_match_, is_rep_, is_rep0_, is_rep1_, is_rep2_, is_rep0_long_;
    std::vector<u16> slot_, special_, align_, match_len_, rep_len_, literal_;
};
