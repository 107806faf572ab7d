// The boot parameter record and the boot-protocol header it carries.
//
// boot_record is the 4 KiB record a boot loader, the 16-bit setup program or
// the UEFI stub fills and the boot stub hands to the kernel proper in RSI.
// It is an interface shared with boot loaders and the kernel proper, so every
// offset, width and reserved gap below is fixed by the format.
#pragma once

#include "boot/core/boot_record_offsets.h"
#include "boot/core/types.h"

// Kernel placement rules of the boot protocol.
constexpr u64 KERNEL_LOAD_BASE = 0x1000000;   // physical base of segments and entry
constexpr u64 PLACEMENT_ALIGN = 0x200000;     // output buffer alignment
constexpr u64 KERNEL_MAP_LIMIT = 0x20000000;  // the kernel must end below 512 MiB

// File offset at which the protected-mode image starts; the boot protocol
// puts it right after the setup sectors.
constexpr u32 PROTECTED_IMAGE_FILE_OFFSET = 0x5000;
constexpr u32 SECTOR_SIZE = 512;
// The 64-bit entry lies this far into the protected-mode image.
constexpr u32 LONG_MODE_ENTRY_OFFSET = 0x200;
// The setup program's signature; its place is wherever the setup link puts
// the symbol setup_signature.
constexpr u32 SETUP_SIGNATURE = 0x5a5aaa55;
// The .compat record lives inside the setup area at this file offset.
constexpr u32 COMPAT_FILE_OFFSET = 0x4000;

// Record offset of the loader_header copy (also its file offset in the image).
constexpr u32 LOADER_HEADER_OFFSET = 0x1f1;
constexpr u32 LOADER_HEADER_SIZE = 123;
constexpr u32 BOOT_RECORD_SIZE = 0x1000;
constexpr u32 STALE_MARKER_OFFSET = 0x1ef;

constexpr u8 HEADER_MAGIC[4] = {'H', 'd', 'r', 'S'};
constexpr u16 BOOT_PROTOCOL_VERSION = 0x020f;  // 2.15
constexpr u16 BOOT_SECTOR_SIGNATURE = 0xaa55;

// loader_flags bits.
constexpr u8 LOADER_FLAG_LOADED_HIGH = 0x01;
constexpr u8 LOADER_FLAG_HEAP_VALID = 0x80;
// loader_flags_ext bit set at run time when memory encryption is requested.
constexpr u16 LOADER_FLAG_EXT_MEM_ENCRYPT = 0x80;

// loader_id value the UEFI PE path writes.
constexpr u8 LOADER_ID_UEFI_STUB = 0x21;

// The boot-protocol header, at file offset 0x1f1 of the image and at record
// offset 0x1f1 of every boot_record. It crosses from the header sector into
// the setup area: setup_jump is the setup program's first instruction.
struct [[gnu::packed]] loader_header {
    u8 setup_sector_count;
    u16 root_readonly;
    u32 protected_size_paras;
    u16 legacy_ram_size;
    u16 video_mode_request;
    u16 root_device;
    u16 boot_signature;
    u8 setup_jump[2];
    u8 header_magic[4];
    u16 protocol_version;
    u32 real_mode_hook;
    u16 legacy_load_segment;
    u16 version_string_offset;
    u8 loader_id;
    u8 loader_flags;
    u16 setup_move_limit;
    u32 protected_entry_address;
    u32 initrd_base_low;
    u32 initrd_size_low;
    u32 legacy_bootsect_hook;
    u16 heap_end_offset;
    u8 loader_version_ext;
    u8 loader_id_ext;
    u32 cmdline_low;
    u32 initrd_limit;
    u32 placement_alignment;
    u8 relocatable_flag;
    u8 min_alignment_shift;
    u16 loader_flags_ext;
    u32 cmdline_limit;
    u32 platform_kind;
    u64 platform_data;
    u32 payload_start;
    u32 payload_bytes;
    u64 setup_node_list;
    u64 preferred_load_address;
    u32 unpack_area_size;
    u32 handover_entry_offset;
    u32 info_block_offset;
};
static_assert(sizeof(loader_header) == LOADER_HEADER_SIZE);
// Offsets are asserted as record (and file) offsets, the form loaders use.
#define BOOT_HEADER_AT(field, record_offset) \
    static_assert(LOADER_HEADER_OFFSET + offsetof(loader_header, field) == (record_offset))
