/*
 * Turns the bytes of a little-endian ELF file into lists of program headers, sections and symbols,
 * and also holds the number formatter and the file writer. parse keeps the bytes in the object and
 * picks a reader by ELF class; each reader goes on to the section table, and that to the symbols.
 * The order matters, because the symbol pass reads through offsets that the section pass has
 * already held against the file size. load and string_at check no file bounds themselves, so their
 * callers must prove the range first.
 */
#include "tools/image_builder/elf_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace image_builder {

namespace {

// True when [offset, offset + count * size) lies inside a file of length.
bool table_fits(u64 offset, u64 count, u64 size, u64 length)
{
    // An empty table fits at any offset, so a header with no entries passes whatever its offset
    // says.
    if (count == 0) return true;
    // The division keeps the product and the sum below from wrapping. With offset 64, count 3 and
    // size 56 the table ends at 232, so a length of 232 passes and 231 fails.
    if (size != 0 && count > (~0ull - offset) / size) return false;
    return offset + count * size <= length;
}

// Copies the bytes out because a file offset need not be aligned for T. They keep the file's
// order, so the host must be little-endian too.
template <typename T>
T load(const std::vector<u8>& bytes, u64 offset)
{
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof(T));
    return value;
}

// An index at or past the table's end gives an empty string, and strnlen stops a name without a
// terminator at that end.
std::string string_at(const std::vector<u8>& bytes, u64 table_offset, u64 table_size, u32 index)
{
    if (index >= table_size) return {};
    const char* start = reinterpret_cast<const char*>(bytes.data() + table_offset + index);
    return std::string(start, strnlen(start, table_size - index));
}

}  // namespace

