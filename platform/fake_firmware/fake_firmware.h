// A 64-bit UEFI firmware for host tests, written from the UEFI specification.
//
// It builds a real EFI_SYSTEM_TABLE with boot and runtime services whose
// entries are x64-convention (ms_abi) functions, so the stub's dispatcher
// calls it exactly as it calls firmware. What it models:
//   - memory: a window of host memory at a fixed address stands for
//     physical RAM, so addresses the firmware hands out are usable pointers;
//     the memory map is a sorted list of descriptors that allocations split
//     and releases merge; every change moves the map key;
//   - GetMemoryMap with EFI_BUFFER_TOO_SMALL and the needed size, a
//     descriptor size larger than the structure (filled with junk), and
//     ExitBootServices that checks the key and can be told to refuse;
//   - the protocol database (handles with interfaces and device paths),
//     HandleProtocol, LocateProtocol, LocateHandleBuffer, LocateDevicePath;
//   - configuration tables (install, replace, remove);
//   - page attributes as a memory-attribute protocol sets them, and
//     FreePages of read-only pages noted as the fault they are;
//   - ConOut capture, Exit (thrown as firmware_exit), variables, Stall;
//   - after the first ExitBootServices call only GetMemoryMap and
//     ExitBootServices may be called; anything else is a violation, and
//     after a successful exit nothing may be called at all.
// Protocol fakes (loaded image, files, LoadFile2, memory attributes, DXE
// services) live in fake_protocols.h.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "boot/uefi/efi.h"
#include "boot/uefi/efi_tables.h"

namespace fake_firmware {

// Exit was called: the image went back to the firmware.
struct firmware_exit {
    efi_status status;
};

// The code under test used the firmware against its rules.
struct violation : std::logic_error {
    using std::logic_error::logic_error;
};

// The window of host memory that stands for RAM, at a fixed address below
// 4 GiB so that addresses look like physical ones.
constexpr u64 WINDOW_BASE = 0x1000000;
constexpr u64 WINDOW_SIZE = 0x40000000;
// The firmware's own structures live at the top of the window.
constexpr u64 FIRMWARE_AREA_SIZE = 0x400000;
constexpr u64 FIRMWARE_AREA_BASE = WINDOW_BASE + WINDOW_SIZE - FIRMWARE_AREA_SIZE;

constexpr u32 DEFAULT_DESCRIPTOR_SIZE = 48;

// A scripted answer that lets the call run normally (answer_next).
constexpr efi_status PASS = 0x7fffffffffffffffull;
constexpr u32 DESCRIPTOR_VERSION = 1;

struct region {
    u64 start;
    u64 pages;
    u32 type;
    u64 attribute = EFI_MEMORY_WB;
};

struct installed_protocol {
    efi_guid guid;
    u64 interface;
};

class firmware {
public:
    firmware();
    ~firmware();
    firmware(const firmware&) = delete;
    firmware& operator=(const firmware&) = delete;

    // The one live fake, for the service entries.
    static firmware& current();

    u64 system_table() const { return system_table_; }
    u64 boot_services() const { return boot_services_; }
    u64 runtime_services() const { return runtime_services_; }
    // Sets fw_systab and fw_native64 for the code under test.
    void make_current_for_stub() const;

    // ---- memory ----
    // Replaces the map; regions must not overlap. Allocations come only from
    // EfiConventionalMemory inside the window.
    void set_memory_map(std::vector<region> regions);
    const std::vector<region>& memory_map() const { return map_; }
    u64 map_key() const { return map_key_; }
    void set_descriptor_size(u32 size) { descriptor_size_ = size; }
    u32 descriptor_size() const { return descriptor_size_; }
    // Type of the region holding address, or -1.
    int type_at(u64 address) const;
    // Bytes of the map in regions of a type.
    u64 bytes_of_type(u32 type) const;
    void change_map() { ++map_key_; }

    // Memory the firmware owns (tables, protocol structures), zeroed.
    void* firmware_alloc(u64 size, u64 align = 16);
    u64 firmware_alloc_address(u64 size, u64 align = 16)
    {
        return reinterpret_cast<uintptr_t>(firmware_alloc(size, align));
    }
    // A NUL-terminated UTF-16 copy in firmware memory.
    const u16* firmware_string(const std::u16string& text);

    // Page and pool services as the firmware runs them (also used by the
    // protocol fakes); status as the service returns it.
    efi_status allocate_pages(u32 allocate_type, u32 memory_type, u64 pages, u64* address);
    efi_status free_pages(u64 address, u64 pages);
    efi_status allocate_pool(u32 memory_type, u64 size, u64* buffer);
    efi_status free_pool(u64 buffer);
    // Pool buffers not yet freed: address -> pages, and the size asked for.
    const std::map<u64, u64>& live_pool() const { return pool_; }
    u64 pool_size(u64 address) const { return pool_sizes_.count(address) != 0 ? pool_sizes_.at(address) : 0; }
    u64 live_page_allocations() const { return pages_.size(); }
    // Page and pool allocations not yet freed, together.
    u64 live_allocations() const { return pages_.size() + pool_.size(); }
    // Every pool buffer given back, in order, with the bytes it held when
    // FreePool took it: what the firmware may hand to its next caller.
    struct freed_buffer {
        u64 address;
        std::vector<u8> bytes;
    };
    const std::vector<freed_buffer>& freed_pool() const { return freed_pool_; }
    // Attributes a memory-attribute protocol gave pages (page address ->
    // attributes); a page not listed has the protocol's default.
    std::map<u64, u64>& page_attributes() { return page_attributes_; }
    // FreePages of pages still read-only, by the first such page: firmware
    // that enforces page attributes faults on its next write to them.
    const std::vector<u64>& read_only_frees() const { return read_only_frees_; }

