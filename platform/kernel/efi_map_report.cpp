/*
 * Cross-checks what a UEFI stub hands over: the memory-map and initrd configuration tables against
 * the boot record, and the usable bytes in the firmware's map against those in the record's
 * address map. Both public functions need a good system table signature and look up the memory-map
 * table first. The report prints both tables in any case, but runs its comparisons only when the
 * memory-map table exists.
 */
#include "platform/kernel/efi_map_report.h"

#include "boot/uefi/efi.h"
#include "boot/uefi/file_loading.h"
#include "boot/uefi/memory_services.h"

namespace standin {

namespace {

// Setup-node walks give up here, like the rest of the report.
constexpr u32 NODE_LIMIT = 64;
// Bounds the work for one node, whose length comes from memory.
constexpr u32 EXTENSION_ENTRY_LIMIT = 4096;

// The UEFI memory types whose memory the kernel may use (UEFI
// specification: loader and boot-services memory are free after the exit,
// unaccepted memory once accepted).
bool usable_efi_type(u32 type)
{
    return type == EfiLoaderCode || type == EfiLoaderData || type == EfiBootServicesCode ||
           type == EfiBootServicesData || type == EfiConventionalMemory || type == EfiUnacceptedMemoryType;
}

// Usable bytes of the map firmware_info names; false when it cannot be read.
bool firmware_usable_bytes(const physical_window& memory, const firmware_info& info, u64* total)
{
    const u64 map = (u64(info.map_addr_high) << 32) | info.map_addr_low;
    // The minimum also rules out a descriptor size of 0, with which the loop below would never
    // advance.
    if (info.map_desc_size < sizeof(efi_memory_descriptor) || memory.bytes(map, info.map_bytes) == nullptr) {
        return false;
    }
    *total = 0;
    // Steps by the firmware's descriptor size, which may be larger than the struct. A 100-byte map
    // with 48-byte descriptors gives entries at 0 and 48, and the last 4 bytes are ignored.
    for (u64 offset = 0; offset + info.map_desc_size <= info.map_bytes; offset += info.map_desc_size) {
        efi_memory_descriptor d{};
        memory.read(map + offset, &d);
        if (usable_efi_type(d.type)) {
            *total += d.number_of_pages * EFI_PAGE_SIZE;
        }
    }
    return true;
}

// Adds the record's own entries, with the count held to the array's capacity, and those in extra
// address-map nodes.
u64 address_map_usable_bytes(const physical_window& memory, const boot_record& record)
{
    u64 total = 0;
    for (u32 i = 0; i < record.address_map_count && i < ADDRESS_MAP_CAPACITY; ++i) {
        if (record.address_map[i].type == ADDRESS_RANGE_USABLE) {
            total += record.address_map[i].size;
        }
    }
    u64 node_address = record.header.setup_node_list;
    // A next address of 0 ends the list, and the limit ends the walk even if the links form a
    // loop.
    for (u32 n = 0; node_address != 0 && n < NODE_LIMIT; ++n) {
        setup_node node{};
        if (!memory.read(node_address, &node)) {
            break;
        }
        if (node.type == SETUP_NODE_EXTRA_ADDRESS_MAP) {
            // Entries start right after the node header, and the division drops a partial last
            // one. An unreadable entry ends this node only; the walk goes on to the next.
            for (u32 i = 0; i < node.length / sizeof(address_range_entry) && i < EXTENSION_ENTRY_LIMIT; ++i) {
                address_range_entry e{};
                if (!memory.read(node_address + sizeof(setup_node) + i * sizeof(e), &e)) {
                    break;
                }
                if (e.type == ADDRESS_RANGE_USABLE) {
                    total += e.size;
                }
            }
        }
        node_address = node.next;
    }
    return total;
}

// The memory-map table at `memmap` is the map firmware_info names.
bool memmap_table_names_firmware_map(const physical_window& memory, u64 memmap, const boot_record& record)
{
    memmap_record header{};
    const u64 map = (u64(record.firmware.map_addr_high) << 32) | record.firmware.map_addr_low;
    return memory.read(memmap, &header) && memmap + sizeof(memmap_record) == map &&
           header.map_size == record.firmware.map_bytes && header.desc_size == record.firmware.map_desc_size;
}

}  // namespace

// True only when the memory-map table is present and describes the same map as the boot record.
bool uefi_stub_unpacked(const physical_window& memory, const boot_record& record,
                        const efi_system_table_view& efi, bool native64)
{
    if (!efi.signature_ok) {
        return false;
    }
    const u64 memmap = efi_config_table_lookup(memory, efi, native64, memmap_handoff_guid);
    return memmap != 0 && memmap_table_names_firmware_map(memory, memmap, record);
}

void report_efi_map_tables(report_writer& out, const physical_window& memory, const boot_record& record,
                          const efi_system_table_view& efi, bool native64, verdict& result)
{
    if (!efi.signature_ok) {
        return;
    }
    const u64 memmap = efi_config_table_lookup(memory, efi, native64, memmap_handoff_guid);
    const u64 initrd = efi_config_table_lookup(memory, efi, native64, TESQA_EFI_INITRD_MEDIA_GUID);
    if (memmap == 0) {
        out.key_word("efi.memmap_table", "none");
    } else {
        out.key_hex("efi.memmap_table", memmap);
    }
    // Starts zeroed, because the size is tested again further down and a size of 0 skips the
    // initrd comparison.
    initrd_table table{};
    if (initrd == 0 || !memory.read(initrd, &table)) {
        out.key_word("efi.initrd_table", "none");
    } else {
        out.text("efi.initrd_table=").hex(table.base).text(",").dec(table.size).end_line();
    }
    if (memmap == 0) {
        return;
    }

    if (!memmap_table_names_firmware_map(memory, memmap, record)) {
        fail_check(out, result, "memmap-table-differs-from-firmware-info");
    } else {
        out.key_word("efi.memmap_table_check", "ok");
    }
    if (initrd != 0) {
        // The record splits both values into 32-bit halves: a high part of 1 and a low part of
        // 0x2000 make 0x100002000.
        const u64 base = (u64(record.initrd_base_high) << 32) | record.header.initrd_base_low;
        const u64 size = (u64(record.initrd_size_high) << 32) | record.header.initrd_size_low;
        if (table.size != 0 && (table.base != base || table.size != size)) {
            fail_check(out, result, "initrd-table-differs-from-record");
        }
    }
    u64 firmware_total = 0;
    if (!firmware_usable_bytes(memory, record.firmware, &firmware_total)) {
        fail_check(out, result, "efi-memory-map-unreadable");
        return;
    }
    const u64 address_total = address_map_usable_bytes(memory, record);
    out.key_hex("efi.firmware_usable_bytes", firmware_total);
    out.key_hex("efi.address_map_usable_bytes", address_total);
    // Only the sums are compared, so the two maps may split, merge or order their ranges
    // differently and still agree.
    if (firmware_total != address_total) {
        fail_check(out, result, "address-map-differs-from-firmware-map");
    } else {
        out.key_word("efi.usable_bytes_check", "ok");
    }
}

}  // namespace standin