BOOT_HEADER_AT(setup_sector_count, 0x1f1);
BOOT_HEADER_AT(root_readonly, 0x1f2);
BOOT_HEADER_AT(protected_size_paras, 0x1f4);
BOOT_HEADER_AT(legacy_ram_size, 0x1f8);
BOOT_HEADER_AT(video_mode_request, 0x1fa);
BOOT_HEADER_AT(root_device, 0x1fc);
BOOT_HEADER_AT(boot_signature, 0x1fe);
BOOT_HEADER_AT(setup_jump, 0x200);
BOOT_HEADER_AT(header_magic, 0x202);
BOOT_HEADER_AT(protocol_version, 0x206);
BOOT_HEADER_AT(real_mode_hook, 0x208);
BOOT_HEADER_AT(legacy_load_segment, 0x20c);
BOOT_HEADER_AT(version_string_offset, 0x20e);
BOOT_HEADER_AT(loader_id, 0x210);
BOOT_HEADER_AT(loader_flags, 0x211);
BOOT_HEADER_AT(setup_move_limit, 0x212);
BOOT_HEADER_AT(protected_entry_address, 0x214);
BOOT_HEADER_AT(initrd_base_low, 0x218);
BOOT_HEADER_AT(initrd_size_low, 0x21c);
BOOT_HEADER_AT(legacy_bootsect_hook, 0x220);
BOOT_HEADER_AT(heap_end_offset, 0x224);
BOOT_HEADER_AT(loader_version_ext, 0x226);
BOOT_HEADER_AT(loader_id_ext, 0x227);
BOOT_HEADER_AT(cmdline_low, 0x228);
BOOT_HEADER_AT(initrd_limit, 0x22c);
BOOT_HEADER_AT(placement_alignment, 0x230);
BOOT_HEADER_AT(relocatable_flag, 0x234);
BOOT_HEADER_AT(min_alignment_shift, 0x235);
BOOT_HEADER_AT(loader_flags_ext, 0x236);
BOOT_HEADER_AT(cmdline_limit, 0x238);
BOOT_HEADER_AT(platform_kind, 0x23c);
BOOT_HEADER_AT(platform_data, 0x240);
BOOT_HEADER_AT(payload_start, 0x248);
BOOT_HEADER_AT(payload_bytes, 0x24c);
BOOT_HEADER_AT(setup_node_list, 0x250);
BOOT_HEADER_AT(preferred_load_address, 0x258);
BOOT_HEADER_AT(unpack_area_size, 0x260);
BOOT_HEADER_AT(handover_entry_offset, 0x264);
BOOT_HEADER_AT(info_block_offset, 0x268);
#undef BOOT_HEADER_AT

// Screen and text-console state at the start of the record.
struct [[gnu::packed]] screen_block {
    u8 cursor_column;
    u8 cursor_row;
    u16 extended_memory_kib;
    u16 video_page;
    u8 video_mode;
    u8 text_columns;
    u8 video_flags;
    u8 reserved_09;
    u16 ega_info;
    u8 reserved_0c[2];
    u8 text_rows;
    u8 display_kind;
    u16 font_height;
    u16 fb_width;
    u16 fb_height;
    u16 fb_depth;
    u32 fb_base_low;
    u32 fb_size;
    u8 reserved_20[4];
    u16 fb_line_bytes;
    u8 red_bits;
    u8 red_shift;
    u8 green_bits;
    u8 green_shift;
    u8 blue_bits;
    u8 blue_shift;
    u8 spare_bits;
    u8 spare_shift;
    u16 vesa_pm_segment;
    u16 vesa_pm_offset;
    u16 fb_pages;
    u16 vesa_mode_attributes;
    u32 fb_caps;
    u32 fb_base_high;
    u8 reserved_3e[2];
};
static_assert(sizeof(screen_block) == 64);
static_assert(offsetof(screen_block, cursor_column) == 0x00);
static_assert(offsetof(screen_block, cursor_row) == 0x01);
static_assert(offsetof(screen_block, extended_memory_kib) == 0x02);
static_assert(offsetof(screen_block, video_page) == 0x04);
static_assert(offsetof(screen_block, video_mode) == 0x06);
static_assert(offsetof(screen_block, text_columns) == 0x07);
static_assert(offsetof(screen_block, video_flags) == 0x08);
static_assert(offsetof(screen_block, ega_info) == 0x0a);
static_assert(offsetof(screen_block, text_rows) == 0x0e);
static_assert(offsetof(screen_block, display_kind) == 0x0f);
static_assert(offsetof(screen_block, font_height) == 0x10);
static_assert(offsetof(screen_block, fb_width) == 0x12);
static_assert(offsetof(screen_block, fb_height) == 0x14);
static_assert(offsetof(screen_block, fb_depth) == 0x16);
static_assert(offsetof(screen_block, fb_base_low) == 0x18);
static_assert(offsetof(screen_block, fb_size) == 0x1c);
static_assert(offsetof(screen_block, fb_line_bytes) == 0x24);
static_assert(offsetof(screen_block, red_bits) == 0x26);
static_assert(offsetof(screen_block, red_shift) == 0x27);
static_assert(offsetof(screen_block, green_bits) == 0x28);
static_assert(offsetof(screen_block, green_shift) == 0x29);
static_assert(offsetof(screen_block, blue_bits) == 0x2a);
static_assert(offsetof(screen_block, blue_shift) == 0x2b);
static_assert(offsetof(screen_block, spare_bits) == 0x2c);
static_assert(offsetof(screen_block, spare_shift) == 0x2d);
static_assert(offsetof(screen_block, vesa_pm_segment) == 0x2e);
static_assert(offsetof(screen_block, vesa_pm_offset) == 0x30);
static_assert(offsetof(screen_block, fb_pages) == 0x32);
static_assert(offsetof(screen_block, vesa_mode_attributes) == 0x34);
static_assert(offsetof(screen_block, fb_caps) == 0x36);
static_assert(offsetof(screen_block, fb_base_high) == 0x3a);

