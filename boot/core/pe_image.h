// PE/COFF records of the image's header sector (published PE/COFF format),
// the .compat record that names the 32-bit PE entry, and info_block. Used by
// the image builder, the setup area and the tests.
#pragma once

#include "boot/core/types.h"

// MZ header: only the magic and the PE header offset mean anything here.
struct [[gnu::packed]] mz_header {
    u8 magic[2];             // "MZ"
    u8 unused_02[0x36];
    u32 marker;              // 0x818223cd, read by no code of the system
    // Offset 0x40 equals the size of this record, so the PE signature follows the MZ header with
    // no gap. Growing mz_header would move the signature and break this value.
    u32 pe_header_offset;    // 0x40
};
static_assert(sizeof(mz_header) == 0x40);
static_assert(offsetof(mz_header, magic) == 0x00);
static_assert(offsetof(mz_header, marker) == 0x38);
static_assert(offsetof(mz_header, pe_header_offset) == 0x3c);

constexpr u32 MZ_HEADER_MARKER = 0x818223cd;

// "PE\0\0" followed by the COFF file header.
struct [[gnu::packed]] pe_file_header {
    u8 signature[4];
    u16 machine;
    u16 number_of_sections;
    u32 time_date_stamp;
    u32 pointer_to_symbol_table;
    u32 number_of_symbols;
    // Readers of the format find the section table by adding this size to the end of the file
    // header, so it has to agree with the record below: 0x58 + 0xa0 = 0xf8, the offset of sections
    // in pe_headers.
    u16 size_of_optional_header;
    u16 characteristics;
};
// 4 signature bytes plus the 20-byte COFF header; with the MZ header before it, the optional
// header starts at 0x40 + 24 = 0x58.
static_assert(sizeof(pe_file_header) == 24);
static_assert(offsetof(pe_file_header, machine) == 0x04);
static_assert(offsetof(pe_file_header, number_of_sections) == 0x06);
static_assert(offsetof(pe_file_header, time_date_stamp) == 0x08);
static_assert(offsetof(pe_file_header, pointer_to_symbol_table) == 0x0c);
static_assert(offsetof(pe_file_header, number_of_symbols) == 0x10);
static_assert(offsetof(pe_file_header, size_of_optional_header) == 0x14);
static_assert(offsetof(pe_file_header, characteristics) == 0x16);

constexpr u16 PE_MACHINE_X86_64 = 0x8664;
constexpr u16 PE_MACHINE_I386 = 0x014c;
// Bits that are ORed together in pe_file_header.characteristics; they are unrelated to the section
// flags further down, which go into a field of the same name.
constexpr u16 PE_FILE_EXECUTABLE_IMAGE = 0x0002;
constexpr u16 PE_FILE_LINE_NUMS_STRIPPED = 0x0004;
constexpr u16 PE_FILE_DEBUG_STRIPPED = 0x0200;

struct [[gnu::packed]] pe_data_directory {
    u32 rva;
    u32 size;
};
static_assert(sizeof(pe_data_directory) == 8);

// The image carries six directories: export, import, resource, exception,
// certificate and base relocation, all empty.
constexpr u32 PE_DATA_DIRECTORY_COUNT = 6;

