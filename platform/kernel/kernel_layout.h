// Fixed facts of the stand-in kernel proper: where it is linked, how it talks
// to the outside and how it leaves the machine.
#pragma once

#include "boot/core/types.h"

namespace standin {

// Physical address the segments are linked at; the kernel runs at
// output + (address - LINK_BASE) for any 2 MiB-aligned output >= 16 MiB.
constexpr u64 LINK_BASE = 0x1000000;
constexpr u64 SEGMENT_ALIGN = 0x200000;

// First serial port, programmed by the kernel itself.
constexpr u16 COM1_PORT = 0x3f8;

// QEMU's isa-debug-exit device: a byte v written to the port ends QEMU with
// exit status (v << 1) | 1, so pass and fail reach the harness as 33 and 35.
constexpr u16 DEBUG_EXIT_PORT = 0xf4;
constexpr u8 DEBUG_EXIT_PASS = 0x10;
constexpr u8 DEBUG_EXIT_FAIL = 0x11;

// The file of QEMU's firmware configuration device in which a harness hands
// the kernel the boot image's own unpack area: 4 bytes, little-endian, as
// the image's header holds them.
constexpr const char* IMAGE_UNPACK_AREA_FILE = "opt/standin/image_unpack_area_size";

// The kernel's own identity map covers physical memory below this address
// (2 MiB pages); anything the boot record points at beyond it is reported as
// unreachable.
constexpr u64 IDENTITY_MAP_LIMIT = 64ull << 30;

}  // namespace standin
