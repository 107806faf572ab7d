/*
 * Parses ELF images from byte vectors, tests whether a kernel can be loaded and moved, and writes
 * segment checksums into the manifest embedded in it. Both public functions run parse() and then
 * check_parsed(); seal() first requires a twin free of relocations, and afterwards compares the
 * code of the two links and fills the manifest. Later steps index the image directly and rely on
 * the bounds that the earlier ones established, so the order matters. Each check reports through a
 * string, where empty means success.
 */
#include "tools/kernel_seal/kernel_seal.h"

#include <bit>
#include <cstdio>
#include <cstring>
#include <string>

#include "boot/core/elf64.h"
#include "platform/kernel/crc32.h"
#include "platform/kernel/kernel_layout.h"
#include "platform/kernel/manifest.h"

namespace kernel_seal {

namespace {

using standin::LINK_BASE;
using standin::SEGMENT_ALIGN;

// Testing offset first keeps the subtraction from wrapping. With a 100-byte image and offset 40,
// 60 bytes remain, so a 64-byte T is refused. The copy also avoids any demand on the alignment of
// offset.
template <typename T>
bool read_at(const std::vector<uint8_t>& image, uint64_t offset, T* out)
{
    if (offset > image.size() || sizeof(T) > image.size() - offset) {
        return false;
    }
    std::memcpy(out, image.data() + offset, sizeof(T));
    return true;
}

std::string hex(uint64_t value)
{
    // The longest result is "0x", 16 digits and the terminator, 19 bytes.
    char text[24];
    std::snprintf(text, sizeof(text), "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

// Holds copies of the headers, not pointers into the image.
struct parsed_elf {
    elf64_header header{};
    std::vector<elf64_program_header> programs;
    std::vector<elf64_section_header> sections;
};

// Appends to the vectors in elf, so it needs a fresh parsed_elf. shared_allowed admits ET_DYN, the
// type of a position-independent executable.
std::string parse(const std::vector<uint8_t>& image, parsed_elf* elf, bool shared_allowed = false)
{
    if (!read_at(image, 0, &elf->header) ||
        std::memcmp(elf->header.ident, ELF_MAGIC, sizeof(ELF_MAGIC)) != 0) {
        return "not an ELF file";
    }
    const elf64_header& h = elf->header;
    if (h.ident[4] != ELFCLASS64 || h.ident[5] != ELFDATA2LSB || h.machine != EM_X86_64) {
        return "not a little-endian ELF64 x86-64 file";
    }
    if (h.type != ET_EXEC && !(shared_allowed && h.type == ET_DYN)) {
        return "not an executable (e_type " + std::to_string(h.type) + ")";
    }
    // The loop below steps by the size of the struct, so the file's entry size has to be the same.
    if (h.phentsize != sizeof(elf64_program_header) || h.phnum == 0) {
        return "no usable program header table";
    }
    for (uint16_t i = 0; i < h.phnum; ++i) {
        elf64_program_header p{};
        if (!read_at(image, h.phoff + uint64_t(i) * sizeof(p), &p)) {
            return "program header table lies outside the file";
        }
        elf->programs.push_back(p);
    }
    // An image without section headers passes here, but seal() will then find no manifest section
    // in it.
    if (h.shnum != 0) {
        if (h.shentsize != sizeof(elf64_section_header)) {
            return "odd section header size";
        }
        for (uint16_t i = 0; i < h.shnum; ++i) {
            elf64_section_header s{};
            if (!read_at(image, h.shoff + uint64_t(i) * sizeof(s), &s)) {
                return "section header table lies outside the file";
            }
            elf->sections.push_back(s);
        }
    }
    return {};
}

// An empty result also stands for a missing string table or a name that runs past the table or the
// file without a terminator.
std::string section_name(const std::vector<uint8_t>& image, const parsed_elf& elf,
                         const elf64_section_header& s)
{
    if (elf.header.shstrndx >= elf.sections.size()) {
        return {};
    }
    const elf64_section_header& names = elf.sections[elf.header.shstrndx];
    std::string name;
    for (uint64_t at = names.offset + s.name; at < image.size() && at < names.offset + names.size;
         ++at) {
        if (image[at] == 0) {
            return name;
        }
        name.push_back(char(image[at]));
    }
    return {};
}

// A packed relative table holds address words (low bit clear), one
// relocation each, and bitmap words (low bit set), one relocation for each
// set bit above that one. Words outside the file count one each.
size_t packed_relocation_count(const std::vector<uint8_t>& image, const elf64_section_header& s)
{
    constexpr uint64_t WORD = sizeof(uint64_t);
    // A table outside the file cannot be decoded, yet a size of 8 bytes or more still gives a
    // nonzero count, so the callers refuse the file.
    if (s.offset > image.size() || s.size > image.size() - s.offset) {
        return s.size / WORD;
    }
    size_t count = 0;
    for (uint64_t at = s.offset; at + WORD <= s.offset + s.size; at += WORD) {
        uint64_t word = 0;
        read_at(image, at, &word);
        // The marker bit is subtracted: 0x7 has three set bits and counts as two relocations.
        count += (word & 1) != 0 ? std::popcount(word) - 1 : 1;
    }
    return count;
}

// Counts entries rather than sections, so a relocation section of size zero does no harm. A table
// of 72 bytes with 24-byte entries counts as 3.
size_t relocation_count(const std::vector<uint8_t>& image, const parsed_elf& elf)
{
    size_t count = 0;
    for (const elf64_section_header& s : elf.sections) {
        if (!is_relocation_section(s.type)) {
            continue;
        }
        if (s.type == SHT_RELR) {
            count += packed_relocation_count(image, s);
        } else if (s.entsize != 0) {
            count += s.size / s.entsize;
        }
    }
    return count;
}

std::string check_parsed(const std::vector<uint8_t>& image, const parsed_elf& elf)
{
    if (relocation_count(image, elf) != 0) {
        return "the ELF carries relocations";
    }
    std::vector<const elf64_program_header*> loads;
    for (const elf64_program_header& p : elf.programs) {
        if (p.type == PT_DYNAMIC || p.type == 3 /* PT_INTERP */) {
            return "the ELF asks for a dynamic loader";
        }
        if (p.type != PT_LOAD) {
            continue;
        }
        const std::string where = "segment at " + hex(p.paddr);
        if (p.paddr < LINK_BASE) {
            return where + " lies below 16 MiB";
        }
        if (p.align == 0 || p.align % SEGMENT_ALIGN != 0) {
            return where + " has alignment " + hex(p.align) + ", not a multiple of 2 MiB";
        }
        if (p.paddr % SEGMENT_ALIGN != 0) {
            return where + " does not start on a 2 MiB boundary";
        }
        // From here on the segment's file range is known to fit the image; the sums and direct
        // indexing further down depend on it.
        if (p.offset > image.size() || p.filesz > image.size() - p.offset) {
            return where + " extends past the end of the file";
        }
        // More memory than file bytes is fine: that is how ELF describes zero-filled data.
        if (p.memsz < p.filesz) {
            return where + " has fewer memory than file bytes";
        }
        loads.push_back(&p);
    }
    if (loads.empty()) {
        return "no loadable segment";
    }
    // The loader moves segments in table order inside one buffer: a move must
    // not overwrite the file bytes of a segment still to be moved.
    for (size_t i = 0; i < loads.size(); ++i) {
        // Cannot wrap, since segments below LINK_BASE were refused above.
        const uint64_t dest = loads[i]->paddr - LINK_BASE;
        for (size_t j = i + 1; j < loads.size(); ++j) {
            const elf64_program_header& later = *loads[j];
            // Overlap test on half-open ranges. A segment at 18 MiB with 1 MiB of file bytes goes
            // to 2..3 MiB in the buffer; a later segment whose file bytes start at 2.5 MiB is hit,
            // while one starting at 3 MiB is not. Overlap of a segment with its own source is not
            // tested.
            if (dest < later.offset + later.filesz && later.offset < dest + loads[i]->filesz) {
                return "moving segment at " + hex(loads[i]->paddr) +
                       " overwrites the file bytes of segment at " + hex(later.paddr);
            }
        }
    }
    bool entry_inside = false;
    for (const elf64_program_header* p : loads) {
        // The entry is compared with physical addresses, and with filesz instead of memsz, so the
        // zero-filled tail does not count. For paddr 0x1000000 and filesz 0x5000, 0x1004fff passes
        // and 0x1005000 fails.
        entry_inside = entry_inside || ((p->flags & PF_X) != 0 && elf.header.entry >= p->paddr &&
                                        elf.header.entry < p->paddr + p->filesz);
    }
    if (!entry_inside) {
        return "entry point " + hex(elf.header.entry) + " is not in an executable segment";
    }
    return {};
}

// A position-dependent link may bind an instruction to an absolute address
// (the linker turns a GOT load of a function's address into an immediate),
// which the position-independent link never does. Identical code in both
// links proves that no instruction depends on where the kernel runs.
std::string compare_code_with_twin(const std::vector<uint8_t>& image, const parsed_elf& elf,
                                   const std::vector<uint8_t>& twin_image, const parsed_elf& twin)
{
    for (const elf64_program_header& p : elf.programs) {
        if (p.type != PT_LOAD || (p.flags & PF_X) == 0) {
            continue;
        }
        // Segments are paired by physical address, so both links must place their code at the same
        // base.
        const elf64_program_header* match = nullptr;
        for (const elf64_program_header& q : twin.programs) {
            if (q.type == PT_LOAD && q.paddr == p.paddr) {
                match = &q;
            }
        }
        // The twin has only been through parse(), which does not check segment ranges, so its
        // bounds are tested here before the bytes are read.
        if (match == nullptr || match->filesz != p.filesz || match->offset > twin_image.size() ||
            p.filesz > twin_image.size() - match->offset) {
            return "code segment at " + hex(p.paddr) +
                   " has no equal counterpart in the position-independent twin";
        }
        for (uint64_t i = 0; i < p.filesz; ++i) {
            if (image[p.offset + i] != twin_image[match->offset + i]) {
                return "code at " + hex(p.paddr + i) +
                       " differs from the position-independent twin: an instruction is bound "
                       "to an absolute address";
            }
        }
    }
    return {};
}

}  // namespace

std::string check_loadable(const std::vector<uint8_t>& image)
{
    parsed_elf elf;
    std::string error = parse(image, &elf);
    return error.empty() ? check_parsed(image, elf) : error;
}

std::string seal(std::vector<uint8_t>& image, const std::vector<uint8_t>& pie_twin)
{
    parsed_elf twin;
    // The twin does not go through check_parsed(), which would refuse the dynamic section that
    // position-independent executables normally carry.
    std::string error = parse(pie_twin, &twin, true);
    if (!error.empty()) {
        return "position-independent twin: " + error;
    }
    if (size_t n = relocation_count(pie_twin, twin); n != 0) {
        return "position-independent twin has " + std::to_string(n) +
               " dynamic relocations: code or data holds an absolute address";
    }
    parsed_elf elf;
    error = parse(image, &elf);
    if (error.empty()) {
        error = check_parsed(image, elf);
    }
    if (error.empty()) {
        error = compare_code_with_twin(image, elf, pie_twin, twin);
    }
    if (!error.empty()) {
        return error;
    }

    const elf64_section_header* manifest_section = nullptr;
    for (const elf64_section_header& s : elf.sections) {
        if (section_name(image, elf, s) == standin::MANIFEST_SECTION) {
            manifest_section = &s;
        }
    }
    // SHT_PROGBITS means the section has bytes in the file that can be read and overwritten.
    if (manifest_section == nullptr || manifest_section->size != sizeof(standin::kernel_manifest) ||
        manifest_section->type != SHT_PROGBITS) {
        return std::string("no ") + standin::MANIFEST_SECTION + " section of the expected size";
    }
    const uint64_t manifest_offset = manifest_section->offset;
    standin::kernel_manifest manifest{};
    read_at(image, manifest_offset, &manifest);
    // The linked kernel has to bring the magic itself; sealing only copies it back.
    if (std::memcmp(manifest.magic, standin::MANIFEST_MAGIC, sizeof(manifest.magic)) != 0) {
        return "the manifest section does not carry the manifest magic";
    }
    uint64_t manifest_paddr = 0;
    // Counting restarts at zero, so a count already in the file has no influence.
    manifest.segment_count = 0;
    for (const elf64_program_header& p : elf.programs) {
        if (p.type != PT_LOAD) {
            continue;
        }
        // Translates the file offset to an address: offset 0x203000 in a segment with offset
        // 0x200000 and paddr 0x1200000 gives 0x1203000. The result serves only as a found marker;
        // zero can mean "not found" because valid segments start at LINK_BASE or higher.
        if (manifest_offset >= p.offset && manifest_offset - p.offset < p.filesz) {
            manifest_paddr = p.paddr + (manifest_offset - p.offset);
        }
        // A segment without file bytes has nothing to checksum and takes no manifest slot.
        if (p.filesz == 0) {
            continue;
        }
        if (manifest.segment_count == standin::MANIFEST_MAX_SEGMENTS) {
            return "more loadable segments than the manifest holds";
        }
        standin::segment_seal& s = manifest.segments[manifest.segment_count++];
        s.paddr = p.paddr;
        s.filesz = p.filesz;
        // The manifest stores these checksums, so its own bytes are passed as a hole. The hole
        // offset is relative to the segment; for a segment that starts after the manifest the
        // unsigned subtraction wraps to a value far beyond filesz.
        s.crc32 = standin::crc32_with_hole(image.data() + p.offset, p.filesz,
                                           manifest_offset - p.offset,
                                           sizeof(standin::kernel_manifest));
    }
    if (manifest_paddr == 0) {
        return "the manifest is not inside a loadable segment";
    }
    manifest.sealed = standin::MANIFEST_SEALED;
    // The only write to image, reached after the last check has passed.
    std::memcpy(image.data() + manifest_offset, &manifest, sizeof(manifest));
    return {};
}

}  // namespace kernel_seal