// The 64-bit form of the optional header: image_base and the four stack and heap sizes are u64,
// and there is no base_of_data field after base_of_code. The 32-bit form has other offsets, so
// this record must not be laid over one.
struct [[gnu::packed]] pe32plus_optional_header {
    u16 magic;
    u8 major_linker_version;
    u8 minor_linker_version;
    u32 size_of_code;
    u32 size_of_initialized_data;
    u32 size_of_uninitialized_data;
    // An RVA, that is, an offset from the address where the image is loaded and not a file offset.
    // The two differ for a section whose virtual_address is not its pointer_to_raw_data.
    u32 address_of_entry_point;
    u32 base_of_code;
    u64 image_base;
    // Alignment of sections in memory, while file_alignment governs their raw data in the file.
    // The format wants both as powers of two, with this one not below file_alignment.
    u32 section_alignment;
    u32 file_alignment;
    u16 major_os_version;
    u16 minor_os_version;
    u16 major_image_version;
    u16 minor_image_version;
    u16 major_subsystem_version;
    u16 minor_subsystem_version;
    u32 reserved_version_value;
    // Bytes the loaded image spans in memory, headers included, as a multiple of
    // section_alignment; size_of_headers is counted in file bytes and rounded to file_alignment.
    u32 size_of_image;
    u32 size_of_headers;
    u32 checksum;
    u16 subsystem;
    u16 dll_characteristics;
    u64 size_of_stack_reserve;
    u64 size_of_stack_commit;
    u64 size_of_heap_reserve;
    u64 size_of_heap_commit;
    u32 loader_flags;
    // Tells a reader how many entries of data_directories exist, so it has to match
    // PE_DATA_DIRECTORY_COUNT.
    u32 number_of_rva_and_sizes;
    pe_data_directory data_directories[PE_DATA_DIRECTORY_COUNT];
};
// 0x70 bytes of fixed fields plus 6 directories of 8 bytes: 0x70 + 0x30 = 0xa0. Changing the
// directory count changes this size and shifts the section table.
static_assert(sizeof(pe32plus_optional_header) == 0xa0);
static_assert(offsetof(pe32plus_optional_header, magic) == 0x00);
static_assert(offsetof(pe32plus_optional_header, major_linker_version) == 0x02);
static_assert(offsetof(pe32plus_optional_header, minor_linker_version) == 0x03);
static_assert(offsetof(pe32plus_optional_header, size_of_code) == 0x04);
static_assert(offsetof(pe32plus_optional_header, size_of_initialized_data) == 0x08);
static_assert(offsetof(pe32plus_optional_header, size_of_uninitialized_data) == 0x0c);
static_assert(offsetof(pe32plus_optional_header, address_of_entry_point) == 0x10);
static_assert(offsetof(pe32plus_optional_header, base_of_code) == 0x14);
static_assert(offsetof(pe32plus_optional_header, image_base) == 0x18);
static_assert(offsetof(pe32plus_optional_header, section_alignment) == 0x20);
static_assert(offsetof(pe32plus_optional_header, file_alignment) == 0x24);
static_assert(offsetof(pe32plus_optional_header, major_os_version) == 0x28);
static_assert(offsetof(pe32plus_optional_header, major_image_version) == 0x2c);
static_assert(offsetof(pe32plus_optional_header, major_subsystem_version) == 0x30);
static_assert(offsetof(pe32plus_optional_header, reserved_version_value) == 0x34);
static_assert(offsetof(pe32plus_optional_header, size_of_image) == 0x38);
static_assert(offsetof(pe32plus_optional_header, size_of_headers) == 0x3c);
static_assert(offsetof(pe32plus_optional_header, checksum) == 0x40);
static_assert(offsetof(pe32plus_optional_header, subsystem) == 0x44);
static_assert(offsetof(pe32plus_optional_header, dll_characteristics) == 0x46);
static_assert(offsetof(pe32plus_optional_header, size_of_stack_reserve) == 0x48);
static_assert(offsetof(pe32plus_optional_header, size_of_heap_commit) == 0x60);
static_assert(offsetof(pe32plus_optional_header, loader_flags) == 0x68);
static_assert(offsetof(pe32plus_optional_header, number_of_rva_and_sizes) == 0x6c);
static_assert(offsetof(pe32plus_optional_header, data_directories) == 0x70);

// Distinguishes the 64-bit layout from PE32, whose magic is 0x010b; a reader checks it before
// trusting any offset past the common fields.
constexpr u16 PE32PLUS_MAGIC = 0x020b;
constexpr u16 PE_SUBSYSTEM_EFI_APPLICATION = 10;
constexpr u16 PE_DLL_NX_COMPAT = 0x0100;

struct [[gnu::packed]] pe_section_header {
    // Padded with NULs, but a name of exactly eight characters has no terminator, so compare at
    // most 8 bytes and don't treat it as a C string.
    char name[8];
    // Size in memory, whereas size_of_raw_data is the size in the file. Where this one is larger,
    // the loader fills the rest with zeros.
    u32 virtual_size;
    u32 virtual_address;
    u32 size_of_raw_data;
    u32 pointer_to_raw_data;
    u32 pointer_to_relocations;
    u32 pointer_to_line_numbers;
    u16 number_of_relocations;
    u16 number_of_line_numbers;
    u32 characteristics;
};
static_assert(sizeof(pe_section_header) == 40);
static_assert(offsetof(pe_section_header, virtual_size) == 0x08);
static_assert(offsetof(pe_section_header, virtual_address) == 0x0c);
static_assert(offsetof(pe_section_header, size_of_raw_data) == 0x10);
static_assert(offsetof(pe_section_header, pointer_to_raw_data) == 0x14);
static_assert(offsetof(pe_section_header, pointer_to_relocations) == 0x18);
static_assert(offsetof(pe_section_header, pointer_to_line_numbers) == 0x1c);
static_assert(offsetof(pe_section_header, number_of_relocations) == 0x20);
static_assert(offsetof(pe_section_header, number_of_line_numbers) == 0x22);
static_assert(offsetof(pe_section_header, characteristics) == 0x24);

