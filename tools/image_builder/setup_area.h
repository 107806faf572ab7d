// The 16-bit setup area: file offsets 0x200-0x4fff of the image, read from
// the setup program's own link.
#pragma once

#include "tools/image_builder/elf_file.h"

namespace image_builder {

constexpr u32 SETUP_AREA_START = 0x200;

struct setup_area {
    std::vector<u8> bytes;            // file offsets [SETUP_AREA_START, PROTECTED_IMAGE_FILE_OFFSET)
    u32 version_string_offset = 0;    // file offset of the version string
};

// Refuses a setup link whose file-backed bytes leave the setup area, that does
// not start with a short jump past loader_header, that has no room for the
// .compat record at 0x4000, or whose version string is missing.
bool read_setup_area(std::vector<u8> file, setup_area* setup, std::string* error);

}  // namespace image_builder
