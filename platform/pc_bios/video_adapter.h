// A display adapter and its video BIOS for the setup's host tests: INT 10h
// (mode set and query, cursor, fonts, EGA and VGA information, the VBE
// functions 4F00-4F02, 4F08, 4F0A and 4F15), text memory in the modelled low
// megabyte, and the VGA registers behind ports 0x3b4/0x3d4 (CRTC), 0x3c0
// (attribute), 0x3c2/0x3cc (miscellaneous output), 0x3ce (graphics) and
// 0x3ba/0x3da (input status 1).
//
// Written from the published IBM EGA/VGA BIOS interface, the VGA register
// reference and VESA BIOS Extensions 1.2-3.0 and E-DDC.
#pragma once

#include <array>
#include <map>
#include <vector>

#include "boot/core/types.h"

namespace pc_bios {

// The adapter the BIOS reports. A CGA or MDA BIOS answers none of the EGA
// and VGA functions; an EGA BIOS answers 12h but not 1Ah.
enum class adapter_type { cga, mda, ega, vga };

struct vbe_mode_description {
    u16 number;
    u16 attributes;
    u16 width;
    u16 height;
    u8 bits_per_pixel;
    u8 memory_model;  // 0 text, 4 packed pixel, 6 direct colour
    u8 planes = 1;
    u8 image_pages = 1;
    std::array<u8, 8> channels{};  // red, green, blue, reserved: size, position
};

// Common mode attributes: supported text with BIOS output; supported colour
// graphics with a linear framebuffer.
constexpr u16 VBE_TEXT_ATTRIBUTES = 0x0f;
constexpr u16 VBE_LFB_ATTRIBUTES = 0x9b;

struct video_adapter {
    adapter_type type = adapter_type::vga;

    // BIOS modes: the current one, and extra text modes the BIOS sets by
    // number besides the standard ones (mode -> columns, rows).
    u8 mode = 3;
    std::map<u8, std::pair<u16, u16>> extra_text_modes;
    std::map<u8, std::pair<u16, u16>> extra_graphics_modes;
    // Modes the BIOS says it set while it set another (mode -> what it sets).
    std::map<u8, u8> misbehaving_modes;
    // Registers a mode set leaves otherwise than a plain text or graphics
    // mode would (mode -> value): graphics controller 06h (bit 0: graphics)
    // and CRTC 0Fh (cursor location low).
    std::map<u8, u8> graphics_misc_after_set;
    std::map<u8, u8> cursor_low_after_set;
    u16 scan_lines_next_mode = 400;  // 12h BL=30h chooses it for the next mode set
    u8 cursor_column = 0, cursor_row = 0;
    u16 cursor_shape = 0x0607;
    // 12h BL=34h turns cursor emulation on (AL=0) or off (AL=1): while it is
    // on, the BIOS maps a shape given for an 8-line cell onto the character
    // cell. Each shape set with 01h is logged with the emulation then.
    bool cursor_emulation = true;
    struct shape_set {
        u16 shape;
        bool emulated;
        bool operator==(const shape_set&) const = default;
    };
    std::vector<shape_set> cursor_shape_sets;
    // 12h BL=20h: the print-screen handler that knows the rows in use.
    bool alternate_print_screen = false;
    u32 mode_sets = 0;

    // VGA registers.
    std::array<u8, 0x19> crtc{};
    std::array<u8, 0x15> attribute{};
    std::array<u8, 0x09> graphics{};
    u8 misc_output = 0x67;
    u8 crtc_index = 0, attribute_index = 0, graphics_index = 0;
    // Port 0x3c0 takes an index and a register value in turn; a read of
    // input status 1 sets it back to the index. A mode set leaves it waiting
    // for a value: the BIOS's last write there is the index that turns the
    // display on again.
    bool attribute_awaits_value = false;
    u32 attribute_value_writes = 0;   // register values written through 0x3c0
    std::vector<u8> attribute_reads;  // the index in force at each read of 0x3c1
    u32 locked_crtc_writes = 0;  // writes to 0-7 dropped by the protect bit

    // VBE: none when vbe_version is 0.
    u16 vbe_version = 0x0300;
    bool dac_switchable = true;    // the controller block's capability bit
    bool dac_switch_works = true;  // what 4F08h then does
    u8 dac_bits = 6;
    u16 total_memory_64k = 256;
    u32 framebuffer = 0xe0000000;
    std::vector<vbe_mode_description> vbe_modes;
    // Where 4F00 puts the mode list: inside the caller's block at 0x22 (a
    // VBE 2.0+ habit), or at list_segment:list_offset.
    bool list_in_block = true;
    u16 list_segment = 0xc000, list_offset = 0x0100;
    bool list_terminated = true;
    u16 vbe_mode = 0;       // last set with 4F02, with its flag bits
    u32 vbe_mode_sets = 0;
    bool pm_interface = true;
    u16 pm_segment = 0xc000, pm_offset = 0x4321;
    bool edid = true;
    std::array<u8, 128> edid_block{};
    // What the caller's block held in its first four bytes at 4F00 ("VBE2"
    // asks a 2.0+ BIOS for 512 bytes).
    std::array<char, 4> preset_signature{};

    // Scan lines shown, as a monitor sees them: the CRTC vertical display end
    // (register 12h with bits 8 and 9 from register 07h) plus one.
    u32 displayed_lines() const;
    bool graphics_mode() const;
    u16 text_segment() const { return type == adapter_type::mda || mode == 7 ? 0xb000 : 0xb800; }
};

video_adapter& video();

// Plugs a fresh adapter of the type into the current machine (after reset()):
// its BIOS services and ports, a standard VBE mode list for a VGA, and the
// BIOS mode of its type set (7 for MDA, else 3).
void install_video_adapter(adapter_type type);

// The 16-bit cell at column, row of the adapter's text memory.
u16 text_cell(u32 column, u32 row);
void put_text(u32 column, u32 row, const char* text, u8 attribute = 0x07);

}  // namespace pc_bios
