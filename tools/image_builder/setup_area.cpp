/*
 * Turns the linked 16-bit setup program into flat image bytes, using each section's address as its
 * file offset. The section loop has to run first: the jump and version string checks read the
 * bytes it places, and the heap calculation compares against the highest section end it saw. A
 * false return can leave the result partly filled, so a caller has to discard it.
 */
#include "tools/image_builder/setup_area.h"

#include "boot/core/boot_record.h"
#include "boot/core/pe_image.h"
#include "boot/setup/setup_layout.h"

#include <algorithm>
#include <cstring>

namespace image_builder {

bool read_setup_area(std::vector<u8> file, setup_area* setup, std::string* error)
{
    elf_file elf;
    if (!elf.parse(std::move(file), error)) return false;
    if (elf.is_64() || elf.machine() != EM_386) {
        *error = "the setup area is not an ELF32 i386 file";
        return false;
    }
    // Gaps between sections and the tail after the last one stay zero.
    setup->bytes.assign(PROTECTED_IMAGE_FILE_OFFSET - SETUP_AREA_START, 0);
    u64 file_end = SETUP_AREA_START;
    for (const auto& s : elf.sections()) {
        // Zero-initialised sections have no bytes to copy; their extent is checked further down
        // through setup_bss_end.
        if (!(s.flags & SHF_ALLOC) || s.type == SHT_NOBITS || s.size == 0) continue;
        // Subtracting from the limit, once the address is known not to exceed it, keeps a huge
        // section size from wrapping past the check.
        if (s.address < SETUP_AREA_START || s.address > PROTECTED_IMAGE_FILE_OFFSET ||
            s.size > PROTECTED_IMAGE_FILE_OFFSET - s.address) {
            *error = "setup section " + s.name + " at " + hex(s.address) + " (+" + hex(s.size) +
                     ") lies outside the setup area 0x200-0x4fff";
            return false;
        }
        std::memcpy(setup->bytes.data() + (s.address - SETUP_AREA_START), elf.bytes().data() + s.offset, s.size);
        file_end = std::max(file_end, s.address + s.size);
    }

    // setup_jump: a two-byte short jump that lands past loader_header.
    const u64 header_end = LOADER_HEADER_OFFSET + LOADER_HEADER_SIZE;
    // The displacement is signed and counts from the end of the two-byte instruction: eb 6a lands
    // at 0x202 + 0x6a = 0x26c, while a negative one lands before 0x202.
    const u64 target = SETUP_AREA_START + 2 + static_cast<s8>(setup->bytes[1]);
    if (setup->bytes[0] != 0xeb || target < header_end) {
        *error = "the setup area does not start with a short jump past loader_header";
        return false;
    }
    const auto compat = elf.symbol("compat_area");
    if (!compat || *compat != COMPAT_FILE_OFFSET) {
        *error = "the setup area reserves no .compat record at 0x4000";
        return false;
    }
    const auto version = elf.symbol("setup_version_string");
    if (!version || *version < SETUP_AREA_START || *version >= PROTECTED_IMAGE_FILE_OFFSET) {
        *error = "the setup area has no setup_version_string";
        return false;
    }
    const u64 at = *version - SETUP_AREA_START;
    if (std::memchr(setup->bytes.data() + at, 0, setup->bytes.size() - at) == nullptr) {
        *error = "the version string is not NUL-terminated inside the setup area";
        return false;
    }
    setup->version_string_offset = static_cast<u32>(*version);

    const auto data_end = elf.symbol("setup_bss_end");
    if (!data_end || *data_end < file_end || *data_end > SETUP_DATA_LIMIT) {
        *error = "the setup area's zero-initialised data (setup_bss_end) does not end between its file bytes and " +
                 hex(SETUP_DATA_LIMIT);
        return false;
    }
    const u64 rounded = *data_end + DEFAULT_HEAP_BYTES + SECTOR_SIZE - 1;
    // With 512-byte sectors, data ending at 0x5234 gives 0x5634, which rounds up to 0x5800.
    const u64 heap_end = rounded - rounded % SECTOR_SIZE;
    // The stack of a loader that keeps the default heap end sits above it.
    if (heap_end + SETUP_STACK_BYTES > SETUP_DATA_LIMIT) {
        *error = "the setup area's default heap end " + hex(heap_end) + " leaves no room for its stack below " +
                 hex(SETUP_DATA_LIMIT);
        return false;
    }
    // The check above keeps the value at or below 0x8000, so narrowing to 16 bits loses nothing.
    setup->default_heap_end_offset = static_cast<u16>(heap_end);
    return true;
}

}  // namespace image_builder
