// Seals a linked stand-in kernel: checks that the ELF is one the boot image
// can carry and fills its manifest with the CRC-32 of every loadable
// segment's file bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kernel_seal {

// Checks and seals `image` in place. `pie_twin` is the same objects linked
// position-independent: any dynamic relocation there means that code or data
// holds an absolute address, which would break when the kernel runs away
// from its link address. Returns an empty string on success, otherwise what
// is wrong (and leaves `image` unspecified).
std::string seal(std::vector<uint8_t>& image, const std::vector<uint8_t>& pie_twin);

// Checks only (no manifest needed): ELF64 x86-64 executable, no dynamic
// section or interpreter, no relocation sections, PT_LOADs at or above
// 16 MiB physical on 2 MiB boundaries with 2 MiB alignment, inside the file,
// and movable in program-header order without one move overwriting a later
// segment's source.
std::string check_loadable(const std::vector<uint8_t>& image);

}  // namespace kernel_seal
