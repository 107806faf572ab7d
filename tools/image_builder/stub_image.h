// The linked protected-mode image (the stub): its file-backed bytes and the
// positions the header records, read from its symbols after checking that
// the link is one the entries can run from.
#pragma once

#include "tools/image_builder/elf_file.h"

namespace image_builder {

struct stub_image {
    std::vector<u8> file_bytes;  // image offsets [0, file_end)
    u64 payload_offset = 0;      // kernel_payload
    u64 code_offset = 0;         // relocated_continue, the first code after the payload
    u64 pe_entry64 = 0;
    u64 pe_entry32 = 0;
    u64 handover_entry32 = 0;
    u64 info_block = 0;
    u64 data_start = 0;          // the PE .data section
    u64 file_end = 0;            // end of the file-backed bytes
    u64 copy_size = 0;           // zero_fill_area: what the self-copy moves
    u64 memory_size = 0;         // end of the memory image
    elf_file elf;
};

// Refuses a stub link with dynamic relocations, an interpreter, more than one
// loadable segment, entries away from their fixed offsets, a misplaced
// memory-only area, or a symbol of `preserved` (globals written before the
// self-copy) outside the file-backed initialised data.
bool read_stub_image(std::vector<u8> file, const std::vector<std::string>& preserved, stub_image* stub,
                     std::string* error);

// Reads a little-endian word of `size` bytes at an image offset of the stub.
bool read_stub_word(const stub_image& stub, u64 offset, u32 size, u64* value);

}  // namespace image_builder
