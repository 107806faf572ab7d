// Checks the kernel proper's ELF file and derives the payload words the stub
// reads from it.
#pragma once

#include "tools/image_builder/elf_file.h"

namespace image_builder {

// The payload words, all measured from the output address (the physical
// address KERNEL_LOAD_BASE of the kernel's segments):
//
// - unpacked_size: length of the ELF file, what the decoder writes.
// - runtime_size (KERNEL_RUNTIME_SIZE): end of the highest segment's memory
//   image (p_paddr + p_memsz - KERNEL_LOAD_BASE) rounded up to 4 KiB. The
//   output buffer holds max(unpacked_size, runtime_size) rounded up to 2 MiB,
//   so the kernel's zero-initialised tails fit as well as its file bytes.
// - text_span (UNPACKED_TEXT_SPAN): from the output address to the end of the
//   leading run of non-writable segments (in address order), rounded up to
//   4 KiB; the UEFI path makes exactly these pages read-only and executable,
//   so no writable segment may share them. 0 when the first segment is
//   writable.
// - init_code_offset / init_code_span (UNPACKED_INIT_CODE_OFFSET/_SPAN): the
//   pages of the non-writable executable segments that follow the text run
//   (writable ones cannot be made read-only), from the first
//   one's page to the last one's end; the UEFI path protects them the same
//   way. A kernel with no such segment names its text pages again, so the
//   second protection repeats the first rather than asking for zero bytes.
struct kernel_layout {
    u64 entry = 0;
    u64 unpacked_size = 0;
    u64 runtime_size = 0;
    u64 text_span = 0;
    u64 init_code_offset = 0;
    u64 init_code_span = 0;
};

// Refuses a file that is not an ELF64 x86-64 executable whose loadable
// segments the stub can place: a program-header table that fits one block of
// the stub's boot arena, each segment at or above KERNEL_LOAD_BASE, aligned to
// a multiple of 2 MiB, file bytes inside the file, no two overlapping, each
// move leaving the file bytes of later segments intact, everything below the
// kernel mapping limit, entry point inside an executable segment.
bool check_kernel_elf(const std::vector<u8>& file, kernel_layout* layout, std::string* error);

}  // namespace image_builder
