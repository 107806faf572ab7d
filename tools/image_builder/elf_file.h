// Read-only view of an ELF file (ELF64 or ELF32, little-endian) for the image
// builder: program headers, sections and symbols, with every table checked
// to lie inside the file before it is used.
#pragma once

#include "boot/core/elf64.h"

#include <optional>
#include <string>
#include <vector>

namespace image_builder {

struct elf_section {
    std::string name;
    u32 type;
    u64 flags;
    u64 address;
    u64 offset;
    u64 size;
};

struct elf_symbol_entry {
    std::string name;
    u64 value;
    u64 size;
    u16 section_index;
};

class elf_file {
public:
    // Parses bytes; on failure returns false with a message in *error.
    bool parse(std::vector<u8> bytes, std::string* error);

    bool is_64() const { return class_64_; }
    u16 type() const { return type_; }
    u16 machine() const { return machine_; }
    u64 entry() const { return entry_; }
    const std::vector<u8>& bytes() const { return bytes_; }
    const std::vector<elf64_program_header>& program_headers() const { return program_headers_; }
    const std::vector<elf_section>& sections() const { return sections_; }
    const std::vector<elf_symbol_entry>& symbols() const { return symbols_; }

    std::optional<u64> symbol(const std::string& name) const;

private:
    bool parse_64(std::string* error);
    bool parse_32(std::string* error);
    template <typename SectionHeader>
    bool read_sections(u64 offset, u16 count, u16 entry_size, u16 names_index, std::string* error);
    bool read_symbols(std::string* error);

    std::vector<u8> bytes_;
    bool class_64_ = false;
    u16 type_ = 0;
    u16 machine_ = 0;
    u64 entry_ = 0;
    std::vector<elf64_program_header> program_headers_;
    std::vector<elf_section> sections_;
    std::vector<u32> section_links_;
    std::vector<elf_symbol_entry> symbols_;
};

// Writes through a temporary file and a rename, so a failed write leaves no
// partial output under the final name.
bool write_file(const std::string& path, const std::vector<u8>& bytes, std::string* error);

std::string hex(u64 value);

}  // namespace image_builder
