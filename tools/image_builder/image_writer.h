// Puts bootimage together: header sector (MZ and PE/COFF headers, 0xff fill,
// loader_header), the setup area with the .compat record, and the
// protected-mode image, with every computed header value.
#pragma once

#include "boot/core/boot_record.h"
#include "tools/image_builder/kernel_layout.h"
#include "tools/image_builder/setup_area.h"
#include "tools/image_builder/stub_image.h"

namespace image_builder {

// The stub's u32 that the builder fills with the image's own
// unpack_area_size (the value it writes into the header), so that the entries
// can use it whatever the loader copied into the record.
constexpr const char* IMAGE_UNPACK_AREA_WORD = "image_unpack_area_size";

struct image_parts {
    const stub_image& stub;
    const setup_area& setup;
    const kernel_layout& kernel;
    const std::vector<u8>& payload;  // XZ stream + trailer
};

// Checks that the stub carries this payload and its words, then writes the
// whole file into *image.
bool build_image(const image_parts& parts, std::vector<u8>* image, std::string* error);

// The generated assembly that carries the payload, its words and info_block
// into the stub link.
std::string payload_assembly(const kernel_layout& kernel, const std::string& payload_path, u64 payload_bytes);

}  // namespace image_builder
