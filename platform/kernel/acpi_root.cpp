/*
 * Decides whether an address holds a valid RSDP, and searches the BIOS areas for one. The scan
 * runs the full check at each 16-byte step, so a revision 2 pointer with a bad extended part is
 * passed over like any other mismatch. The check fills its result as it goes, so a late failure
 * still carries the revision and OEM ID.
 */
#include "platform/kernel/acpi_root.h"

namespace standin {

namespace {

u8 byte_sum(const u8* bytes, u32 length)
{
    u8 sum = 0;
    for (u32 i = 0; i < length; ++i) {
        sum = u8(sum + bytes[i]);
    }
    return sum;
}

bool has_signature(const u8* bytes)
{
    for (int i = 0; i < 8; ++i) {
        if (bytes[i] != RSDP_SIGNATURE[i]) {
            return false;
        }
    }
    return true;
}

u64 scan_range(const physical_window& memory, u64 start, u64 end)
{
    // The bound keeps the first 20 bytes inside the range: with an end of 0x100000 the last
    // address tried is 0xfffe0.
    for (u64 address = start; address + RSDP_V1_CHECKSUM_BYTES <= end; address += 16) {
        if (check_rsdp(memory, address).state == rsdp_state::valid) {
            return address;
        }
    }
    return 0;
}

}  // namespace

rsdp_check check_rsdp(const physical_window& memory, u64 address)
{
    rsdp_check result{};
    const u8* head = memory.bytes(address, RSDP_V1_CHECKSUM_BYTES);
    if (head == nullptr) {
        result.state = rsdp_state::unreadable;
        return result;
    }
    if (!has_signature(head)) {
        result.state = rsdp_state::no_signature;
        return result;
    }
    result.revision = head[15];
    for (int i = 0; i < 6; ++i) {
        result.oem_id[i] = head[9 + i];
    }
    result.length = RSDP_V1_CHECKSUM_BYTES;
    if (byte_sum(head, RSDP_V1_CHECKSUM_BYTES) != 0) {
        result.state = rsdp_state::bad_checksum;
        return result;
    }
    if (result.revision >= 2) {
        u32 length = 0;
        // The length is limited before it sizes the next access. When it is rejected,
        // result.length stays at 20.
        if (!memory.read(address + 20, &length) || length < RSDP_V2_CHECKSUM_BYTES ||
            length > RSDP_MAX_LENGTH) {
            result.state = rsdp_state::bad_extended;
            return result;
        }
        const u8* whole = memory.bytes(address, length);
        result.length = length;
        if (whole == nullptr || byte_sum(whole, length) != 0) {
            result.state = rsdp_state::bad_extended;
            return result;
        }
    }
    result.state = rsdp_state::valid;
    return result;
}

u64 scan_bios_areas_for_rsdp(const physical_window& memory)
{
    u16 segment = 0;
    if (memory.read(BDA_EBDA_SEGMENT, &segment) && segment != 0) {
        // A real-mode segment counts 16-byte units, so 0x9fc0 becomes 0x9fc00.
        u64 ebda = u64(segment) << 4;
        u64 found = scan_range(memory, ebda, ebda + EBDA_SEARCH_LENGTH);
        if (found != 0) {
            return found;
        }
    }
    return scan_range(memory, BIOS_AREA_START, BIOS_AREA_END);
}

}  // namespace standin
