// The firmware's tables and protocol interfaces as the UEFI and PI
// specifications lay them out, described once for both firmware widths.
//
// Each layout is a template over the firmware's word: `efi_width64` for
// 64-bit firmware (pointers, handles and UINTN are 8 bytes) and `efi_width32`
// for 32-bit firmware (4 bytes). Members that are 64 bits on every firmware
// (EFI_PHYSICAL_ADDRESS, UINT64) stay u64 and keep natural alignment, as the
// firmware's own compilers lay them out. The offsets of both forms are
// asserted side by side below each layout.
//
// Function members hold the firmware's entry address; they are called only
// through the dispatcher (firmware_call.h).
#pragma once

#include "boot/core/guid.h"
#include "boot/core/types.h"
#include "boot/uefi/efi_layout_check.h"

// Tag for 64-bit firmware. It holds no data: a layout given it as W turns its word members into
// u64, so a lone u32 in front of one is followed by 4 bytes of padding.
struct efi_width64 {
    using word = u64;
};
// Tag for 32-bit firmware. Its words are integers and not pointers, so 64-bit code can describe a
// 32-bit table without its own 8-byte pointers shifting the members.
struct efi_width32 {
    using word = u32;
};

// EFI_TABLE_HEADER: the same 24 bytes on both widths.
struct efi_table_header {
    // No member here depends on the firmware's width, so one plain struct serves as the hdr of
    // both forms.
    u64 signature;
    u32 revision;
    u32 header_size;
    u32 crc32;
    u32 reserved;
};
// The tables that open with this header have their first own member at 24 (0x18) on both widths,
// so a change of this size would move everything behind it.
static_assert(sizeof(efi_table_header) == 24);
static_assert(offsetof(efi_table_header, revision) == 8);
static_assert(offsetof(efi_table_header, header_size) == 12);
static_assert(offsetof(efi_table_header, crc32) == 16);

// ---- EFI_SYSTEM_TABLE ----
template <typename W>
struct efi_system_table_layout {
    using word = typename W::word;
    efi_table_header hdr;
    word firmware_vendor;  // CHAR16*
    // A u32 on both widths. For 64-bit firmware it sits at 0x20 and padding puts console_in_handle
    // at 0x28; for 32-bit firmware it sits at 0x1c and the handle follows at 0x20 without a gap.
    u32 firmware_revision;
    word console_in_handle;
    word con_in;
    word console_out_handle;
    word con_out;
    word standard_error_handle;
    word std_err;
    word runtime_services;
    word boot_services;
    // A UINTN, hence a word: the number of entries in the array that configuration_table points
    // to.
    word number_of_table_entries;
    word configuration_table;
};
// The two numbers are the offset for 64-bit and then for 32-bit firmware. firmware_vendor comes
// right behind the 24-byte header, so both are 0x18 here.
EFI_LAYOUT_OFFSETS(efi_system_table_layout, firmware_vendor, 0x18, 0x18);
EFI_LAYOUT_OFFSETS(efi_system_table_layout, firmware_revision, 0x20, 0x1c);
EFI_LAYOUT_OFFSETS(efi_system_table_layout, con_in, 0x30, 0x24);
EFI_LAYOUT_OFFSETS(efi_system_table_layout, con_out, 0x40, 0x2c);
EFI_LAYOUT_OFFSETS(efi_system_table_layout, runtime_services, 0x58, 0x38);
EFI_LAYOUT_OFFSETS(efi_system_table_layout, boot_services, 0x60, 0x3c);
EFI_LAYOUT_OFFSETS(efi_system_table_layout, number_of_table_entries, 0x68, 0x40);
EFI_LAYOUT_OFFSETS(efi_system_table_layout, configuration_table, 0x70, 0x44);
static_assert(sizeof(efi_system_table_layout<efi_width64>) == 0x78);
static_assert(sizeof(efi_system_table_layout<efi_width32>) == 0x48);

// ---- EFI_CONFIGURATION_TABLE entry ----
template <typename W>
struct efi_configuration_table_layout {
    // The key of the entry: only a match on it tells a reader what vendor_table points to.
    efi_guid vendor_guid;
    typename W::word vendor_table;
};
EFI_LAYOUT_OFFSETS(efi_configuration_table_layout, vendor_table, 16, 16);
// These sizes are the stride of the array. The entry at index 2 lies at 48 for 64-bit firmware and
// at 40 for 32-bit firmware, so a walk with the wrong width goes astray after the first entry.
static_assert(sizeof(efi_configuration_table_layout<efi_width64>) == 24);
static_assert(sizeof(efi_configuration_table_layout<efi_width32>) == 20);

