// The payload: the kernel ELF compressed by the xz command into one XZ
// stream (CRC-32 check, x86 branch filter, LZMA2 preset 9e), followed by the
// 4-byte little-endian unpacked size.
#pragma once

#include "boot/core/types.h"

#include <string>
#include <vector>

namespace image_builder {

bool compress_kernel(const std::string& kernel_path, u64 unpacked_size, std::vector<u8>* payload,
                     std::string* error);

constexpr u32 PAYLOAD_TRAILER_SIZE = 4;

}  // namespace image_builder
