/*
 * Takes the firmware's memory map for the last time, ends boot services and turns that map into
 * the boot record's address map. exit_boot first reads a temporary map to size an extension node
 * and build the unaccepted-memory table, because nothing may be allocated later.
 * leave_boot_services then installs the final map, lets the callback describe it in firmware_info
 * and calls ExitBootServices. convert_final_map finds the map again through firmware_info alone,
 * so the callback must have run on the very map that was accepted.
 */
#include "boot/uefi/exit_boot.h"

#include "boot/core/string.h"
#include "boot/encrypted_guest/encrypted_guest.h"
#include "boot/uefi/boot_services.h"
#include "boot/uefi/held_allocations.h"
#include "boot/uefi/pci_dma.h"
#include "boot/uefi/setup_nodes.h"
#include "boot/uefi/stub_options.h"

// Set once and not cleared here, even when ExitBootServices fails.
u8 exit_boot_services_called;

namespace {

constexpr u32 ALT_MEMORY_KIB_UEFI = 0x8000;

}  // namespace

u32 address_map_type(u32 efi_type)
{
    switch (efi_type) {
    case EfiLoaderCode:
    case EfiLoaderData:
    case EfiBootServicesCode:
    case EfiBootServicesData:
    case EfiConventionalMemory:
    // Reported as usable although it must be accepted before use; convert_final_map also passes
    // the range to record_unaccepted_range.
    case EfiUnacceptedMemoryType:
        return ADDRESS_RANGE_USABLE;
    case EfiUnusableMemory:
        return ADDRESS_RANGE_UNUSABLE;
    case EfiACPIReclaimMemory:
        return ADDRESS_RANGE_ACPI_RECLAIMABLE;
    case EfiACPIMemoryNVS:
        return ADDRESS_RANGE_ACPI_NVS;
    case EfiPersistentMemory:
        return ADDRESS_RANGE_PERSISTENT;
    case EfiReservedMemoryType:
    // Runtime services keep using their code and data after the exit, so the kernel must not take
    // these pages.
    case EfiRuntimeServicesCode:
    case EfiRuntimeServicesData:
    case EfiMemoryMappedIO:
    case EfiMemoryMappedIOPortSpace:
    case EfiPalCode:
        return ADDRESS_RANGE_RESERVED;
    default:
        // Tells convert_final_map to skip the descriptor.
        return 0;
    }
}

efi_status fill_firmware_info(memmap_record* map, exit_boot_context* context)
{
    auto* info = reinterpret_cast<firmware_info*>(context->firmware_info);
    // Exactly four characters are copied, without a terminator.
    boot::memcpy(info->loader_signature, fw_native64 ? LOADER_SIGNATURE_EFI64 : LOADER_SIGNATURE_EFI32, 4);
    info->fw_table_low = u32(fw_systab);
    info->fw_table_high = u32(fw_systab >> 32);
    info->map_desc_size = u32(map->desc_size);
    info->map_desc_version = map->desc_version;
    // The address is split into halves: 0x123456000 is stored as high 1 and low 0x23456000, which
    // convert_final_map joins again.
    u64 descriptors = reinterpret_cast<uintptr_t>(map->descriptors());
    info->map_addr_low = u32(descriptors);
    info->map_addr_high = u32(descriptors >> 32);
    info->map_bytes = u32(map->map_size);
    return EFI_SUCCESS;
}

efi_status leave_boot_services(efi_handle image, exit_boot_context* context, exit_boot_callback callback)
{
    // Comes before the map is read, so that a change it makes to the memory map cannot outdate the
    // key.
    if (quiesce_pci) {
        quiesce_pci_dma();
    }
    memmap_record* map = nullptr;
    efi_status status = get_memory_map_record(&map, true);
    if (efi_failed(status)) {
        return status;
    }
    status = callback(map, context);
    if (efi_failed(status)) {
        // Boot services stay: the final map is taken down again.
        remove_table_and_free(memmap_handoff_guid, reinterpret_cast<uintptr_t>(map));
        return status;
    }
    // Set before the call and not after it, because even a failed ExitBootServices may have shut
    // down part of the boot services.
    exit_boot_services_called = 1;
    status = efi_exit_boot_services(image, map->map_key);
    // Success leaves here too; only a stale key goes on to the second try.
    if (status != EFI_INVALID_PARAMETER) {
        return status;
    }
    // The map changed since its key was taken: read it again into the same
    // installed record (no allocation is allowed now) and try once more.
    status = read_memory_map(map);
    // From here on a failure leaves the map where it is, since freeing it would need boot
    // services.
    if (efi_failed(status)) {
        return status;
    }
    // The new map may have another size, so firmware_info has to be filled again or its map_bytes
    // would describe the old one.
    status = callback(map, context);
    if (efi_failed(status)) {
        return status;
    }
    return efi_exit_boot_services(image, map->map_key);
}

