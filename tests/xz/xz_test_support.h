// Helpers shared by the decoder tests: the `xz` command as the producer and
// oracle of streams, test data with the shapes that reach every path, and
// drivers that run our decoder in each mode.
#pragma once

#include <string>
#include <vector>

#include "boot/core/types.h"

using bytes = std::vector<u8>;

// Runs `xz <args>` with data on standard input and returns its standard
// output; fails the calling test when the command fails.
bytes run_xz(const std::string& args, const bytes& data);
bytes xz_compress(const bytes& data, const std::string& args);
bytes xz_decompress(const bytes& stream);

bytes random_bytes(size_t n, u32 seed);
bytes text_bytes(size_t n, u32 seed);
// Machine-code-like bytes: instructions with relative CALL/JMP (E8/E9)
// targets, so that the x86 filter converts many operands.
bytes code_bytes(size_t n, u32 seed);
bytes concat(std::initializer_list<bytes> parts);

struct decode_result {
    u32 result;
    u64 in_pos;
    u64 out_pos;
    bytes out;
};

// Mode 0: one call with out_room bytes of output.
decode_result decode_one_shot(const bytes& stream, u64 out_room);
// Modes 1 and 2: repeated calls feeding at most in_per_call input bytes and
// out_per_call output bytes per call, until a result other than 0 (or no input
// is left and a call stalls).
decode_result decode_incrementally(const bytes& stream, u32 mode, u32 dict_limit, size_t in_per_call,
                               size_t out_per_call);

// The arena must be set up and empty before and after every decoder test.
void prepare_decoder_environment();