// ---- EFI_BOOT_SERVICES ----
template <typename W>
struct efi_boot_services_layout {
    using word = typename W::word;
    efi_table_header hdr;
    // The order of the members is the interface: each takes the place the firmware gives that
    // service, so a member must stay even when nothing calls it.
    word raise_tpl;
    word restore_tpl;
    word allocate_pages;
    word free_pages;
    word get_memory_map;
    word allocate_pool;
    word free_pool;
    word create_event;
    word set_timer;
    word wait_for_event;
    word signal_event;
    word close_event;
    word check_event;
    word install_protocol_interface;
    word reinstall_protocol_interface;
    word uninstall_protocol_interface;
    word handle_protocol;
    // A slot without a service. If it were dropped, register_protocol_notify and the members after
    // it would be read one word too early.
    word reserved;
    word register_protocol_notify;
    word locate_handle;
    word locate_device_path;
    word install_configuration_table;
    word load_image;
    word start_image;
    word exit;
    word unload_image;
    word exit_boot_services;
    word get_next_monotonic_count;
    word stall;
    word set_watchdog_timer;
    word connect_controller;
    word disconnect_controller;
    word open_protocol;
    word close_protocol;
    word open_protocol_information;
    word protocols_per_handle;
    word locate_handle_buffer;
    word locate_protocol;
    word install_multiple_protocol_interfaces;
    word uninstall_multiple_protocol_interfaces;
    word calculate_crc32;
    word copy_mem;
    word set_mem;
    word create_event_ex;
};
// Only words follow the header, so member n, counted from 0, is at 0x18 + 8n or 0x18 + 4n.
// handle_protocol is n = 16, which gives 0x98 and 0x58.
EFI_LAYOUT_OFFSETS(efi_boot_services_layout, allocate_pages, 0x28, 0x20);
EFI_LAYOUT_OFFSETS(efi_boot_services_layout, free_pages, 0x30, 0x24);
EFI_LAYOUT_OFFSETS(efi_boot_services_layout, get_memory_map, 0x38, 0x28);
EFI_LAYOUT_OFFSETS(efi_boot_services_layout, allocate_pool, 0x40, 0x2c);
EFI_LAYOUT_OFFSETS(efi_boot_services_layout, free_pool, 0x48, 0x30);
EFI_LAYOUT_OFFSETS(efi_boot_services_layout, create_event, 0x50, 0x34);
EFI_LAYOUT_OFFSETS(efi_boot_services_layout, set_timer, 0x58, 0x38);
EFI_LAYOUT_OFFSETS(efi_boot_services_layout, wait_for_event, 0x60, 0x3c);
EFI_LAYOUT_OFFSETS(efi_boot_services_layout, close_event, 0x70, 0x44);
EFI_LAYOUT_OFFSETS(efi_boot_services_layout, handle_protocol, 0x98, 0x58);
EFI_LAYOUT_OFFSETS(efi_boot_services_layout, locate_device_path, 0xb8, 0x68);
EFI_LAYOUT_OFFSETS(efi_boot_services_layout, install_configuration_table, 0xc0, 0x6c);
EFI_LAYOUT_OFFSETS(efi_boot_services_layout, load_image, 0xc8, 0x70);
EFI_LAYOUT_OFFSETS(efi_boot_services_layout, start_image, 0xd0, 0x74);
EFI_LAYOUT_OFFSETS(efi_boot_services_layout, exit, 0xd8, 0x78);
EFI_LAYOUT_OFFSETS(efi_boot_services_layout, exit_boot_services, 0xe8, 0x80);
EFI_LAYOUT_OFFSETS(efi_boot_services_layout, stall, 0xf8, 0x88);
EFI_LAYOUT_OFFSETS(efi_boot_services_layout, disconnect_controller, 0x110, 0x94);
EFI_LAYOUT_OFFSETS(efi_boot_services_layout, open_protocol, 0x118, 0x98);
EFI_LAYOUT_OFFSETS(efi_boot_services_layout, locate_handle_buffer, 0x138, 0xa8);
EFI_LAYOUT_OFFSETS(efi_boot_services_layout, locate_protocol, 0x140, 0xac);
EFI_LAYOUT_OFFSETS(efi_boot_services_layout, create_event_ex, 0x170, 0xc4);
// 44 words behind the header: 24 + 44 * 8 = 0x178 and 24 + 44 * 4 = 0xc8.
static_assert(sizeof(efi_boot_services_layout<efi_width64>) == 0x178);
static_assert(sizeof(efi_boot_services_layout<efi_width32>) == 0xc8);