constexpr u8 VIDEO_MODE_MONOCHROME_TEXT = 7;
constexpr u8 VIDEO_FLAG_NO_CURSOR = 0x01;
constexpr u8 DISPLAY_KIND_VGA_TEXT = 0x01;
constexpr u8 DISPLAY_KIND_VESA_LFB = 0x23;
constexpr u8 DISPLAY_KIND_EFI_FB = 0x70;
constexpr u32 FB_CAP_FROM_FIRMWARE = 0x01;
constexpr u32 FB_CAP_BASE_HIGH_VALID = 0x02;

// Firmware block: which EFI firmware started us and where its tables are.
struct [[gnu::packed]] firmware_info {
    u8 loader_signature[4];
    u32 fw_table_low;
    u32 map_desc_size;
    u32 map_desc_version;
    u32 map_addr_low;
    u32 map_bytes;
    u32 fw_table_high;
    u32 map_addr_high;
};
static_assert(sizeof(firmware_info) == 32);
static_assert(offsetof(firmware_info, loader_signature) == 0x00);
static_assert(offsetof(firmware_info, fw_table_low) == 0x04);
static_assert(offsetof(firmware_info, map_desc_size) == 0x08);
static_assert(offsetof(firmware_info, map_desc_version) == 0x0c);
static_assert(offsetof(firmware_info, map_addr_low) == 0x10);
static_assert(offsetof(firmware_info, map_bytes) == 0x14);
static_assert(offsetof(firmware_info, fw_table_high) == 0x18);
static_assert(offsetof(firmware_info, map_addr_high) == 0x1c);

constexpr u8 LOADER_SIGNATURE_EFI64[4] = {'E', 'L', '6', '4'};
constexpr u8 LOADER_SIGNATURE_EFI32[4] = {'E', 'L', '3', '2'};

// One address-map entry; the types are the ACPI address-range types.
struct [[gnu::packed]] address_range_entry {
    u64 address;
    u64 size;
    u32 type;
};
static_assert(sizeof(address_range_entry) == 20);
static_assert(offsetof(address_range_entry, address) == 0);
static_assert(offsetof(address_range_entry, size) == 8);
static_assert(offsetof(address_range_entry, type) == 16);

constexpr u32 ADDRESS_RANGE_USABLE = 1;
constexpr u32 ADDRESS_RANGE_RESERVED = 2;
constexpr u32 ADDRESS_RANGE_ACPI_RECLAIMABLE = 3;
constexpr u32 ADDRESS_RANGE_ACPI_NVS = 4;
constexpr u32 ADDRESS_RANGE_UNUSABLE = 5;
constexpr u32 ADDRESS_RANGE_PERSISTENT = 7;

constexpr u32 ADDRESS_MAP_CAPACITY = 128;
constexpr u32 DISK_INFO_CAPACITY = 6;
constexpr u32 MBR_SIGNATURE_CAPACITY = 16;

