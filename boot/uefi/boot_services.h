// The firmware's boot and runtime services as the stub calls them: one typed
// routine per service, each going through the dispatcher (firmware_call.h),
// so it serves 64-bit and 32-bit firmware alike.
//
// Handles, interfaces and buffers are u64 addresses on the stub's side. An
// out-variable that the firmware fills with a pointer, a handle or a UINTN
// is cleared first: 32-bit firmware writes only its low four bytes.
#pragma once

#include "boot/uefi/firmware_call.h"

// Address of the firmware's boot services, runtime services and console
// output, read from fw_systab.
u64 efi_boot_services();
u64 efi_runtime_services();
u64 efi_con_out();

efi_status efi_allocate_pages(u32 allocate_type, u32 memory_type, u64 pages, u64* address);
efi_status efi_free_pages(u64 address, u64 pages);
// *map_size is in/out; *map_key and *descriptor_size are cleared first.
efi_status efi_get_memory_map(u64* map_size, void* map, u64* map_key, u64* descriptor_size,
                              u32* descriptor_version);
efi_status efi_allocate_pool(u32 memory_type, u64 size, u64* buffer);
efi_status efi_free_pool(u64 buffer);
efi_status efi_handle_protocol(efi_handle handle, const efi_guid* protocol, u64* interface);
efi_status efi_locate_protocol(const efi_guid* protocol, u64* interface);
// Handles come back in a pool buffer of firmware words (4 bytes each on
// 32-bit firmware); read them with efi_handle_at.
efi_status efi_locate_handle_buffer(u32 search_type, const efi_guid* protocol, u64* count, u64* buffer);
efi_handle efi_handle_at(u64 buffer, u64 index);
// *device_path moves to the remainder of the path.
efi_status efi_locate_device_path(const efi_guid* protocol, u64* device_path, efi_handle* device);
efi_status efi_install_configuration_table(const efi_guid* guid, u64 table);
efi_status efi_exit(efi_handle image, efi_status status);
efi_status efi_exit_boot_services(efi_handle image, u64 map_key);
efi_status efi_stall(u64 microseconds);
efi_status efi_disconnect_controller(efi_handle controller, efi_handle driver, efi_handle child);

// Events are firmware words like handles. CreateEvent without a notify
// function; SetTimer's trigger time is in 100 ns units.
efi_status efi_create_event(u32 type, u64 notify_tpl, u64* event);
efi_status efi_set_timer(u64 event, u32 timer_type, u64 trigger_time);
// Waits for one of count events (at most EFI_WAIT_EVENTS_MAX); *index is
// the one signalled.
constexpr u32 EFI_WAIT_EVENTS_MAX = 4;
efi_status efi_wait_for_event(u64 count, const u64* events, u64* index);
efi_status efi_close_event(u64 event);

efi_status efi_get_variable(const u16* name, const efi_guid* vendor, u32* attributes, u64* data_size,
                            void* data);
efi_status efi_set_variable(const u16* name, const efi_guid* vendor, u32 attributes, u64 data_size,
                            const void* data);