// ---- EFI_RUNTIME_SERVICES ----
template <typename W>
struct efi_runtime_services_layout {
    using word = typename W::word;
    efi_table_header hdr;
    // Unlike the boot services, the services of this table remain callable after ExitBootServices.
    word get_time;
    word set_time;
    word get_wakeup_time;
    word set_wakeup_time;
    word set_virtual_address_map;
    word convert_pointer;
    word get_variable;
    word get_next_variable_name;
    word set_variable;
    word get_next_high_monotonic_count;
    word reset_system;
    word update_capsule;
    word query_capsule_capabilities;
    word query_variable_info;
};
// get_variable is word 6 counted from 0: 0x18 + 48 = 0x48 and 0x18 + 24 = 0x30.
EFI_LAYOUT_OFFSETS(efi_runtime_services_layout, get_variable, 0x48, 0x30);
EFI_LAYOUT_OFFSETS(efi_runtime_services_layout, set_variable, 0x58, 0x38);
EFI_LAYOUT_OFFSETS(efi_runtime_services_layout, query_variable_info, 0x80, 0x4c);

// ---- EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL ----
template <typename W>
struct efi_simple_text_output_layout {
    using word = typename W::word;
    // A protocol interface has no table header, so its first member is at offset 0 on both widths.
    word reset;
    word output_string;
    word test_string;
    word query_mode;
    word set_mode;
    word set_attribute;
    word clear_screen;
    word set_cursor_position;
    word enable_cursor;
    // The address of the console's mode data and not of a function, so it is read and not called.
    word mode;
};
EFI_LAYOUT_OFFSETS(efi_simple_text_output_layout, output_string, 0x08, 0x04);
EFI_LAYOUT_OFFSETS(efi_simple_text_output_layout, mode, 0x48, 0x24);

// ---- EFI_SIMPLE_TEXT_INPUT_PROTOCOL ----
template <typename W>
struct efi_simple_text_input_layout {
    using word = typename W::word;
    word reset;
    word read_key_stroke;
    // An event to hand to wait_for_event, not a function.
    word wait_for_key;
};
EFI_LAYOUT_OFFSETS(efi_simple_text_input_layout, read_key_stroke, 0x08, 0x04);
EFI_LAYOUT_OFFSETS(efi_simple_text_input_layout, wait_for_key, 0x10, 0x08);

// ---- EFI_LOADED_IMAGE_PROTOCOL ----
template <typename W>
struct efi_loaded_image_layout {
    using word = typename W::word;
    u32 revision;
    word parent_handle;
    word system_table;
    word device_handle;
    word file_path;
    word reserved;
    // A count of bytes, although the options are usually UTF-16 text; load_option_files halves it
    // to get characters.
    u32 load_options_size;
    word load_options;
    word image_base;
    // 64 bits on both widths. In the 32-bit form image_base ends at 0x24, and the 8-byte alignment
    // of u64 moves this member to 0x28.
    u64 image_size;
    u32 image_code_type;
    u32 image_data_type;
    word unload;
};
EFI_LAYOUT_OFFSETS(efi_loaded_image_layout, parent_handle, 0x08, 0x04);
EFI_LAYOUT_OFFSETS(efi_loaded_image_layout, system_table, 0x10, 0x08);
EFI_LAYOUT_OFFSETS(efi_loaded_image_layout, device_handle, 0x18, 0x0c);
EFI_LAYOUT_OFFSETS(efi_loaded_image_layout, file_path, 0x20, 0x10);
EFI_LAYOUT_OFFSETS(efi_loaded_image_layout, load_options_size, 0x30, 0x18);
EFI_LAYOUT_OFFSETS(efi_loaded_image_layout, load_options, 0x38, 0x1c);
EFI_LAYOUT_OFFSETS(efi_loaded_image_layout, image_base, 0x40, 0x20);
EFI_LAYOUT_OFFSETS(efi_loaded_image_layout, image_size, 0x48, 0x28);
EFI_LAYOUT_OFFSETS(efi_loaded_image_layout, image_code_type, 0x50, 0x30);
EFI_LAYOUT_OFFSETS(efi_loaded_image_layout, unload, 0x58, 0x38);
static_assert(sizeof(efi_loaded_image_layout<efi_width64>) == 0x60);
// unload ends at 0x3c, and the u64 member's alignment rounds the size up to 0x40.
static_assert(sizeof(efi_loaded_image_layout<efi_width32>) == 0x40);

