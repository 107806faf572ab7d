/*
 * Wraps the UEFI boot and runtime services in plain functions that serve both 64-bit and 32-bit
 * firmware. Each wrapper picks a service with a small selector and hands it to boot_call or
 * runtime_call, which find the table through fw_systab and pass the arguments to fw_call.
 * fw_systab must therefore be set before any of them is used. Where the two widths differ, the
 * wrappers adapt the data themselves: 64-bit outputs are cleared first, because 32-bit firmware
 * fills just the lower half, and arrays and status codes are converted.
 */
#include "boot/uefi/boot_services.h"

namespace {


// The selector takes its table by auto&, so one lambda can name the same member in tables of
// different layout.
template <typename Select, typename... A>
efi_status boot_call(Select select, A... args)
{
    return fw_call<efi_boot_services_layout>(efi_boot_services(), select, args...);
}

template <typename Select, typename... A>
efi_status runtime_call(Select select, A... args)
{
    return fw_call<efi_runtime_services_layout>(efi_runtime_services(), select, args...);
}

}  // namespace

u64 efi_boot_services()
{
    return fw_member<efi_system_table_layout>(fw_systab, [](auto& t) { return t.boot_services; });
}

u64 efi_runtime_services()
{
    return fw_member<efi_system_table_layout>(fw_systab, [](auto& t) { return t.runtime_services; });
}

u64 efi_con_out()
{
    return fw_member<efi_system_table_layout>(fw_systab, [](auto& t) { return t.con_out; });
}

efi_status efi_allocate_pages(u32 allocate_type, u32 memory_type, u64 pages, u64* address)
{
    // EFI_PHYSICAL_ADDRESS is 64 bits on both widths: *address is read as
    // the limit or the wanted address and written whole.
    return boot_call([](auto& t) { return t.allocate_pages; }, allocate_type, memory_type, pages, address);
}

// The address is 64 bits wide on 32-bit firmware too, unlike the page count, and fw_u64 marks it
// as such.
efi_status efi_free_pages(u64 address, u64 pages)
{
    return boot_call([](auto& t) { return t.free_pages; }, fw_u64{address}, pages);
}

// *map_size is not cleared, as it carries the buffer's capacity in and the map's size out. The key
// returned is the one efi_exit_boot_services needs.
efi_status efi_get_memory_map(u64* map_size, void* map, u64* map_key, u64* descriptor_size,
                              u32* descriptor_version)
{
    *map_key = 0;
    *descriptor_size = 0;
    return boot_call([](auto& t) { return t.get_memory_map; }, map_size, map, map_key, descriptor_size,
                     descriptor_version);
}

efi_status efi_allocate_pool(u32 memory_type, u64 size, u64* buffer)
{
    *buffer = 0;
    return boot_call([](auto& t) { return t.allocate_pool; }, memory_type, size, buffer);
}

efi_status efi_free_pool(u64 buffer)
{
    return boot_call([](auto& t) { return t.free_pool; }, buffer);
}

efi_status efi_handle_protocol(efi_handle handle, const efi_guid* protocol, u64* interface)
{
    *interface = 0;
    return boot_call([](auto& t) { return t.handle_protocol; }, handle, protocol, interface);
}

efi_status efi_locate_protocol(const efi_guid* protocol, u64* interface)
{
    *interface = 0;
    return boot_call([](auto& t) { return t.locate_protocol; }, protocol, nullptr, interface);
}

// The firmware allocates the handle array from pool; the caller reads it with efi_handle_at and
// releases it with efi_free_pool.
efi_status efi_locate_handle_buffer(u32 search_type, const efi_guid* protocol, u64* count, u64* buffer)
{
    *count = 0;
    *buffer = 0;
    return boot_call([](auto& t) { return t.locate_handle_buffer; }, search_type, protocol, nullptr, count,
                     buffer);
}

// Elements are firmware words, so index 3 is at byte 24 on 64-bit firmware and at byte 12 on
// 32-bit. The index is not checked and must be below the count that came with the buffer.
efi_handle efi_handle_at(u64 buffer, u64 index)
{
    if (fw_native64) {
        return reinterpret_cast<const u64*>(buffer)[index];
    }
    return reinterpret_cast<const u32*>(buffer)[index];
}

