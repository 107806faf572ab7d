// Checked reading of relocatable ELF64 objects (published ELF-64 format).
#include "platform/module_services/object_file.h"

#include <cstring>

namespace kernel::detail {
namespace {

// Parses a relocatable x86-64 ELF object in place and answers queries about its sections, symbols
// and module strings. parse must return true before the other methods are used; it copies the
// section headers, but names, symbols and contents stay pointers into the caller's bytes, which
// must outlive this object. Section ranges and names are checked once in parse, symbol names on
// each lookup. The range test subtracts instead of adding, so a huge offset or length cannot wrap:
// offset 90 with length 20 in 100 bytes fails because 20 exceeds 10.
bool inside(u64 offset, u64 length, size_t size) { return offset <= size && length <= size - offset; }

}  // namespace

bool object_file::parse(const u8* bytes, size_t size, std::string* error) {
    bytes_ = bytes;
    size_ = size;
    sections_.clear();
    section_names_.clear();
    if (size < sizeof(elf64_header) || std::memcmp(bytes, ELF_MAGIC, 4) != 0) {
        *error = "not an ELF object";
        return false;
    }
    elf64_header header;
    std::memcpy(&header, bytes, sizeof header);
    if (header.ident[4] != ELFCLASS64 || header.ident[5] != ELFDATA2LSB || header.machine != EM_X86_64) {
        *error = "not a 64-bit little-endian x86-64 object";
        return false;
    }
    if (header.type != ET_REL) {
        *error = "not a relocatable object";
        return false;
    }
    // A zero shnum also occurs in objects that keep a very large section count in section 0 (ELF
    // extended numbering); those are refused too.
    if (header.shentsize != sizeof(elf64_section_header) || header.shnum == 0 ||
        !inside(header.shoff, u64{header.shnum} * sizeof(elf64_section_header), size) || header.shoff % 8 != 0) {
        *error = "section header table out of bounds";
        return false;
    }
    sections_.resize(header.shnum);
    std::memcpy(sections_.data(), bytes + header.shoff, header.shnum * sizeof(elf64_section_header));
    for (const elf64_section_header& section : sections_) {
        // NOBITS sections take up no file space and NULL entries describe nothing, so their offset
        // and size need not fit the file.
        if (section.type != SHT_NOBITS && section.type != SHT_NULL && !inside(section.offset, section.size, size)) {
            *error = "section contents out of bounds";
            return false;
        }
    }
    // Requiring SHT_STRTAB also means the table's range passed the loop above, so its bytes can be
    // read below.
    if (header.shstrndx >= header.shnum || sections_[header.shstrndx].type != SHT_STRTAB) {
        *error = "bad section name table";
        return false;
    }
    const elf64_section_header& names = sections_[header.shstrndx];
    const char* name_bytes = reinterpret_cast<const char*>(bytes + names.offset);
    for (const elf64_section_header& section : sections_) {
        // The terminator must lie inside the table, because find_section later runs strcmp on
        // these pointers.
        if (section.name >= names.size || !std::memchr(name_bytes + section.name, '\0', names.size - section.name)) {
            *error = "section name out of bounds";
            return false;
        }
        section_names_.push_back(name_bytes + section.name);
    }

    symbols_ = nullptr;
    symbol_count_ = 0;
    for (size_t i = 0; i < sections_.size(); ++i) {
        const elf64_section_header& section = sections_[i];
        if (section.type != SHT_SYMTAB) continue;
        if (symbols_) {
            *error = "more than one symbol table";
            return false;
        }
        // Symbols are read in place through a cast pointer, hence the alignment test on the
        // offset.
        if (section.entsize != sizeof(elf64_symbol) || section.size % sizeof(elf64_symbol) != 0 ||
            section.offset % 8 != 0 || section.link >= sections_.size() || sections_[section.link].type != SHT_STRTAB) {
            *error = "bad symbol table";
            return false;
        }
        symbols_ = reinterpret_cast<const elf64_symbol*>(bytes + section.offset);
        symbol_count_ = section.size / sizeof(elf64_symbol);
        symbol_table_ = i;
        strings_ = reinterpret_cast<const char*>(bytes + sections_[section.link].offset);
        strings_size_ = sections_[section.link].size;
    }
    if (!symbols_) {
        *error = "no symbol table";
        return false;
    }
    return true;
}

int object_file::find_section(const char* name) const {
    for (size_t i = 0; i < sections_.size(); ++i)
        if (std::strcmp(section_names_[i], name) == 0) return static_cast<int>(i);
    return -1;
}

const u8* object_file::section_bytes(size_t index) const {
    const elf64_section_header& section = sections_[index];
    return section.type == SHT_NOBITS ? nullptr : bytes_ + section.offset;
}

const char* object_file::symbol_name(size_t index) const {
    u32 offset = symbols_[index].name;
    if (offset >= strings_size_ || !std::memchr(strings_ + offset, '\0', strings_size_ - offset)) return nullptr;
    return strings_ + offset;
}

std::vector<std::string> object_file::module_info() const {
    std::vector<std::string> values;
    int index = find_section(".modinfo");
    if (index < 0 || sections_[index].type != SHT_PROGBITS) return values;
    const char* text = reinterpret_cast<const char*>(section_bytes(index));
    size_t size = sections_[index].size;
    // Empty strings are skipped and a last string without a terminator is kept. For the 8 bytes
    // "a=1", two NULs, "b=2", at goes 0, 4, 5, 9 and two values result.
    for (size_t at = 0; at < size;) {
        const void* end = std::memchr(text + at, '\0', size - at);
        size_t length = end ? static_cast<const char*>(end) - (text + at) : size - at;
        if (length) values.emplace_back(text + at, length);
        at += length + 1;
    }
    return values;
}

}  // namespace kernel::detail
