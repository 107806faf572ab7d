// The stub's layer over the firmware's memory and table services: memory-map
// snapshots, page allocation under a ceiling or at a chosen aligned slot,
// page and pool release, configuration-table look-up and the final return
// to the firmware.
#pragma once

#include "boot/uefi/boot_services.h"
#include "boot/uefi/efi_tables.h"

// A memory-map snapshot: this header, then buffer_size bytes of descriptors
// of desc_size bytes each. Installed under memmap_handoff_guid it is handed
// over to the kernel proper, so the layout is fixed.
struct memmap_record {
    u64 map_size;      // bytes of descriptors the firmware wrote
    u64 desc_size;     // size of one descriptor as the firmware reports it
    u32 desc_version;
    u32 pad;
    u64 map_key;       // for ExitBootServices
    u64 buffer_size;   // bytes available for descriptors

    u8* descriptors() { return reinterpret_cast<u8*>(this + 1); }
    // Descriptor i, stepping by desc_size (never by the structure's size).
    efi_memory_descriptor* descriptor(u64 i)
    {
        return reinterpret_cast<efi_memory_descriptor*>(descriptors() + i * desc_size);
    }
    u64 descriptor_count() const { return desc_size == 0 ? 0 : map_size / desc_size; }
};
static_assert(sizeof(memmap_record) == 0x28);
static_assert(offsetof(memmap_record, map_size) == 0x00);
static_assert(offsetof(memmap_record, desc_size) == 0x08);
static_assert(offsetof(memmap_record, desc_version) == 0x10);
static_assert(offsetof(memmap_record, map_key) == 0x18);
static_assert(offsetof(memmap_record, buffer_size) == 0x20);

// Spare descriptors of room beyond the firmware's answer, for the
// allocations that come between the size query and the read.
constexpr u64 MEMMAP_SPARE_DESCRIPTORS = 32;

// GetMemoryMap into the record's buffer_size bytes of descriptors. A
// descriptor size below the descriptor's layout (40 bytes) is refused with
// EFI_LOAD_ERROR.
efi_status read_memory_map(memmap_record* record);

// A fresh snapshot in pool memory: EfiACPIReclaimMemory and installed as a
// configuration table when install is set, else private EfiLoaderData. On
// failure nothing stays allocated or installed, unless the firmware refuses
// to take the installed table out again: then it keeps its record.
efi_status get_memory_map_record(memmap_record** record, bool install);

// ceil(size / 4096) pages of EfiLoaderData at or below highest (0xffffffff
// at most on 32-bit firmware); *address is written only on success.
efi_status alloc_pages_max(u64 size, u64* address, u64 highest);

// Releases ceil(size / 4096) pages; size 0 does nothing.
void free_pages_span(u64 size, u64 address);

// FreePool of *buffer when it is not 0; the variable keeps its value.
void free_pool_ref(u64* buffer);

// Pages for size bytes at an aligned slot of conventional memory within
// [lowest, highest], the slot chosen by seed among all fitting slots (seed 0:
// the first slot in memory-map order). More-reliable memory is used alone
// when the map has any.
efi_status alloc_at_random_slot(u64 size, u64 alignment, u64* address, u64 seed, u32 memory_type,
                                u64 lowest, u64 highest);

// The VendorTable of the first configuration-table entry for guid, or 0.
u64 find_config_table(const efi_guid& guid);

// A pool buffer installed as the configuration table under guid: taken out
// of the table list (when it is still the one listed), its first wipe_bytes
// cleared, and freed. When the firmware refuses the removal the buffer is
// kept, since the list would name freed memory, and the answer is false.
bool remove_table_and_free(const efi_guid& guid, u64 table, u64 wipe_bytes = 0);

// Exit(handle, status); if the firmware comes back, the processor halts.
[[noreturn]] void return_to_firmware(efi_handle image, efi_status status);