efi_status efi_locate_device_path(const efi_guid* protocol, u64* device_path, efi_handle* device)
{
    // The firmware reads and rewrites the path pointer in place; on 32-bit
    // firmware its upper half must already be 0.
    *device_path &= fw_native64 ? ~0ull : 0xffffffffull;
    *device = 0;
    return boot_call([](auto& t) { return t.locate_device_path; }, protocol, device_path, device);
}

// The firmware keeps the pointer, not a copy, so the table's memory must outlive the call.
efi_status efi_install_configuration_table(const efi_guid* guid, u64 table)
{
    return boot_call([](auto& t) { return t.install_configuration_table; }, guid, table);
}

efi_status efi_exit(efi_handle image, efi_status status)
{
    // A 32-bit status has its error bit at bit 31 instead of bit 63, so the 64-bit value cannot be
    // passed as it is.
    u64 passed = fw_native64 ? status : narrow_status64(status);
    return boot_call([](auto& t) { return t.exit; }, image, passed, u64(0), nullptr);
}

// The key must belong to the current memory map: an allocation after efi_get_memory_map can make
// it stale, and the call then fails and needs a fresh map. After success the boot_call wrappers
// must not be used again.
efi_status efi_exit_boot_services(efi_handle image, u64 map_key)
{
    return boot_call([](auto& t) { return t.exit_boot_services; }, image, map_key);
}

efi_status efi_stall(u64 microseconds)
{
    return boot_call([](auto& t) { return t.stall; }, microseconds);
}

efi_status efi_disconnect_controller(efi_handle controller, efi_handle driver, efi_handle child)
{
    return boot_call([](auto& t) { return t.disconnect_controller; }, controller, driver, child);
}

// No notify function or context is passed, so the event suits timers and waiting, not the
// notification types that require a function.
efi_status efi_create_event(u32 type, u64 notify_tpl, u64* event)
{
    *event = 0;
    return boot_call([](auto& t) { return t.create_event; }, type, notify_tpl, nullptr, nullptr, event);
}

// trigger_time counts units of 100 ns, so one second is 10000000; like a physical address it is 64
// bits on both widths.
efi_status efi_set_timer(u64 event, u32 timer_type, u64 trigger_time)
{
    return boot_call([](auto& t) { return t.set_timer; }, event, timer_type, fw_u64{trigger_time});
}

efi_status efi_wait_for_event(u64 count, const u64* events, u64* index)
{
    // The firmware reads an array of firmware words: 4-byte events on
    // 32-bit firmware.
    u64 words64[EFI_WAIT_EVENTS_MAX] = {};
    u32 words32[EFI_WAIT_EVENTS_MAX] = {};
    // Checked before the copy, as both local arrays hold EFI_WAIT_EVENTS_MAX entries; *index is
    // left unchanged on this path.
    if (count > EFI_WAIT_EVENTS_MAX) {
        return EFI_INVALID_PARAMETER;
    }
    for (u64 i = 0; i < count; ++i) {
        words64[i] = events[i];
        // Events made by 32-bit firmware fit in 32 bits, so the cut loses nothing when this array
        // is the one used.
        words32[i] = u32(events[i]);
    }
    *index = 0;
    if (fw_native64) {
        return boot_call([](auto& t) { return t.wait_for_event; }, count, words64, index);
    }
    return boot_call([](auto& t) { return t.wait_for_event; }, count, words32, index);
}

efi_status efi_close_event(u64 event)
{
    return boot_call([](auto& t) { return t.close_event; }, event);
}

// *data_size is the buffer's capacity on entry and the variable's size on return, also when the
// buffer was too small.
efi_status efi_get_variable(const u16* name, const efi_guid* vendor, u32* attributes, u64* data_size,
                            void* data)
{
    return runtime_call([](auto& t) { return t.get_variable; }, name, vendor, attributes, data_size, data);
}

efi_status efi_set_variable(const u16* name, const efi_guid* vendor, u32 attributes, u64 data_size,
                            const void* data)
{
    return runtime_call([](auto& t) { return t.set_variable; }, name, vendor, attributes, data_size, data);
}
