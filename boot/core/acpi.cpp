// ACPI root pointer search (see acpi.h).
#include "boot/core/acpi.h"

#include "boot/core/boot_record.h"
#include "boot/core/console.h"
#include "boot/core/firmware_tables.h"
#include "boot/core/physical_memory.h"
#include "boot/core/string.h"

namespace {

// The BIOS data area word with the EBDA's segment; segments at or below
// 0x40 (the data area itself) mean there is no EBDA.
constexpr u64 BDA_EBDA_SEGMENT = 0x40e;
constexpr u16 LOWEST_EBDA_SEGMENT = 0x40;
// The root pointer is 16-byte aligned in the EBDA's first KiB or in the
// BIOS read-only area.
constexpr u64 EBDA_SEARCH_BYTES = 0x400;
constexpr u64 BIOS_AREA_START = 0xe0000;
constexpr u64 BIOS_AREA_END = 0x100000;
constexpr u64 RSDP_ALIGNMENT = 16;

bool sums_to_zero(u64 address, u32 length)
{
    const u8* bytes = static_cast<const u8*>(physical_bytes(address, length));
    u8 sum = 0;
    for (u32 i = 0; i < length; ++i) {
        sum = u8(sum + bytes[i]);
    }
    return sum == 0;
}

u64 scan_for_root_pointer(u64 start, u64 end)
{
    for (u64 address = start; address < end; address += RSDP_ALIGNMENT) {
        if (is_acpi_root_pointer(address)) {
            return address;
        }
    }
    return 0;
}

u64 bios_root_pointer()
{
    u16 segment = read_physical<u16>(BDA_EBDA_SEGMENT);
    if (segment > LOWEST_EBDA_SEGMENT) {
        u64 ebda = u64(segment) * 16;
        u64 found = scan_for_root_pointer(ebda, ebda + EBDA_SEARCH_BYTES);
        if (found != 0) {
            return found;
        }
    }
    return scan_for_root_pointer(BIOS_AREA_START, BIOS_AREA_END);
}

u64 efi_root_pointer(const boot_record* record)
{
    if (firmware_system_table(record) == 0) {
        halt_with_error("EFI support advertised, but unable to locate system table.");
    }
    u64 table = 0;
    u32 count = 0;
    if (firmware_config_table(record, &table, &count) != 0 || table == 0) {
        halt_with_error("EFI config table not found.");
    }
    u64 found = firmware_vendor_table(record, table, count, EFI_ACPI_20_TABLE_GUID);
    if (found == 0) {
        found = firmware_vendor_table(record, table, count, ACPI_TABLE_GUID);
    }
    return found;
}

}  // namespace

bool is_acpi_root_pointer(u64 address)
{
    if (bytes_differ(physical_bytes(address, sizeof RSDP_SIGNATURE), RSDP_SIGNATURE, sizeof RSDP_SIGNATURE) != 0) {
        return false;
    }
    if (!sums_to_zero(address, RSDP_V1_CHECKSUM_BYTES)) {
        return false;
    }
    // Revision 2 and later add the extended fields and their own checksum.
    u8 revision = read_physical<u8>(address + RSDP_REVISION_OFFSET);
    return revision <= 1 || sums_to_zero(address, RSDP_V2_CHECKSUM_BYTES);
}

u64 locate_acpi_root_pointer()
{
    const auto* record = static_cast<const boot_record*>(physical_bytes(boot_record_ptr, sizeof(boot_record)));
    if (record->rsdp_address != 0) {
        return record->rsdp_address;
    }
    if (firmware_kind(record) != FIRMWARE_NONE) {
        u64 found = efi_root_pointer(record);
        if (found != 0) {
            return found;
        }
    }
    return bios_root_pointer();
}
