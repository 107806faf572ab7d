#include "boot/uefi/memory_services.h"

#include "boot/core/cpu.h"
#include "boot/core/firmware_tables.h"
#include "boot/core/physical_memory.h"
#include "boot/core/string.h"

namespace {

// ceil(size / 4096), without the wrap of size + 4095 near 2^64.
u64 page_count(u64 size) { return (size >> EFI_PAGE_SHIFT) + ((size & (EFI_PAGE_SIZE - 1)) != 0 ? 1 : 0); }

u32 highest_bit(u64 value)
{
    u32 index = 0;
    while (value >>= 1) {
        ++index;
    }
    return index;
}

// The aligned slots a descriptor offers for an allocation: first is the
// lowest slot address, count the number of slots.
struct slot_range {
    u64 first;
    u64 count;
};

struct slot_request {
    u64 rounded_size;
    u64 alignment;
    u32 shift;
    u64 lowest;
    u64 highest;
};

slot_range slots_of(const efi_memory_descriptor& d, const slot_request& r)
{
    if (d.type != EfiConventionalMemory || (d.attribute & EFI_MEMORY_HOT_PLUGGABLE) != 0) {
        return {0, 0};
    }
    u64 end = d.physical_start + d.number_of_pages * EFI_PAGE_SIZE - 1;
    if (end > r.highest) {
        end = r.highest;
    }
    if (end < r.rounded_size) {
        return {0, 0};
    }
    u64 start = d.physical_start > r.lowest ? d.physical_start : r.lowest;
    u64 first = (start + r.alignment - 1) & ~(r.alignment - 1);
    u64 last = (end - r.rounded_size + 1) & ~(r.alignment - 1);
    if (last < first) {
        return {first, 0};
    }
    return {first, ((last - first) >> r.shift) + 1};
}

bool is_reliable(const efi_memory_descriptor& d) { return (d.attribute & EFI_MEMORY_MORE_RELIABLE) != 0; }

}  // namespace

efi_status read_memory_map(memmap_record* record)
{
    record->map_size = record->buffer_size;
    efi_status status = efi_get_memory_map(&record->map_size, record->descriptors(), &record->map_key,
                                           &record->desc_size, &record->desc_version);
    if (efi_failed(status)) {
        return status;
    }
    // Descriptors are read whole at every desc_size bytes: a smaller step
    // would read each across its neighbour and past the map's end.
    return record->desc_size < sizeof(efi_memory_descriptor) ? EFI_LOAD_ERROR : EFI_SUCCESS;
}

efi_status get_memory_map_record(memmap_record** out, bool install)
{
    u64 size = 0;
    u64 key = 0;
    u64 desc_size = 0;
    u32 version = 0;
    if (efi_get_memory_map(&size, nullptr, &key, &desc_size, &version) != EFI_BUFFER_TOO_SMALL) {
        return EFI_LOAD_ERROR;
    }
    u64 room = size + MEMMAP_SPARE_DESCRIPTORS * desc_size;
    u64 buffer = 0;
    efi_status status = efi_allocate_pool(install ? EfiACPIReclaimMemory : EfiLoaderData,
                                          sizeof(memmap_record) + room, &buffer);
    if (efi_failed(status)) {
        return status;
    }
    if (install) {
        status = efi_install_configuration_table(&memmap_handoff_guid, buffer);
        if (efi_failed(status)) {
            free_pool_ref(&buffer);
            return status;
        }
    }
    auto* record = reinterpret_cast<memmap_record*>(buffer);
    record->buffer_size = room;
    record->desc_version = 0;
    status = read_memory_map(record);
    if (efi_failed(status)) {
        if (install) {
            remove_table_and_free(memmap_handoff_guid, buffer);
        } else {
            free_pool_ref(&buffer);
        }
        return status;
    }
    *out = record;
    return EFI_SUCCESS;
}

