// A checked view of a relocatable ELF64 object: every offset, size and index
// read from the file is validated before use, so a damaged object gives an
// error message instead of a wild read.
#pragma once

#include <string>
#include <vector>

#include "boot/core/elf64.h"

namespace kernel::detail {

class object_file {
public:
    // False with *error set when the bytes are not a usable x86-64 relocatable object.
    bool parse(const u8* bytes, size_t size, std::string* error);

    size_t section_count() const { return sections_.size(); }
    const elf64_section_header& section(size_t index) const { return sections_[index]; }
    const char* section_name(size_t index) const { return section_names_[index]; }
    // Index of the section with that name, or -1.
    int find_section(const char* name) const;
    // File bytes of a section (NULL for SHT_NOBITS).
    const u8* section_bytes(size_t index) const;

    size_t symbol_count() const { return symbol_count_; }
    const elf64_symbol& symbol(size_t index) const { return symbols_[index]; }
    // NULL when the name offset is outside the string table.
    const char* symbol_name(size_t index) const;
    size_t symbol_table_index() const { return symbol_table_; }

    // "key=value" strings of the section ".modinfo".
    std::vector<std::string> module_info() const;

private:
    const u8* bytes_ = nullptr;
    size_t size_ = 0;
    std::vector<elf64_section_header> sections_;
    std::vector<const char*> section_names_;
    const elf64_symbol* symbols_ = nullptr;
    size_t symbol_count_ = 0;
    size_t symbol_table_ = 0;
    const char* strings_ = nullptr;
    size_t strings_size_ = 0;
};

}  // namespace kernel::detail
