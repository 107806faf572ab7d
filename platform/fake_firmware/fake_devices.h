// Device protocols for the fake firmware, each written from its interface
// in the UEFI specification: graphics outputs with their modes, a console
// input with the event services a key wait needs, and PCI devices behind
// EFI_PCI_IO_PROTOCOL with a recorder of DisconnectController.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "boot/uefi/efi_graphics_output.h"
#include "platform/fake_firmware/fake_firmware.h"

namespace fake_firmware {

// ---- EFI_GRAPHICS_OUTPUT_PROTOCOL ----
class graphics_output {
public:
    struct mode {
        u32 width;
        u32 height;
        s32 format;
        u32 red_mask = 0;
        u32 green_mask = 0;
        u32 blue_mask = 0;
        u32 reserved_mask = 0;
        u32 pixels_per_scan_line = 0;  // 0: the width
    };

    // Installs the protocol on a new handle; with console_out the handle
    // also carries the console-out device GUID.
    graphics_output(firmware& fw, std::vector<mode> modes, u32 current = 0, bool console_out = false);
    ~graphics_output();
    efi_handle handle() const { return handle_; }
    u64 protocol() const { return protocol_; }

    u32 current_mode() const;
    void set_frame_buffer_base(u64 base);
    // The mode record claims this many modes (default: the list's size).
    void set_max_mode(u32 max_mode);

    // Faults.
    std::set<u32> failing_queries;          // QueryMode fails for these modes
    efi_status query_error = EFI_DEVICE_ERROR;
    u64 info_on_failed_query = 0xdead0000;  // written to *Info by a failed QueryMode
    efi_status set_mode_error = EFI_SUCCESS;

    // Observations.
    std::vector<u32> queried;   // modes asked of QueryMode
    std::vector<u32> set_calls; // modes asked of SetMode

    const std::vector<mode>& modes() const { return modes_; }
    efi_status query(u32 mode, u64* size, u64* info);
    efi_status set(u32 mode);

private:
    void show(u32 mode);

    firmware& fw_;
    std::vector<mode> modes_;
    efi_handle handle_;
    u64 protocol_;
    efi_graphics_output_mode_layout<efi_width64>* mode_record_;
    efi_graphics_mode_information* current_info_;
};

// ---- ConIn and the event services (CreateEvent, SetTimer, WaitForEvent,
// CloseEvent) ----
class console_input {
public:
    // Installs a text input protocol as the system table's ConIn and the
    // event services into the boot services table.
    explicit console_input(firmware& fw);
    ~console_input();

    // What ends the next wait: a key press or the timer.
    bool key_pressed = false;
    efi_input_key key{};
    efi_status create_event_error = EFI_SUCCESS;
    efi_status set_timer_error = EFI_SUCCESS;
    efi_status wait_error = EFI_SUCCESS;
    efi_status read_key_error = EFI_SUCCESS;

    // Observations.
    std::vector<u64> timer_delays;  // SetTimer trigger times (100 ns units)
    int waits = 0;
    int key_reads = 0;
    int open_events() const { return int(events_.size()); }

    u64 wait_for_key_event() const { return wait_for_key_; }
    std::set<u64>& events() { return events_; }
    u64 new_event();

private:
    firmware& fw_;
    u64 protocol_;
    u64 wait_for_key_;
    std::set<u64> events_;
};

// ---- EFI_PCI_IO_PROTOCOL ----
struct pci_address {
    u64 segment;
    u64 bus;
    u64 device;
    u64 function;
};

class pci_device {
public:
    pci_device(firmware& fw, pci_address address, u16 vendor, u16 device_id, u16 class_word, u16 command = 0,
               std::vector<u8> rom = {});
    ~pci_device();
    efi_handle handle() const { return handle_; }
    u64 protocol() const { return protocol_; }

    // Configuration space as 16-bit words by offset.
    std::map<u32, u16> config;
    u16 command() const { return config.at(0x04); }
    pci_address address;
    std::vector<u8> rom;

    // Faults: reads of these offsets fail; writes and GetLocation fail.
    std::map<u32, efi_status> read_errors;
    efi_status write_error = EFI_SUCCESS;
    efi_status location_error = EFI_SUCCESS;
    // RomSize as the protocol reports it (all ones: the ROM's size), and a
    // NULL RomImage.
    u64 reported_rom_size = ~0ull;
    bool null_rom_image = false;
    void publish_rom();

    // Observations.
    std::vector<std::pair<u32, u16>> writes;  // (offset, value)

    // Pci.Read, Pci.Write and GetLocation as the device answers them, on
    // either firmware width (the call's rules and log included).
    efi_status config_read(u32 width, u32 offset, u64 count, void* buffer);
    efi_status config_write(u32 width, u32 offset, u64 count, const void* buffer);
    efi_status location(pci_address* where);

private:
    firmware& fw_;
    efi_handle handle_;
    u64 protocol_;
};

// Replaces DisconnectController with one that records its controllers.
class disconnect_recorder {
public:
    explicit disconnect_recorder(firmware& fw);
    ~disconnect_recorder();
    std::vector<efi_handle> disconnected;
};

}  // namespace fake_firmware