efi_status alloc_pages_max(u64 size, u64* address, u64 highest)
{
    if (!fw_native64 && highest > 0xffffffff) {
        highest = 0xffffffff;
    }
    // No whole page lies at or below such a ceiling, and the rounding below
    // would wrap it to "anywhere".
    if (highest < EFI_PAGE_SIZE - 1) {
        return EFI_OUT_OF_RESOURCES;
    }
    // The last byte of the last whole page at or below highest, modulo 2^64:
    // all ones stays all ones.
    u64 ceiling = ((highest + 1) & ~(EFI_PAGE_SIZE - 1)) - 1;
    // More pages than lie at or below the ceiling can never be had. Such a
    // count would also reach the firmware cut short: wrapped to 0 for a size
    // near 2^64, or without its upper half on 32-bit firmware, whose
    // AllocatePages takes a 32-bit count. The caller would then fill pages
    // it never got.
    const u64 pages = page_count(size);
    if (pages > (ceiling >> EFI_PAGE_SHIFT) + 1) {
        return EFI_OUT_OF_RESOURCES;
    }
    efi_status status = efi_allocate_pages(AllocateMaxAddress, EfiLoaderData, pages, &ceiling);
    if (!efi_failed(status)) {
        *address = ceiling;
    }
    return status;
}

void free_pages_span(u64 size, u64 address)
{
    if (size == 0) {
        return;
    }
    efi_free_pages(address, page_count(size));
}

void free_pool_ref(u64* buffer)
{
    if (*buffer != 0) {
        efi_free_pool(*buffer);
    }
}

efi_status alloc_at_random_slot(u64 size, u64 alignment, u64* address, u64 seed, u32 memory_type,
                                u64 lowest, u64 highest)
{
    // Rounded up to whole pages such a size wraps to none.
    if (size > ~0ull - (EFI_PAGE_SIZE - 1)) {
        return EFI_OUT_OF_RESOURCES;
    }
    memmap_record* map = nullptr;
    efi_status status = get_memory_map_record(&map, false);
    if (efi_failed(status)) {
        return status;
    }
    slot_request request{};
    request.alignment = alignment > EFI_PAGE_SIZE ? alignment : EFI_PAGE_SIZE;
    request.shift = highest_bit(request.alignment);
    request.lowest = lowest != 0 ? lowest : request.alignment;
    request.highest = highest;
    request.rounded_size = (size + EFI_PAGE_SIZE - 1) & ~(EFI_PAGE_SIZE - 1);

    u64 count = map->descriptor_count();
    u64 total = 0;
    u64 reliable = 0;
    for (u64 i = 0; i < count; ++i) {
        const efi_memory_descriptor& d = *map->descriptor(i);
        u64 slots = slots_of(d, request).count;
        total += slots;
        if (is_reliable(d)) {
            reliable += slots;
        }
    }
    bool reliable_only = reliable != 0;
    if (reliable_only) {
        total = reliable;
    }

    u64 target = (u64(u32(seed)) * total) >> 32;
    status = EFI_OUT_OF_RESOURCES;
    for (u64 i = 0; i < count; ++i) {
        const efi_memory_descriptor& d = *map->descriptor(i);
        if (reliable_only && !is_reliable(d)) {
            continue;
        }
        slot_range slots = slots_of(d, request);
        if (target >= slots.count) {
            target -= slots.count;
            continue;
        }
        u64 chosen = slots.first + target * request.alignment;
        status = efi_allocate_pages(AllocateAddress, memory_type, request.rounded_size >> EFI_PAGE_SHIFT, &chosen);
        if (!efi_failed(status)) {
            *address = chosen;
        }
        break;
    }
    u64 buffer = reinterpret_cast<uintptr_t>(map);
    free_pool_ref(&buffer);
    return status;
}

u64 find_config_table(const efi_guid& guid)
{
    u64 table = fw_member<efi_system_table_layout>(fw_systab, [](auto& t) { return t.configuration_table; });
    // The count is read as a signed 32-bit number: one with bit 31 set lists
    // no entries.
    s32 count = s32(fw_member<efi_system_table_layout>(fw_systab,
                                                        [](auto& t) { return t.number_of_table_entries; }));
    return find_vendor_table(table, count < 0 ? 0 : u64(count), fw_native64 != 0, guid);
}

bool remove_table_and_free(const efi_guid& guid, u64 table, u64 wipe_bytes)
{
    if (find_config_table(guid) == table && efi_failed(efi_install_configuration_table(&guid, 0))) {
        return false;
    }
    if (wipe_bytes != 0) {
        boot::memset(physical_bytes(table, wipe_bytes), 0, wipe_bytes);
    }
    free_pool_ref(&table);
    return true;
}

void return_to_firmware(efi_handle image, efi_status status)
{
    efi_exit(image, status);
    for (;;) {
        cpu_halt();
    }
}
