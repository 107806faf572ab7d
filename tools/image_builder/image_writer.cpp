/*
 * Generates the assembly that brings a compressed kernel into the stub link, and later lays the
 * linked stub, the setup code and the computed headers out as one bootable file. The two halves
 * depend on each other: the words and the record that payload_assembly emits are the ones
 * check_payload looks up and compares before anything is written. build_image then sizes the
 * unpack area, copies the large parts into a zeroed buffer and lays the header records over them.
 * One word in the stub is left zero by the link and filled last, with the same unpack area size as
 * the loader header.
 */
#include "tools/image_builder/image_writer.h"

#include "boot/core/pe_image.h"
#include "tools/image_builder/unpack_area.h"
#include "tools/image_builder/xz_payload.h"

#include <cstring>

namespace image_builder {

namespace {

// The PE headers are given the first page, and the first section starts right after it, both in
// the file and in memory.
constexpr u32 HEADERS_SIZE = 0x1000;
constexpr u32 SECTION_ALIGNMENT = 0x1000;
constexpr u32 FILE_ALIGNMENT = 0x200;

// One value the stub must already hold: the symbol that labels it, its width in bytes and what the
// current kernel requires there.
struct payload_word {
    const char* name;
    u32 size;
    u64 expected;
};

// Refuses a stub, payload and kernel that were not built for one another. Besides comparing values
// it establishes what build_image relies on, such as the presence of the unpack area symbol.
bool check_payload(const image_parts& parts, std::string* error)
{
    const stub_image& stub = parts.stub;
    const u64 bytes = parts.payload.size();
    // There must be at least one byte of stream before the trailer, and the total must fit
    // packed_size, which is emitted as a .long.
    if (bytes <= PAYLOAD_TRAILER_SIZE || bytes > 0xffffffffull) {
        *error = "payload size " + hex(bytes) + " does not fit its 32-bit words";
        return false;
    }
    u64 trailer = 0;
    // The trailer is the unpacked size in little-endian order: the bytes 78 56 34 12 give
    // 0x12345678.
    for (u32 i = 0; i < PAYLOAD_TRAILER_SIZE; ++i) trailer |= u64{parts.payload[bytes - 4 + i]} << (8 * i);
    if (trailer != parts.kernel.unpacked_size) {
        *error = "the payload's trailer " + hex(trailer) + " is not the kernel's size " +
                 hex(parts.kernel.unpacked_size) + "; the payload belongs to another kernel";
        return false;
    }
    const u64 stub_bytes = stub.file_bytes.size();
    // The offset is tested first so that the subtraction can't wrap, and memcmp runs last, when
    // the range is known to lie inside the stub. The payload must also end at or before the stub's
    // code.
    if (stub.payload_offset > stub_bytes || bytes > stub_bytes - stub.payload_offset ||
        stub.payload_offset + bytes > stub.code_offset ||
        std::memcmp(stub.file_bytes.data() + stub.payload_offset, parts.payload.data(), bytes) != 0) {
        *error = "the stub does not carry this payload at kernel_payload";
        return false;
    }
    // Must list the same symbols, widths and values as payload_assembly emits. packed_size counts
    // the trailer as well as the stream.
    const payload_word words[] = {
        {"KERNEL_RUNTIME_SIZE", 8, parts.kernel.runtime_size},
        {"UNPACKED_INIT_CODE_SPAN", 8, parts.kernel.init_code_span},
        {"UNPACKED_INIT_CODE_OFFSET", 8, parts.kernel.init_code_offset},
        {"UNPACKED_TEXT_SPAN", 8, parts.kernel.text_span},
        {"packed_size", 4, bytes},
        {"unpacked_size", 4, parts.kernel.unpacked_size},
    };
    for (const payload_word& w : words) {
        const auto at = stub.elf.symbol(w.name);
        u64 value = 0;
        // A missing symbol, an unreadable word and a wrong value all end in the same message,
        // since each means the stub doesn't match this kernel.
        if (!at || !read_stub_word(stub, *at, w.size, &value) || value != w.expected) {
            *error = std::string("the stub's ") + w.name + " is not " + hex(w.expected) +
                     "; the stub was linked for another kernel";
            return false;
        }
    }
    // The image's own unpack area is known only after the link; the stub
    // carries a zero word for it that the builder fills.
    const auto own_area = stub.elf.symbol(IMAGE_UNPACK_AREA_WORD);
    u64 own_area_value = 0;
    if (!own_area || !read_stub_word(stub, *own_area, 4, &own_area_value) || own_area_value != 0) {
        *error = std::string("the stub has no zero ") + IMAGE_UNPACK_AREA_WORD + " word for the builder to fill";
        return false;
    }
    // Starts from zeros, so any byte of the record not set below must be zero in the stub as well.
    info_block expected{};
    std::memcpy(expected.magic, INFO_BLOCK_MAGIC, 4);
    expected.header_size = sizeof(info_block);
    expected.total_size = sizeof(info_block);
    expected.feature_word = INFO_BLOCK_FEATURE_WORD;
    if (stub.info_block > stub_bytes || sizeof(expected) > stub_bytes - stub.info_block ||
        std::memcmp(stub.file_bytes.data() + stub.info_block, &expected, sizeof(expected)) != 0) {
        *error = "the stub's info_block is not the expected record";
        return false;
    }
    return true;
}

// Clearing the record first leaves the fields not set here at zero. strncpy pads a short name with
// zero bytes.
void set_section(pe_section_header* s, const char* name, u32 rva, u32 virtual_size, u32 raw_size,
                 u32 characteristics)
{
    std::memset(s, 0, sizeof(*s));
    std::strncpy(s->name, name, sizeof(s->name));
    s->virtual_size = virtual_size;
    s->virtual_address = rva;
    s->size_of_raw_data = raw_size;
    s->pointer_to_raw_data = rva;  // RVA equals file offset throughout the image
    s->characteristics = characteristics;
}

// Describes the file as four adjoining sections: setup, compat, text and data. Offsets in
// stub_image count from the start of the protected-mode image, so base is added to turn them into
// RVAs.
pe_headers make_pe_headers(const stub_image& stub)
{
    const u32 base = PROTECTED_IMAGE_FILE_OFFSET;
    const u32 data_rva = base + static_cast<u32>(stub.data_start);
    // Runs to the end of the stub's memory, not of its file bytes. With data_start 0x800000,
    // file_end 0x810000 and memory_size 0x900000, .data is 0x100000 in memory and 0x10000 in the
    // file, and the PE loader zeroes the rest.
    const u32 data_memory = static_cast<u32>(stub.memory_size - stub.data_start);

    pe_headers h{};
    h.mz.magic[0] = 'M';
    h.mz.magic[1] = 'Z';
    h.mz.marker = MZ_HEADER_MARKER;
    // The MZ header has to point at the PE signature, which is the start of the file member.
    h.mz.pe_header_offset = offsetof(pe_headers, file);

    std::memcpy(h.file.signature, "PE\0\0", 4);
    h.file.machine = PE_MACHINE_X86_64;
    h.file.number_of_sections = PE_SECTION_COUNT;
    h.file.number_of_symbols = 1;
    h.file.size_of_optional_header = sizeof(pe32plus_optional_header);
    h.file.characteristics = PE_FILE_EXECUTABLE_IMAGE | PE_FILE_LINE_NUMS_STRIPPED | PE_FILE_DEBUG_STRIPPED;

    pe32plus_optional_header& o = h.optional;
    o.magic = PE32PLUS_MAGIC;
    o.major_linker_version = 0x02;
    o.minor_linker_version = 0x14;
    o.size_of_code = static_cast<u32>(stub.data_start);
    o.size_of_initialized_data = data_memory;
    // This is the 64-bit entry; the 32-bit one is announced separately through the compat record
    // in build_image.
    o.address_of_entry_point = base + static_cast<u32>(stub.pe_entry64);
    o.base_of_code = base;
    o.section_alignment = SECTION_ALIGNMENT;
    o.file_alignment = FILE_ALIGNMENT;
    o.major_image_version = 3;
    o.size_of_image = base + static_cast<u32>(stub.memory_size);
    o.size_of_headers = HEADERS_SIZE;
    o.subsystem = PE_SUBSYSTEM_EFI_APPLICATION;
    o.dll_characteristics = PE_DLL_NX_COMPAT;
    o.number_of_rva_and_sizes = PE_DATA_DIRECTORY_COUNT;

    const u32 setup_flags = PE_SCN_CNT_INITIALIZED_DATA | PE_SCN_MEM_DISCARDABLE | PE_SCN_MEM_READ;
    set_section(&h.sections[PE_SECTION_SETUP], ".setup", HEADERS_SIZE, COMPAT_FILE_OFFSET - HEADERS_SIZE,
                COMPAT_FILE_OFFSET - HEADERS_SIZE, setup_flags);
    set_section(&h.sections[PE_SECTION_COMPAT], ".compat", COMPAT_FILE_OFFSET,
                PROTECTED_IMAGE_FILE_OFFSET - COMPAT_FILE_OFFSET, PROTECTED_IMAGE_FILE_OFFSET - COMPAT_FILE_OFFSET,
                setup_flags);
    set_section(&h.sections[PE_SECTION_TEXT], ".text", base, static_cast<u32>(stub.data_start),
                static_cast<u32>(stub.data_start), PE_SCN_CNT_CODE | PE_SCN_MEM_EXECUTE | PE_SCN_MEM_READ);
    set_section(&h.sections[PE_SECTION_DATA], ".data", data_rva, data_memory,
                static_cast<u32>(stub.file_end - stub.data_start),
                PE_SCN_CNT_INITIALIZED_DATA | PE_SCN_MEM_READ | PE_SCN_MEM_WRITE);
    return h;
}

// Fills the record that boot loaders read. The casts to 32 bits rely on the size checks that
// build_image makes first.
loader_header make_loader_header(const image_parts& parts, u32 file_size, u32 unpack_area_size)
{
    const stub_image& stub = parts.stub;
    loader_header h{};
    // Counts the sectors before the protected-mode image without the first one, the boot sector.
    h.setup_sector_count = PROTECTED_IMAGE_FILE_OFFSET / SECTOR_SIZE - 1;
    h.root_readonly = 1;
    // Counted in units of 16 bytes.
    h.protected_size_paras = (file_size - PROTECTED_IMAGE_FILE_OFFSET) / 16;
    h.video_mode_request = 0xffff;
    h.boot_signature = BOOT_SECTOR_SIGNATURE;
    // This header is copied over the setup area later, so the jump at the start of the setup code
    // is carried into it; otherwise the copy would wipe it out.
    std::memcpy(h.setup_jump, parts.setup.bytes.data(), 2);
    std::memcpy(h.header_magic, HEADER_MAGIC, 4);
    h.protocol_version = BOOT_PROTOCOL_VERSION;
    h.legacy_load_segment = 0x1000;
    // The field counts from 0x200, so a string at file offset 0x3000 is stored as 0x2e00.
    h.version_string_offset = static_cast<u16>(parts.setup.version_string_offset - 0x200);
    h.loader_flags = LOADER_FLAG_LOADED_HIGH;
    h.setup_move_limit = 0x8000;
    h.protected_entry_address = 0x100000;
    h.heap_end_offset = parts.setup.default_heap_end_offset;
    h.initrd_limit = 0x7fffffff;
    h.placement_alignment = static_cast<u32>(PLACEMENT_ALIGN);
    h.relocatable_flag = 1;
    // The alignment is given as a power of two: 1 << 21 is 2 MiB.
    h.min_alignment_shift = 21;
    h.loader_flags_ext = 0x007f;
    h.cmdline_limit = 0x7ff;
    h.payload_start = static_cast<u32>(stub.payload_offset);
    h.payload_bytes = static_cast<u32>(parts.payload.size());
    h.preferred_load_address = KERNEL_LOAD_BASE;
    h.unpack_area_size = unpack_area_size;
    h.handover_entry_offset = static_cast<u32>(stub.handover_entry32);
    h.info_block_offset = static_cast<u32>(stub.info_block);
    return h;
}

}  // namespace

// Every step that can fail comes before *image is assigned, so a false return leaves the caller's
// buffer as it was.
bool build_image(const image_parts& parts, std::vector<u8>* image, std::string* error)
{
    if (!check_payload(parts, error)) return false;
    const stub_image& stub = parts.stub;
    const u64 file_size = PROTECTED_IMAGE_FILE_OFFSET + stub.file_end;
    // size_of_image is this sum in a 32-bit field, so a larger value would be cut short there.
    if (PROTECTED_IMAGE_FILE_OFFSET + stub.memory_size > 0xffffffffull) {
        *error = "the image's memory size " + hex(stub.memory_size) + " does not fit the PE header";
        return false;
    }
    const unpack_area_inputs area{parts.kernel.unpacked_size, parts.kernel.runtime_size, stub.payload_offset,
                                  parts.payload.size(), stub.code_offset, stub.memory_size, stub.copy_size};
    u32 unpack_area_size = 0;
    if (!compute_unpack_area_size(area, &unpack_area_size, error)) return false;

    // Gaps between the parts stay zero. The copies below overlap in places, so their order counts:
    // the compat record and loader header must follow the setup bytes.
    image->assign(file_size, 0);
    u8* out = image->data();
    std::memset(out + HEADER_FILL_START, HEADER_FILL_BYTE, HEADER_FILL_END - HEADER_FILL_START);
    std::memcpy(out + SETUP_AREA_START, parts.setup.bytes.data(), parts.setup.bytes.size());
    std::memcpy(out + PROTECTED_IMAGE_FILE_OFFSET, stub.file_bytes.data(), stub.file_bytes.size());

    const pe_headers pe = make_pe_headers(stub);
    std::memcpy(out, &pe, sizeof(pe));

    compat_record compat{};
    compat.entry.type = COMPAT_ENTRY_TYPE_PE;
    compat.entry.size = sizeof(compat_entry);
    compat.entry.machine = PE_MACHINE_I386;
    compat.entry.entry_rva = PROTECTED_IMAGE_FILE_OFFSET + static_cast<u32>(stub.pe_entry32);
    std::memcpy(out + COMPAT_FILE_OFFSET, &compat, sizeof(compat));

    const loader_header header = make_loader_header(parts, static_cast<u32>(file_size), unpack_area_size);
    std::memcpy(out + LOADER_HEADER_OFFSET, &header, sizeof(header));
    // check_payload has already found this symbol and seen its word hold zero, so the optional has
    // a value here.
    const u64 own_area = *stub.elf.symbol(IMAGE_UNPACK_AREA_WORD);
    std::memcpy(out + PROTECTED_IMAGE_FILE_OFFSET + own_area, &unpack_area_size, sizeof(unpack_area_size));
    return true;
}

// The result is assembled and linked into the stub before build_image runs. payload_bytes must
// exceed the trailer size, because the subtraction below is unsigned.
std::string payload_assembly(const kernel_layout& kernel, const std::string& payload_path, u64 payload_bytes)
{
    std::string path;
    for (char c : payload_path) {
        // The path goes inside a quoted assembler string, so quotes and backslashes need a
        // backslash before them: a"b becomes a\"b.
        if (c == '"' || c == '\\') path += '\\';
        path += c;
    }
    const u64 stream = payload_bytes - PAYLOAD_TRAILER_SIZE;
    std::string s;
    s += "// Generated by image_builder: the compressed kernel, its size words and info_block.\n";
    s += "    .section .payload, \"a\"\n";
    s += "    .globl kernel_payload\n    .hidden kernel_payload\n";
    s += "kernel_payload:\n";
    // The file is included in two adjoining pieces so that the trailer gets a label of its own.
    // For 1000 bytes the first piece is 0 to 995 and the second is the last 4.
    s += "    .incbin \"" + path + "\", 0, " + std::to_string(stream) + "\n";
    s += "    .globl payload_size_trailer\n    .hidden payload_size_trailer\n";
    s += "payload_size_trailer:\n";
    s += "    .incbin \"" + path + "\", " + std::to_string(stream) + ", 4\n";
    s += "    .size kernel_payload, . - kernel_payload\n\n";
    s += "    .section .rodata.payload_words, \"a\"\n    .balign 8\n";
    auto word = [&](const char* name, const char* directive, u64 value) {
        s += std::string("    .globl ") + name + "\n    .hidden " + name + "\n";
        s += std::string(name) + ":\n    " + directive + " " + hex(value) + "\n";
    };
    word("KERNEL_RUNTIME_SIZE", ".quad", kernel.runtime_size);
    word("UNPACKED_INIT_CODE_SPAN", ".quad", kernel.init_code_span);
    word("UNPACKED_INIT_CODE_OFFSET", ".quad", kernel.init_code_offset);
    word("UNPACKED_TEXT_SPAN", ".quad", kernel.text_span);
    word("packed_size", ".long", payload_bytes);
    word("unpacked_size", ".long", kernel.unpacked_size);
    // Emitted as zero because the value depends on the finished link; check_payload insists on
    // finding that zero.
    word(IMAGE_UNPACK_AREA_WORD, ".long", 0);
    s += "\n    .section .rodata.info_block, \"a\"\n    .balign 4\n";
    s += "    .globl info_block\n    .hidden info_block\n";
    // check_payload compares this record byte for byte with one built from the constants, so the
    // text here and INFO_BLOCK_MAGIC must change together.
    s += "info_block:\n    .ascii \"RbNq\"\n";
    s += "    .long " + hex(sizeof(info_block)) + ", " + hex(sizeof(info_block)) + ", " +
         hex(INFO_BLOCK_FEATURE_WORD) + "\n";
    // Tells the linker that this object needs no executable stack.
    s += "\n    .section .note.GNU-stack, \"\", @progbits\n";
    return s;
}

}  // namespace image_builder