// ---- EFI_MEMORY_DESCRIPTOR (the same on both widths) ----
struct efi_memory_descriptor {
    u32 type;
    // Spells out the gap that aligns physical_start to 8, so the layout does not rest on the
    // compiler's padding.
    u32 pad;
    u64 physical_start;
    u64 virtual_start;
    // Counted in EFI pages of 4 KiB, so 3 stands for 0x3000 bytes.
    u64 number_of_pages;
    u64 attribute;
};
// The size of the known members, not the stride of a memory map. Firmware may report larger
// descriptors, so a walk has to step by the reported size, as convert_final_map does.
static_assert(sizeof(efi_memory_descriptor) == 40);
static_assert(offsetof(efi_memory_descriptor, physical_start) == 8);
static_assert(offsetof(efi_memory_descriptor, virtual_start) == 16);
static_assert(offsetof(efi_memory_descriptor, number_of_pages) == 24);
static_assert(offsetof(efi_memory_descriptor, attribute) == 32);

// ---- EFI_MEMORY_ATTRIBUTE_PROTOCOL ----
template <typename W>
struct efi_memory_attribute_layout {
    using word = typename W::word;
    word get_memory_attributes;
    word set_memory_attributes;
    word clear_memory_attributes;
};
EFI_LAYOUT_OFFSETS(efi_memory_attribute_layout, set_memory_attributes, 0x08, 0x04);
EFI_LAYOUT_OFFSETS(efi_memory_attribute_layout, clear_memory_attributes, 0x10, 0x08);

// ---- PI DXE services table ----
template <typename W>
struct efi_dxe_services_layout {
    using word = typename W::word;
    // A PI table rather than a UEFI one, but it opens with the same header, so the words again
    // start at 0x18.
    efi_table_header hdr;
    word add_memory_space;
    word allocate_memory_space;
    word free_memory_space;
    word remove_memory_space;
    word get_memory_space_descriptor;
    word set_memory_space_attributes;
    word get_memory_space_map;
    word add_io_space;
    word allocate_io_space;
    word free_io_space;
    word remove_io_space;
    word get_io_space_descriptor;
    word get_io_space_map;
    word dispatch;
    word schedule;
    word trust;
    word process_firmware_volume;
    word set_memory_space_capabilities;
};
// Word 4 counted from 0: 0x18 + 32 = 0x38 and 0x18 + 16 = 0x28. The members before it have to stay
// for these two offsets to hold.
EFI_LAYOUT_OFFSETS(efi_dxe_services_layout, get_memory_space_descriptor, 0x38, 0x28);
EFI_LAYOUT_OFFSETS(efi_dxe_services_layout, set_memory_space_attributes, 0x40, 0x2c);

// EFI_GCD_MEMORY_SPACE_DESCRIPTOR.
template <typename W>
struct efi_gcd_memory_space_descriptor_layout {
    u64 base_address;
    u64 length;
    u64 capabilities;
    u64 attributes;
    // A u32 at 0x20 on both widths. The 64-bit form pads behind it to put image_handle at 0x28,
    // while the 32-bit form has the handle at 0x24.
    u32 gcd_memory_type;
    typename W::word image_handle;
    typename W::word device_handle;
};
EFI_LAYOUT_OFFSETS(efi_gcd_memory_space_descriptor_layout, gcd_memory_type, 0x20, 0x20);
EFI_LAYOUT_OFFSETS(efi_gcd_memory_space_descriptor_layout, image_handle, 0x28, 0x24);
static_assert(sizeof(efi_gcd_memory_space_descriptor_layout<efi_width64>) == 0x38);
// The two handles end at 0x2c, and the alignment of the u64 members adds 4 bytes at the end.
static_assert(sizeof(efi_gcd_memory_space_descriptor_layout<efi_width32>) == 0x30);