// One BIOS enhanced-disk record of disk_info_table.
struct [[gnu::packed]] disk_info_record {
    u8 drive_number;
    u8 edd_version;
    u16 interface_support;
    u16 legacy_max_cylinder;
    u8 legacy_max_head;
    u8 legacy_sectors_per_track;
    u8 drive_parameters[74];
};
static_assert(sizeof(disk_info_record) == 82);
static_assert(offsetof(disk_info_record, drive_number) == 0);
static_assert(offsetof(disk_info_record, edd_version) == 1);
static_assert(offsetof(disk_info_record, interface_support) == 2);
static_assert(offsetof(disk_info_record, legacy_max_cylinder) == 4);
static_assert(offsetof(disk_info_record, legacy_max_head) == 6);
static_assert(offsetof(disk_info_record, legacy_sectors_per_track) == 7);
static_assert(offsetof(disk_info_record, drive_parameters) == 8);

// The boot parameter record. reserved_* members are gaps of the format: no
// code of the system reads or writes them, and a fresh record has them zero.
struct [[gnu::packed]] boot_record {
    screen_block screen;                         // 0x000
    u8 reserved_040[20];                         // 0x040, kept by the scrub
    u8 reserved_054[4];
    u8 reserved_058[8];                          // 0x058, kept by the scrub
    u32 speedstep_info[4];                       // 0x060
    u64 rsdp_address;                            // 0x070
    u8 reserved_078[8];
    u8 reserved_080[16];                         // 0x080-0x0bf, kept by the scrub
    u8 reserved_090[16];
    u8 reserved_0a0[16];
    u8 reserved_0b0[16];
    u32 initrd_base_high;                        // 0x0c0
    u32 initrd_size_high;                        // 0x0c4
    u32 cmdline_high;                            // 0x0c8
    u8 reserved_0cc[0x13c - 0x0cc];
    u32 cc_blob_pointer;                         // 0x13c
    u8 edid_block[128];                          // 0x140
    firmware_info firmware;                      // 0x1c0
    u32 alt_memory_kib;                          // 0x1e0
    u32 scratch_word;                            // 0x1e4
    u8 address_map_count;                        // 0x1e8
    u8 disk_info_count;                          // 0x1e9
    u8 mbr_signature_count;                      // 0x1ea
    u8 keyboard_status;                          // 0x1eb
    u8 secure_boot_state;                        // 0x1ec
    u8 reserved_1ed[2];
    u8 stale_marker;                             // 0x1ef
    u8 reserved_1f0;
    loader_header header;                        // 0x1f1
    u8 reserved_26c[0x290 - 0x26c];
    u32 mbr_signatures[MBR_SIGNATURE_CAPACITY];  // 0x290
    address_range_entry address_map[ADDRESS_MAP_CAPACITY];  // 0x2d0
    u8 reserved_cd0[0xd00 - 0xcd0];
    disk_info_record disk_info_table[DISK_INFO_CAPACITY];   // 0xd00
    u8 reserved_eec[0x1000 - 0xeec];
};
static_assert(sizeof(boot_record) == BOOT_RECORD_SIZE);
static_assert(offsetof(boot_record, screen) == 0x000);
static_assert(offsetof(boot_record, reserved_040) == 0x040);
static_assert(offsetof(boot_record, reserved_058) == 0x058);
static_assert(offsetof(boot_record, speedstep_info) == 0x060);
static_assert(offsetof(boot_record, rsdp_address) == 0x070);
static_assert(offsetof(boot_record, reserved_080) == 0x080);
static_assert(offsetof(boot_record, reserved_090) == 0x090);
static_assert(offsetof(boot_record, reserved_0a0) == 0x0a0);
static_assert(offsetof(boot_record, reserved_0b0) == 0x0b0);
static_assert(offsetof(boot_record, initrd_base_high) == 0x0c0);
static_assert(offsetof(boot_record, initrd_size_high) == 0x0c4);
static_assert(offsetof(boot_record, cmdline_high) == 0x0c8);
static_assert(offsetof(boot_record, cc_blob_pointer) == 0x13c);
static_assert(offsetof(boot_record, edid_block) == 0x140);
static_assert(offsetof(boot_record, firmware) == 0x1c0);
static_assert(offsetof(boot_record, alt_memory_kib) == 0x1e0);
static_assert(offsetof(boot_record, scratch_word) == 0x1e4);
static_assert(offsetof(boot_record, address_map_count) == 0x1e8);
static_assert(offsetof(boot_record, disk_info_count) == 0x1e9);
static_assert(offsetof(boot_record, mbr_signature_count) == 0x1ea);
static_assert(offsetof(boot_record, keyboard_status) == 0x1eb);
static_assert(offsetof(boot_record, secure_boot_state) == 0x1ec);
static_assert(offsetof(boot_record, stale_marker) == STALE_MARKER_OFFSET);
static_assert(offsetof(boot_record, header) == LOADER_HEADER_OFFSET);
static_assert(offsetof(boot_record, mbr_signatures) == 0x290);
static_assert(offsetof(boot_record, address_map) == 0x2d0);
static_assert(offsetof(boot_record, disk_info_table) == 0xd00);
static_assert(offsetof(boot_record, reserved_eec) == 0xeec);
// The offsets the entry assembly uses.
static_assert(offsetof(boot_record, scratch_word) == BOOT_RECORD_SCRATCH_WORD);
static_assert(LOADER_HEADER_OFFSET + offsetof(loader_header, placement_alignment) ==
              BOOT_RECORD_PLACEMENT_ALIGNMENT);