efi_status convert_final_map(boot_record* record, setup_node* extension, u64 extension_bytes)
{
    const firmware_info& info = record->firmware;
    const u64 map = (u64(info.map_addr_high) << 32) | info.map_addr_low;
    const u64 desc_size = info.map_desc_size;
    // A zero descriptor size gives an empty map instead of a division by zero.
    const u64 count = desc_size == 0 ? 0 : info.map_bytes / desc_size;

    address_range_entry* position = record->address_map;
    address_range_entry* previous = nullptr;
    u64 entries = 0;
    for (u64 i = 0; i < count; ++i) {
        // Steps by the firmware's descriptor size, which may exceed sizeof(efi_memory_descriptor).
        const auto* d = reinterpret_cast<const efi_memory_descriptor*>(map + i * desc_size);
        u32 type = address_map_type(d->type);
        if (type == 0) {
            continue;
        }
        // 64-bit sizes: one descriptor may span more than 4 GiB.
        const u64 size = d->number_of_pages * EFI_PAGE_SIZE;
        // Done before merging, since a merged entry no longer shows which part was unaccepted.
        if (d->type == EfiUnacceptedMemoryType) {
            record_unaccepted_range(d->physical_start, d->physical_start + size);
        }
        // Joins a neighbour of the same type: usable 0x1000 with size 0x3000 followed by usable
        // 0x4000 with size 0x2000 becomes one entry at 0x1000 with size 0x5000.
        if (previous != nullptr && previous->type == type && previous->address + previous->size == d->physical_start) {
            previous->size += size;
            continue;
        }
        // True at most once, as entries grows past the capacity right below. With 140 descriptors
        // and i = 130, the extension must have room for 10 entries.
        if (entries == ADDRESS_MAP_CAPACITY) {
            // The record is full: this and every later descriptor may need
            // a place in the extension.
            if (extension == nullptr || extension_bytes < sizeof(setup_node) + sizeof(address_range_entry) * (count - i)) {
                return EFI_BUFFER_TOO_SMALL;
            }
            position = reinterpret_cast<address_range_entry*>(extension->data());
        }
        *position = address_range_entry{d->physical_start, size, type};
        previous = position;
        ++position;
        ++entries;
    }
    // Only possible after the switch above, so extension is not null here. An extension that was
    // not needed is not linked.
    if (entries > ADDRESS_MAP_CAPACITY) {
        extension->next = 0;
        extension->type = SETUP_NODE_EXTRA_ADDRESS_MAP;
        extension->length = u32(sizeof(address_range_entry) * (entries - ADDRESS_MAP_CAPACITY));
        if (!append_setup_node(record, extension)) {
            return EFI_INVALID_PARAMETER;
        }
        // The count covers the record's own table only; the clamp also keeps it within the u8.
        entries = ADDRESS_MAP_CAPACITY;
    }
    record->address_map_count = u8(entries);
    return EFI_SUCCESS;
}

efi_status exit_boot(efi_handle image, boot_record* record)
{
    memmap_record* first = nullptr;
    efi_status status = get_memory_map_record(&first, false);
    if (efi_failed(status)) {
        return status;
    }
    u64 first_map = reinterpret_cast<uintptr_t>(first);
    u64 descriptors = first->descriptor_count();
    u64 extension = 0;
    u64 extension_bytes = 0;
    // With 100 descriptors the node gets room for 4 entries. Together with the record's 128 places
    // that makes 132, which leaves 32 spare should the final map have grown.
    if (descriptors > ADDRESS_MAP_PLANNED_DESCRIPTORS) {
        extension_bytes = (descriptors - ADDRESS_MAP_PLANNED_DESCRIPTORS) * sizeof(address_range_entry) + sizeof(setup_node);
        status = efi_allocate_pool(EfiLoaderData, extension_bytes, &extension);
        if (efi_failed(status)) {
            free_pool_ref(&first_map);
            return status;
        }
        hold_pool(extension);
    }
    status = build_unaccepted_table(u32(descriptors), first);
    // The temporary map is released before the status is looked at, so success and failure both
    // free it.
    free_pool_ref(&first_map);
    if (efi_failed(status)) {
        return status;
    }

    exit_boot_context context{reinterpret_cast<uintptr_t>(record), reinterpret_cast<uintptr_t>(&record->firmware)};
    status = leave_boot_services(image, &context, fill_firmware_info);
    if (efi_failed(status)) {
        return status;
    }
    record->alt_memory_kib = ALT_MEMORY_KIB_UEFI;
    return convert_final_map(record, reinterpret_cast<setup_node*>(extension), extension_bytes);
}
