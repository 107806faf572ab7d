// The setup program's video card drivers: VGA (with EGA and CGA/MDA/HGC),
// VESA (VBE BIOS extensions) and BIOS (plain BIOS mode numbers found by a
// trial scan). Each probe builds its card's mode list, each set_mode sets a
// mode of it; all BIOS calls go through bios_call, all port access through
// setup_port_table.
#pragma once

#include "boot/core/types.h"
#include "boot/setup/video.h"

// ---- VGA ----

u16 vga_probe();
int vga_set_mode(const video_mode_entry& entry);
// 0x3d4 when the miscellaneous output register selects colour, else 0x3b4.
u16 vga_crtc_port();
void vga_8point_font();
void vga_14point_font();
void vga_480_scan_lines();
void vga_vertical_end(u16 lines);
// The vertical display end for the font and rows now in use (a mode number
// with VIDEO_MODE_RECALC).
void vga_recalc_vertical();

// Register i of an index/data port pair: the index written to port, the
// value read from port + 1; a write is one 16-bit write of value:index.
u8 vga_read_register(u16 port, u8 index);
void vga_write_register(u16 port, u8 index, u8 value);

constexpr u16 VGA_ATTRIBUTE_PORT = 0x3c0;
constexpr u16 VGA_MISC_WRITE_PORT = 0x3c2;
constexpr u16 VGA_MISC_READ_PORT = 0x3cc;
constexpr u16 VGA_GRAPHICS_PORT = 0x3ce;
constexpr u16 VGA_CRTC_COLOUR_PORT = 0x3d4;
constexpr u16 VGA_CRTC_MONO_PORT = 0x3b4;

// ---- VESA ----

// The two VBE blocks, at their published offsets.
struct [[gnu::packed]] vbe_controller_block {
    char signature[4];      // "VESA"
    u16 version;            // BCD, 0x0300 = 3.0
    u32 oem_string;
    u32 capabilities;       // bit 0: the DAC can be switched to 8 bits
    u16 mode_list_offset;
    u16 mode_list_segment;
    u16 total_memory;       // in 64 KiB units
    u8 rest[236];
};
static_assert(sizeof(vbe_controller_block) == 256);
static_assert(offsetof(vbe_controller_block, version) == 0x04);
static_assert(offsetof(vbe_controller_block, capabilities) == 0x0a);
static_assert(offsetof(vbe_controller_block, mode_list_offset) == 0x0e);
static_assert(offsetof(vbe_controller_block, mode_list_segment) == 0x10);
static_assert(offsetof(vbe_controller_block, total_memory) == 0x12);

struct [[gnu::packed]] vbe_mode_block {
    u16 attributes;
    u8 windows[14];
    u16 line_bytes;
    u16 width;
    u16 height;
    u8 cell_width;
    u8 cell_height;
    u8 planes;
    u8 bits_per_pixel;
    u8 banks;
    u8 memory_model;
    u8 bank_size;
    u8 image_pages;
    u8 reserved_1e;
    u8 channels[8];         // red, green, blue, reserved: size, position
    u8 direct_colour_info;
    u32 framebuffer;
    u8 rest[212];
};
static_assert(sizeof(vbe_mode_block) == 256);
static_assert(offsetof(vbe_mode_block, line_bytes) == 0x10);
static_assert(offsetof(vbe_mode_block, width) == 0x12);
static_assert(offsetof(vbe_mode_block, height) == 0x14);
static_assert(offsetof(vbe_mode_block, planes) == 0x18);
static_assert(offsetof(vbe_mode_block, bits_per_pixel) == 0x19);
static_assert(offsetof(vbe_mode_block, memory_model) == 0x1b);
static_assert(offsetof(vbe_mode_block, image_pages) == 0x1d);
static_assert(offsetof(vbe_mode_block, channels) == 0x1f);
static_assert(offsetof(vbe_mode_block, framebuffer) == 0x28);

extern vbe_controller_block vbe_controller_info;
extern vbe_mode_block vbe_mode_info;

constexpr u16 VESA_MODE_BASE = 0x200;  // menu id = VESA_MODE_BASE + VBE mode
constexpr u16 VBE_SUCCESS = 0x004f;

u16 vesa_probe();
int vesa_set_mode(const video_mode_entry& entry);
// The display's identification block into the record's edid_block.
void store_edid();

// ---- BIOS ----

constexpr u16 BIOS_MODE_BASE = 0x100;  // menu id = BIOS_MODE_BASE + BIOS mode

u16 bios_probe();
// Sets BIOS mode n and reads it back: 0, or -1 when the BIOS ended up in
// another mode (the mode the record names is set again then).
int bios_set_mode(u8 mode);
int bios_card_set_mode(const video_mode_entry& entry);