static_assert(LOADER_HEADER_OFFSET + offsetof(loader_header, unpack_area_size) == BOOT_RECORD_UNPACK_AREA_SIZE);

constexpr u8 SECURE_BOOT_UNSET = 0;
constexpr u8 SECURE_BOOT_UNDETERMINED = 1;
constexpr u8 SECURE_BOOT_DISABLED = 2;
constexpr u8 SECURE_BOOT_ENABLED = 3;

// Header of a node of the setup-node list (head: header.setup_node_list).
// The node's data, `length` bytes, follows the header directly.
struct [[gnu::packed]] setup_node {
    u64 next;    // physical address of the next node, 0 = last
    u32 type;
    u32 length;  // bytes of data after this header

    u8* data() { return reinterpret_cast<u8*>(this + 1); }
    const u8* data() const { return reinterpret_cast<const u8*>(this + 1); }
};
static_assert(sizeof(setup_node) == 16);
static_assert(offsetof(setup_node, next) == 0x00);
static_assert(offsetof(setup_node, type) == 0x08);
static_assert(offsetof(setup_node, length) == 0x0c);

constexpr u32 SETUP_NODE_EXTRA_ADDRESS_MAP = 1;  // address_range_entry items beyond 128
constexpr u32 SETUP_NODE_PCI_ROM = 3;
constexpr u32 SETUP_NODE_EFI_INFO = 4;            // u64 at data offset 16: config tables
constexpr u32 SETUP_NODE_APPLE_PROPERTIES = 5;
constexpr u32 SETUP_NODE_CC_BLOB = 7;             // u32 at data offset 0: cc_blob address

// A setup node of type SETUP_NODE_PCI_ROM: a PCI option ROM the firmware
// held in memory, with the device it belongs to; rom_size bytes of the ROM
// image follow.
struct [[gnu::packed]] pci_rom_node {
    setup_node node;  // length = rom_size + 0x30
    u16 vendor;
    u16 devid;
    u8 reserved_14[4];
    u64 rom_size;
    u64 segment;
    u64 bus;
    u64 device;
    u64 function;

    u8* rom() { return reinterpret_cast<u8*>(this + 1); }
    const u8* rom() const { return reinterpret_cast<const u8*>(this + 1); }
};
static_assert(sizeof(pci_rom_node) == 0x40);
static_assert(offsetof(pci_rom_node, vendor) == 0x10);
static_assert(offsetof(pci_rom_node, devid) == 0x12);
static_assert(offsetof(pci_rom_node, rom_size) == 0x18);
static_assert(offsetof(pci_rom_node, segment) == 0x20);
static_assert(offsetof(pci_rom_node, bus) == 0x28);
static_assert(offsetof(pci_rom_node, device) == 0x30);
static_assert(offsetof(pci_rom_node, function) == 0x38);

// One range of the record that survives the scrub.
struct [[gnu::packed]] boot_field_range {
    u32 offset;
    u32 length;
};
static_assert(sizeof(boot_field_range) == 8);

constexpr u32 PRESERVED_BOOT_FIELD_COUNT = 20;
extern "C" const boot_field_range preserved_boot_fields[PRESERVED_BOOT_FIELD_COUNT];

// When the loader marked the record stale (stale_marker non-zero), clears
// every byte outside preserved_boot_fields, the marker included; a record not
// marked stale is left untouched.
void scrub_boot_record(boot_record* record);

// Address of the boot_record in use, 0 until a path sets it.
extern "C" u64 boot_record_ptr;