// ---- EFI_LOAD_FILE2_PROTOCOL ----
template <typename W>
struct efi_load_file2_layout {
    // The only member, at offset 0 on both widths. load_file2 calls it once to learn a size and
    // once to fetch the data.
    typename W::word load_file;
};

// ---- EFI_SIMPLE_FILE_SYSTEM_PROTOCOL ----
template <typename W>
struct efi_simple_file_system_layout {
    // A full 8 bytes on both widths, which is why open_volume is at 0x08 in both forms.
    u64 revision;
    typename W::word open_volume;
};
EFI_LAYOUT_OFFSETS(efi_simple_file_system_layout, open_volume, 0x08, 0x08);

// ---- EFI_FILE_PROTOCOL ----
template <typename W>
struct efi_file_layout {
    using word = typename W::word;
    // The u64 fills the first 8 bytes on both widths, so the forms drift apart only from close on:
    // 0x10 against 0x0c.
    u64 revision;
    word open;
    word close;
    // Has another name because delete is a C++ keyword and cannot name a member.
    word remove;  // Delete
    word read;
    word write;
    word get_position;
    word set_position;
    word get_info;
    word set_info;
    word flush;
};
// Function n, counted from 0, is at 8 + 8n or 8 + 4n. get_info is n = 7, which gives 0x40 and
// 0x24.
EFI_LAYOUT_OFFSETS(efi_file_layout, open, 0x08, 0x08);
EFI_LAYOUT_OFFSETS(efi_file_layout, close, 0x10, 0x0c);
EFI_LAYOUT_OFFSETS(efi_file_layout, read, 0x20, 0x14);
EFI_LAYOUT_OFFSETS(efi_file_layout, get_info, 0x40, 0x24);

// EFI_FILE_INFO: fixed part, then the NUL-terminated UTF-16 file name.
struct efi_time {
    u16 year;
    u8 month;
    u8 day;
    u8 hour;
    u8 minute;
    u8 second;
    // Fills the eighth byte so that nanosecond starts at 8; pad2 likewise completes the 16 bytes.
    u8 pad1;
    u32 nanosecond;
    s16 time_zone;
    u8 daylight;
    u8 pad2;
};
static_assert(sizeof(efi_time) == 16);

struct efi_file_info {
    // The size of this whole record, name included, and not of the file's contents.
    u64 size;
    // The length of the contents in bytes, which file_size_of returns; physical_size is the room
    // the file takes on its volume.
    u64 file_size;
    u64 physical_size;
    efi_time create_time;
    efi_time last_access_time;
    efi_time modification_time;
    u64 attribute;
    // CHAR16 FileName[] follows.
};
static_assert(offsetof(efi_file_info, file_size) == 8);
// Three u64 and three 16-byte times come first: 24 + 48 = 72 = 0x48.
static_assert(offsetof(efi_file_info, attribute) == 0x48);
// The name starts at 0x50, so a buffer for get_info needs room beyond this struct.
static_assert(sizeof(efi_file_info) == 0x50);

// ---- EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL ----
template <typename W>
struct efi_device_path_from_text_layout {
    typename W::word convert_text_to_device_node;
    // Returns the address of the new path and not a status, with 0 for failure, so open_volume_for
    // calls it through fw_call_value.
    typename W::word convert_text_to_device_path;
};
EFI_LAYOUT_OFFSETS(efi_device_path_from_text_layout, convert_text_to_device_path, 0x08, 0x04);

// EFI_DEVICE_PATH_PROTOCOL node header; the node's data follows.
struct [[gnu::packed]] efi_device_path_node {
    // Nodes follow one another without padding, so one may start at any address; packed lowers the
    // struct's alignment to 1 to match.
    u8 type;
    u8 sub_type;
    // Leads to the next node at this node's address + length. A file path node naming "AB" with
    // its terminator has 4 + 6 = 10.
    u16 length;  // header included
};
static_assert(sizeof(efi_device_path_node) == 4);