// The longest result is 0x and 16 digits, 19 bytes with the terminator; zero gives 0x0.
std::string hex(u64 value)
{
    char text[24];
    std::snprintf(text, sizeof(text), "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

// The section table reads the same in both classes; only the header record
// differs.
template <typename SectionHeader>
bool elf_file::read_sections(u64 offset, u16 count, u16 entry_size, u16 names_index, std::string* error)
{
    if (count == 0) return true;
    if (entry_size != sizeof(SectionHeader)) {
        *error = "section header entries are " + std::to_string(entry_size) + " bytes, not " +
                 std::to_string(sizeof(SectionHeader));
        return false;
    }
    if (!table_fits(offset, count, sizeof(SectionHeader), bytes_.size())) {
        *error = "section header table lies outside the file";
        return false;
    }
    std::vector<SectionHeader> raw;
    for (u16 i = 0; i < count; ++i) raw.push_back(load<SectionHeader>(bytes_, offset + u64{i} * sizeof(SectionHeader)));
    // A names index outside the table is no error: the sections just keep empty names.
    const SectionHeader* names = names_index < raw.size() ? &raw[names_index] : nullptr;
    for (const auto& section : raw) {
        // SHT_NOBITS sections occupy no file bytes, so their offset and size are not held against
        // the file.
        if (section.type != SHT_NOBITS && !table_fits(section.offset, section.size, 1, bytes_.size())) {
            *error = "section lies outside the file";
            return false;
        }
        std::string name;
        // The names section may stand later in the table than the current one, before the loop has
        // checked its range, so the range is checked here.
        if (names && names->type == SHT_STRTAB && table_fits(names->offset, names->size, 1, bytes_.size())) {
            name = string_at(bytes_, names->offset, names->size, section.name);
        }
        sections_.push_back({name, section.type, section.flags, section.addr, section.offset, section.size});
        // Pushed in step with sections_, so that one index serves both vectors in read_symbols.
        section_links_.push_back(section.link);
    }
    return read_symbols(error);
}

bool elf_file::parse(std::vector<u8> bytes, std::string* error)
{
    bytes_ = std::move(bytes);
    if (bytes_.size() < 16 || std::memcmp(bytes_.data(), ELF_MAGIC, 4) != 0) {
        *error = "not an ELF file";
        return false;
    }
    if (bytes_[5] != ELFDATA2LSB) {
        *error = "not a little-endian ELF file";
        return false;
    }
    if (bytes_[4] == ELFCLASS64) return parse_64(error);
    if (bytes_[4] == ELFCLASS32) return parse_32(error);
    *error = "unknown ELF class " + std::to_string(bytes_[4]);
    return false;
}

bool elf_file::parse_64(std::string* error)
{
    // Must be set before the sections are read, since read_symbols chooses the symbol record by
    // it.
    class_64_ = true;
    if (bytes_.size() < sizeof(elf64_header)) {
        *error = "ELF header truncated";
        return false;
    }
    const auto header = load<elf64_header>(bytes_, 0);
    type_ = header.type;
    machine_ = header.machine;
    entry_ = header.entry;
    if (header.phnum != 0) {
        if (header.phentsize != sizeof(elf64_program_header)) {
            *error = "program header entries are " + std::to_string(header.phentsize) + " bytes, not " +
                     std::to_string(sizeof(elf64_program_header));
            return false;
        }
        if (!table_fits(header.phoff, header.phnum, sizeof(elf64_program_header), bytes_.size())) {
            *error = "program header table lies outside the file";
            return false;
        }
        for (u16 i = 0; i < header.phnum; ++i) {
            program_headers_.push_back(load<elf64_program_header>(
                bytes_, header.phoff + u64{i} * sizeof(elf64_program_header)));
        }
    }
    return read_sections<elf64_section_header>(header.shoff, header.shnum, header.shentsize, header.shstrndx,
                                               error);
}

// Leaves class_64_ at its false default and reads no program headers, so that list stays empty for
// ELF32.
bool elf_file::parse_32(std::string* error)
{
    if (bytes_.size() < sizeof(elf32_header)) {
        *error = "ELF header truncated";
        return false;
    }
    const auto header = load<elf32_header>(bytes_, 0);
    type_ = header.type;
    machine_ = header.machine;
    entry_ = header.entry;
    return read_sections<elf32_section_header>(header.shoff, header.shnum, header.shentsize, header.shstrndx,
                                               error);
}

bool elf_file::read_symbols(std::string* error)
{
    for (size_t i = 0; i < sections_.size(); ++i) {
        const elf_section& table = sections_[i];
        if (table.type != SHT_SYMTAB) continue;
        const u32 link = section_links_[i];
        // Requiring SHT_STRTAB also means that read_sections has checked the range of the strings.
        if (link >= sections_.size() || sections_[link].type != SHT_STRTAB) {
            *error = "symbol table without a string table";
            return false;
        }
        const elf_section& strings = sections_[link];
        const u64 entry_size = class_64_ ? sizeof(elf64_symbol) : sizeof(elf32_symbol);
        // A partial entry at the end is ignored: 50 bytes of 24-byte entries give two symbols.
        for (u64 at = table.offset; at + entry_size <= table.offset + table.size; at += entry_size) {
            elf_symbol_entry entry;
            u32 name;
            if (class_64_) {
                const auto s = load<elf64_symbol>(bytes_, at);
                name = s.name;
                entry.value = s.value;
                entry.size = s.size;
                entry.section_index = s.shndx;
            } else {
                const auto s = load<elf32_symbol>(bytes_, at);
                name = s.name;
                entry.value = s.value;
                entry.size = s.size;
                entry.section_index = s.shndx;
            }
            entry.name = string_at(bytes_, strings.offset, strings.size, name);
            if (!entry.name.empty()) symbols_.push_back(std::move(entry));
        }
    }
    return true;
}

// Returns the first defined match in table order; undefined references of the same name are passed
// over.
std::optional<u64> elf_file::symbol(const std::string& name) const
{
    for (const auto& s : symbols_) {
        if (s.name == name && s.section_index != SHN_UNDEF) return s.value;
    }
    return std::nullopt;
}

bool write_file(const std::string& path, const std::vector<u8>& bytes, std::string* error)
{
    const std::string temporary = path + ".partial";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out) {
            *error = "cannot create " + temporary + ": " + std::strerror(errno);
            return false;
        }
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        // Pushes buffered bytes out now, so that a failed write shows in the stream state before
        // the rename.
        out.flush();
        if (!out) {
            *error = "cannot write " + temporary;
            std::remove(temporary.c_str());
            return false;
        }
    }
    // The stream was closed at the end of the block above, so the renamed file is complete.
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        *error = "cannot rename " + temporary + " to " + path + ": " + std::strerror(errno);
        std::remove(temporary.c_str());
        return false;
    }
    return true;
}

}  // namespace image_builder