    // ---- protocols ----
    efi_handle new_handle();
    void install(efi_handle handle, const efi_guid& guid, u64 interface);
    void uninstall(efi_handle handle, const efi_guid& guid);
    u64 interface_of(efi_handle handle, const efi_guid& guid) const;
    const std::map<efi_handle, std::vector<installed_protocol>>& handles() const { return handles_; }

    // ---- configuration tables ----
    efi_status install_configuration_table(const efi_guid& guid, u64 table);
    // The table installed under guid, or 0.
    u64 config_table(const efi_guid& guid) const;
    u64 config_table_count() const;
    // From now on, a removal (a null table) of the table under guid is
    // refused with status and changes nothing: firmware that keeps a table
    // listed against the caller's wish.
    void refuse_table_removal(const efi_guid& guid, efi_status status)
    {
        refused_removals_.emplace_back(guid, status);
    }

    // ---- console ----
    // Every OutputString argument, converted to UTF-8 (unpaired surrogates
    // as U+FFFD), in order.
    std::string console_text() const;
    const std::vector<std::u16string>& console_writes() const { return console_; }
    void clear_console() { console_.clear(); }
    // Texts written with OutputString after the first ExitBootServices call
    // are violations and not captured.

    // ---- exit from boot services ----
    // Refuse the next n ExitBootServices calls with EFI_INVALID_PARAMETER
    // even for a good key; each refusal also changes the map, as an event
    // that allocates would.
    void refuse_exit_boot_services(int n) { exit_refusals_ = n; }
    // Runs after a successful ExitBootServices (e.g. turns interrupts on).
    std::function<void()> on_exit_boot_services;
    int exit_boot_services_calls() const { return exit_calls_; }
    bool boot_services_exited() const { return exited_; }

    // ---- failure injection and call log ----
    // The next `count` calls of the named service (its UEFI name, e.g.
    // "AllocatePool") return status without doing anything (EFI_SUCCESS too);
    // PASS lets one call run as usual.
    void answer_next(const std::string& service, efi_status status, int count = 1);
    // True, with *status, when this call has an injected answer.
    bool injected(const std::string& service, efi_status* status);
    // Service names in call order.
    const std::vector<std::string>& calls() const { return calls_; }
    // Runs at every service call, with the service's name, before the
    // service does its work: what a firmware event may do meanwhile (e.g.
    // allocate, which changes the map).
    std::function<void(const std::string& service)> on_call;
    size_t count_calls(const std::string& service) const;
    void log_call(const std::string& service);
    // Throws a violation when boot services may no longer be used.
    void check_boot_services_usable(const std::string& service) const;

    // ---- variables ----
    struct variable {
        u32 attributes;
        std::vector<u8> data;
    };
    void set_variable(const std::u16string& name, const efi_guid& vendor, u32 attributes,
                      std::vector<u8> data);
    const variable* find_variable(const std::u16string& name, const efi_guid& vendor) const;
    void delete_variable(const std::u16string& name, const efi_guid& vendor);

    // ---- firmware vendor ----
    void set_firmware_vendor(const std::u16string& vendor);

    // Internal: service entry helpers.
    efi_status get_memory_map(u64* size, u8* buffer, u64* key, u64* descriptor_size, u32* version);
    efi_status exit_boot_services(efi_handle image, u64 key);
    efi_status locate_device_path(const efi_guid& guid, u64* path, efi_handle* device);
    void capture_console(const u16* text);
    u64 stalled_microseconds = 0;

private:
    u64 carve(u64 start, u64 pages, u32 type);
    void merge_neighbours();
    void sync_config_table();

    u64 firmware_cursor_ = FIRMWARE_AREA_BASE;
    u64 system_table_ = 0;
    u64 boot_services_ = 0;
    u64 runtime_services_ = 0;
    u64 con_out_ = 0;
    u64 config_array_ = 0;

    std::vector<region> map_;
    u64 map_key_ = 1;
    u32 descriptor_size_ = DEFAULT_DESCRIPTOR_SIZE;
    std::map<u64, u64> pool_;   // address -> pages
    std::map<u64, u64> pool_sizes_;  // address -> bytes asked for
    std::map<u64, u64> pages_;  // address -> pages (AllocatePages)
    std::vector<freed_buffer> freed_pool_;
    std::map<u64, u64> page_attributes_;
    std::vector<u64> read_only_frees_;

    std::map<efi_handle, std::vector<installed_protocol>> handles_;
    std::vector<std::pair<efi_guid, u64>> config_tables_;
    std::vector<std::pair<efi_guid, efi_status>> refused_removals_;

    std::vector<std::u16string> console_;
    int exit_refusals_ = 0;
    int exit_calls_ = 0;
    bool exited_ = false;

    std::map<std::string, std::vector<efi_status>> failures_;
    std::vector<std::string> calls_;
    std::map<std::pair<std::u16string, std::string>, variable> variables_;
};

// Reads a UTF-16 string (NUL-terminated) as UTF-8.
std::string utf8_of(const u16* text);
std::u16string utf16_of(const std::string& ascii);

}  // namespace fake_firmware