constexpr u32 PE_SCN_CNT_CODE = 0x00000020;
constexpr u32 PE_SCN_CNT_INITIALIZED_DATA = 0x00000040;
constexpr u32 PE_SCN_MEM_DISCARDABLE = 0x02000000;
constexpr u32 PE_SCN_MEM_EXECUTE = 0x20000000;
constexpr u32 PE_SCN_MEM_READ = 0x40000000;
constexpr u32 PE_SCN_MEM_WRITE = 0x80000000;

// The image's sections, in table order.
constexpr u32 PE_SECTION_COUNT = 4;
// These are indices into pe_headers.sections, so they must stay below PE_SECTION_COUNT and keep
// the table's order.
constexpr u32 PE_SECTION_SETUP = 0;
constexpr u32 PE_SECTION_COMPAT = 1;
constexpr u32 PE_SECTION_TEXT = 2;
constexpr u32 PE_SECTION_DATA = 3;

// Everything the header sector holds before the 0xff fill, from file offset 0.
struct [[gnu::packed]] pe_headers {
    mz_header mz;
    pe_file_header file;
    pe32plus_optional_header optional;
    pe_section_header sections[PE_SECTION_COUNT];
};
static_assert(offsetof(pe_headers, file) == 0x40);
static_assert(offsetof(pe_headers, optional) == 0x58);
static_assert(offsetof(pe_headers, sections) == 0xf8);
// Four section headers of 40 bytes end the table: 0xf8 + 4 * 40 = 0x198. HEADER_FILL_START repeats
// this number and has to follow any change here.
static_assert(sizeof(pe_headers) == 0x198);

// Header sector bytes from the end of the section table to loader_header.
constexpr u32 HEADER_FILL_START = 0x198;
// The fill therefore takes 0x1f1 - 0x198 = 0x59 bytes, the last of them at 0x1f0.
constexpr u32 HEADER_FILL_END = 0x1f1;  // exclusive
constexpr u8 HEADER_FILL_BYTE = 0xff;

// The .compat record: firmware reads the 32-bit entry point from it.
struct [[gnu::packed]] compat_entry {
    u8 type;          // 1
    // Length of this entry alone, not of the 0x20-byte compat_record around it.
    u8 size;          // 8
    u16 machine;      // PE_MACHINE_I386
    u32 entry_rva;    // pe_entry32
};
static_assert(sizeof(compat_entry) == 8);
static_assert(offsetof(compat_entry, machine) == 2);
static_assert(offsetof(compat_entry, entry_rva) == 4);

struct [[gnu::packed]] compat_record {
    compat_entry entry;
    u8 zero[0x18];
};
// The 8-byte entry plus 0x18 further bytes.
static_assert(sizeof(compat_record) == 0x20);

constexpr u8 COMPAT_ENTRY_TYPE_PE = 1;

// A 16-byte block read by boot loaders only, found through info_block_offset.
struct [[gnu::packed]] info_block {
    u8 magic[4];        // "RbNq"
    u32 header_size;    // 0x10
    // Equal to header_size and to sizeof(info_block), so no data follows the fixed fields.
    u32 total_size;     // 0x10
    u32 feature_word;   // 0x8000000a
};
static_assert(sizeof(info_block) == 16);
static_assert(offsetof(info_block, header_size) == 4);
static_assert(offsetof(info_block, total_size) == 8);
static_assert(offsetof(info_block, feature_word) == 12);

// Written as single characters because the literal "RbNq" carries a fifth, terminating byte, which
// C++ rejects as the initialiser of a four-element array.
constexpr u8 INFO_BLOCK_MAGIC[4] = {'R', 'b', 'N', 'q'};
constexpr u32 INFO_BLOCK_FEATURE_WORD = 0x8000000a;
