// The 16-bit setup area: file offsets 0x200-0x4fff of the image, read from
// the setup program's own link.
#pragma once

#include "tools/image_builder/elf_file.h"

namespace image_builder {

constexpr u32 SETUP_AREA_START = 0x200;

// Heap that the header's default heap end leaves past the setup's own data.
constexpr u32 DEFAULT_HEAP_BYTES = 0x400;
// The setup's data, heap and stack stay below this offset of its segment,
// where old loaders put their stack.
constexpr u32 SETUP_DATA_LIMIT = 0x8000;

struct setup_area {
    std::vector<u8> bytes;            // file offsets [SETUP_AREA_START, PROTECTED_IMAGE_FILE_OFFSET)
    u32 version_string_offset = 0;    // file offset of the version string
    // The header's heap_end_offset: DEFAULT_HEAP_BYTES past the end of the
    // zero-initialised data (setup_bss_end), rounded up to a sector. A loader
    // that allows a heap but keeps this value has the setup's stack, 1 KiB
    // above it, clear of that data.
    u16 default_heap_end_offset = 0;
};

// Refuses a setup link whose file-backed bytes leave the setup area, that does
// not start with a short jump past loader_header, that has no room for the
// .compat record at 0x4000, whose version string is missing, whose
// zero-initialised data does not end between its file bytes and
// SETUP_DATA_LIMIT, or whose default heap end leaves no room for the stack
// below SETUP_DATA_LIMIT.
bool read_setup_area(std::vector<u8> file, setup_area* setup, std::string* error);

}  // namespace image_builder
