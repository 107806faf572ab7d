// The unpack area: the region a loader reserves at the output address. The
// protected-mode entries copy the image to its top (copy = output +
// unpack_area_size - memory_size) and decode the payload from that copy into
// the output, in place.
#pragma once

#include "boot/core/types.h"

#include <string>

namespace image_builder {

struct unpack_area_inputs {
    u64 unpacked_size;   // bytes the decoder writes from the output address
    u64 runtime_size;    // KERNEL_RUNTIME_SIZE: extent of the placed segments
    u64 payload_start;   // image offset of kernel_payload
    u64 payload_bytes;   // XZ stream + 4-byte trailer
    u64 code_offset;     // image offset of the first code after the payload
    u64 memory_size;     // memory image of the protected-mode image
    u64 copy_size;       // zero_fill_area: the part the self-copy moves
};

// The decoder may run ahead of its input by at most this much: 1/256 of the
// output plus 128 KiB covers the XZ and LZMA2 framing of incompressible data.
constexpr u64 decoder_margin(u64 unpacked_size) { return unpacked_size / 256 + 0x20000; }

// Smallest unpack_area_size (a multiple of 4 KiB, at least the memory image)
// for which the in-place rules hold:
//   - the payload's end in the copy stays decoder_margin() above the end of
//     the decoded data, so the decoder never overwrites input it has not read;
//   - the decoded data and the placed segments end at or below the copy's
//     first code byte, so neither reaches the running stub;
//   - the copy lies at least the memory-only part of the image (zero-fill
//     data, page tables) above the loaded image: the 64-bit entry runs on the
//     copy's stack while the loaded image's zero-fill data is still in use,
//     and the self-copy must not overwrite the code doing it;
//   - the copy does not overlap the part of the loaded image it copies: the
//     descriptor table, the first interrupt table and its NMI entry stay in
//     the loaded image and in force until the copy continues, so an NMI
//     taken during the self-copy must still find them intact.
// False with a message when no 32-bit value satisfies them.
bool compute_unpack_area_size(const unpack_area_inputs& in, u32* size, std::string* error);

// Checks a given size against the same rules; used to prove the result.
bool unpack_area_size_holds(const unpack_area_inputs& in, u64 size, std::string* error);

}  // namespace image_builder
