#include "tools/image_builder/unpack_area.h"

#include "tools/image_builder/elf_file.h"

#include <algorithm>

namespace image_builder {

namespace {

constexpr u64 PAGE = 0x1000;

// a - b, or 0 when b is larger: each rule asks for a non-negative distance.
constexpr u64 shortfall(u64 a, u64 b) { return a > b ? a - b : 0; }

// The image's memory-only part: zero-fill data, page tables, spare page.
constexpr u64 memory_only_size(const unpack_area_inputs& in) { return shortfall(in.memory_size, in.copy_size); }

}  // namespace

bool unpack_area_size_holds(const unpack_area_inputs& in, u64 size, std::string* error)
{
    if (size < in.memory_size || size % PAGE != 0) {
        *error = "unpack area " + hex(size) + " is not a page multiple covering the image's memory " +
                 hex(in.memory_size);
        return false;
    }
    const u64 copy_offset = size - in.memory_size;  // copy address - output
    const u64 payload_end = copy_offset + in.payload_start + in.payload_bytes;
    if (payload_end < in.unpacked_size + decoder_margin(in.unpacked_size)) {
        *error = "unpack area " + hex(size) + " leaves the decoder less than " +
                 hex(decoder_margin(in.unpacked_size)) + " bytes ahead of its output";
        return false;
    }
    const u64 code = copy_offset + in.code_offset;
    if (std::max(in.unpacked_size, in.runtime_size) > code) {
        *error = "unpack area " + hex(size) + " lets the kernel reach the stub's code in the copy";
        return false;
    }
    if (copy_offset < memory_only_size(in)) {
        *error = "unpack area " + hex(size) + " puts the copy's stack over the loaded image's zero-fill data";
        return false;
    }
    if (copy_offset < in.copy_size) {
        *error = "unpack area " + hex(size) +
                 " lets the self-copy overwrite the loaded image's descriptor and interrupt tables while in force";
        return false;
    }
    return true;
}

bool compute_unpack_area_size(const unpack_area_inputs& in, u32* size, std::string* error)
{
    // Copy offsets each rule needs, computed without wrapping. The decoder's
    // term leaves the margin counted from the payload's length alone, which
    // keeps payload_start bytes of slack on top.
    const u64 for_decoder = shortfall(in.unpacked_size + decoder_margin(in.unpacked_size), in.payload_bytes);
    const u64 for_code = shortfall(std::max(in.unpacked_size, in.runtime_size), in.code_offset);
    const u64 copy_offset =
        (std::max({for_decoder, for_code, memory_only_size(in), in.copy_size}) + PAGE - 1) / PAGE * PAGE;
    const u64 memory = (in.memory_size + PAGE - 1) / PAGE * PAGE;
    const u64 result = memory + copy_offset;
    if (result > 0xfffff000ull) {
        *error = "unpack area " + hex(result) + " does not fit the header's 32-bit field";
        return false;
    }
    if (!unpack_area_size_holds(in, result, error)) return false;
    *size = static_cast<u32>(result);
    return true;
}

}  // namespace image_builder
