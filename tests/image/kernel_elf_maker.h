// Writes small ELF64 kernel files with chosen program headers, laid out as the
// published ELF-64 format says: file header, program header table, then the
// segments' file bytes.
#pragma once

#include "boot/core/elf64.h"

#include <cstring>
#include <vector>

namespace image_test {

struct segment_shape {
    u32 type = PT_LOAD;
    u32 flags = PF_R | PF_X;
    u64 offset = 0;   // file offset of the segment's bytes
    u64 paddr = 0x1000000;
    u64 filesz = 0x100;
    u64 memsz = 0x100;
    u64 align = 0x200000;
};

struct kernel_shape {
    u8 elf_class = ELFCLASS64;
    u16 type = ET_EXEC;
    u16 machine = EM_X86_64;
    u64 entry = 0x1000000;
    u64 phoff = sizeof(elf64_header);
    u16 phentsize = sizeof(elf64_program_header);
    std::vector<segment_shape> segments;
    u64 file_size = 0x2000;  // grown to cover every segment's bytes
};

inline std::vector<u8> make_kernel_elf(const kernel_shape& shape)
{
    u64 size = shape.file_size;
    for (const auto& s : shape.segments) {
        if (s.offset + s.filesz > size && s.offset + s.filesz < (1ull << 26)) size = s.offset + s.filesz;
    }
    std::vector<u8> file(size, 0);
    elf64_header h{};
    std::memcpy(h.ident, ELF_MAGIC, 4);
    h.ident[4] = shape.elf_class;
    h.ident[5] = ELFDATA2LSB;
    h.ident[6] = 1;
    h.type = shape.type;
    h.machine = shape.machine;
    h.version = 1;
    h.entry = shape.entry;
    h.phoff = shape.phoff;
    h.ehsize = sizeof(elf64_header);
    h.phentsize = shape.phentsize;
    h.phnum = static_cast<u16>(shape.segments.size());
    std::memcpy(file.data(), &h, sizeof(h));
    for (size_t i = 0; i < shape.segments.size(); ++i) {
        const auto& s = shape.segments[i];
        elf64_program_header p{s.type, s.flags, s.offset, s.paddr, s.paddr, s.filesz, s.memsz, s.align};
        const u64 at = shape.phoff + i * sizeof(p);
        if (at + sizeof(p) <= file.size()) std::memcpy(file.data() + at, &p, sizeof(p));
        // Recognisable bytes in each segment, so compression has something to do.
        for (u64 b = 0; b < s.filesz && s.offset + b < file.size(); ++b) {
            file[s.offset + b] = static_cast<u8>(0x90 + i);
        }
    }
    return file;
}

// A valid two-segment kernel: text at 16 MiB, data at 18 MiB.
inline kernel_shape valid_kernel()
{
    kernel_shape k;
    k.entry = 0x1000010;
    k.segments = {
        {PT_LOAD, PF_R | PF_X, 0x1000, 0x1000000, 0x800, 0x800, 0x200000},
        {PT_LOAD, PF_R | PF_W, 0x1800, 0x1200000, 0x400, 0x3000, 0x200000},
    };
    return k;
}

}  // namespace image_test
