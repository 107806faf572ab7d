// The VESA card: the VBE BIOS's modes, its text and linear-framebuffer
// graphics modes, the framebuffer description in the screen_block, and the
// display's EDID block.
#include "boot/core/string.h"
#include "boot/setup/far_memory.h"
#include "boot/setup/heap.h"
#include "boot/setup/setup.h"
#include "boot/setup/video_cards.h"

// Function 0x4f00 writes 256 bytes here (the caller presets no "VBE2", so a
// VBE 2.0+ BIOS keeps to the 1.x size) and may place the mode list inside
// them: the block stays untouched while the list is walked.
SETUP_DATA vbe_controller_block vbe_controller_info;
SETUP_DATA vbe_mode_block vbe_mode_info;

namespace {

constexpr u16 VBE_MODE_LIST_END = 0xffff;
constexpr u16 VBE_HIGHEST_MODE = 0x1ff;
constexpr u16 VBE_LINEAR_FRAMEBUFFER = 0x4000;  // with the mode number of 0x4f02
constexpr u16 VBE_VERSION_MODES = 0x0102;
constexpr u16 VBE_VERSION_EDID = 0x0200;

// Attribute masks: a supported text mode with BIOS output, and a supported
// colour graphics mode with a linear framebuffer.
constexpr u16 TEXT_MASK = 0x15, TEXT_VALUE = 0x05;
constexpr u16 GRAPHICS_MASK = 0x99, GRAPHICS_VALUE = 0x99;
constexpr u8 MODEL_PACKED_PIXEL = 4;
constexpr u8 MODEL_DIRECT_COLOUR = 6;
constexpr u8 DAC_SWITCHABLE = 0x01;
constexpr u8 DEFAULT_DAC_BITS = 6;

constexpr u16 EDID_BYTES = 128;
constexpr u8 EDID_UNSET = 0x13;

bool text_mode(u16 attributes) { return (attributes & TEXT_MASK) == TEXT_VALUE; }
bool graphics_mode(u16 attributes) { return (attributes & GRAPHICS_MASK) == GRAPHICS_VALUE; }

// INT 10h with a VBE function; ES:DI = the setup's object when given.
u16 vbe_call(u16 function, bios_registers& regs, void* block = nullptr) {
    regs.ax = function;
    if (block != nullptr)
        regs.di = setup_offset(block);
    bios_call(0x10, regs, &regs);
    return regs.ax;
}

bool read_mode_info(u16 mode) {
    boot::memset(&vbe_mode_info, 0, sizeof(vbe_mode_info));
    bios_registers regs;
    init_bios_registers(&regs);
    regs.cx = mode;
    return vbe_call(0x4f01, regs, &vbe_mode_info) == VBE_SUCCESS;
}

// The mode's list entry, or depth 0xffff when the card cannot use it.
video_mode_entry classify_mode(u16 mode) {
    const vbe_mode_block& info = vbe_mode_info;
    video_mode_entry entry{u16(VESA_MODE_BASE + mode), info.width, info.height, 0};
    if (text_mode(info.attributes))
        return entry;
    if (graphics_mode(info.attributes) && (info.memory_model == MODEL_PACKED_PIXEL || info.memory_model == MODEL_DIRECT_COLOUR) &&
        info.planes == 1) {
        entry.depth = info.bits_per_pixel;
        return entry;
    }
    entry.depth = 0xffff;
    return entry;
}

void describe_framebuffer() {
    const vbe_mode_block& info = vbe_mode_info;
    screen_block& screen = setup_boot_record.screen;
    screen.display_kind = DISPLAY_KIND_VESA_LFB;
    screen.vesa_mode_attributes = info.attributes;
    screen.fb_line_bytes = info.line_bytes;
    screen.fb_width = info.width;
    screen.fb_height = info.height;
    screen.fb_depth = info.bits_per_pixel;
    screen.fb_pages = info.image_pages;
    screen.fb_base_low = info.framebuffer;
    boot::memcpy(&screen.red_bits, info.channels, sizeof(info.channels));
    // The count as the controller reports it, in 64 KiB units.
    screen.fb_size = vbe_controller_info.total_memory;

    bios_registers regs;
    if (info.bits_per_pixel <= 8) {
        // A palette mode: every channel is as wide as the DAC.
        u8 dac_bits = DEFAULT_DAC_BITS;
        if ((vbe_controller_info.capabilities & DAC_SWITCHABLE) != 0) {
            init_bios_registers(&regs);
            regs.bx = 0x0800;  // BL = 0 set, BH = 8 bits
            if (vbe_call(0x4f08, regs) == VBE_SUCCESS)
                dac_bits = regs.bh;
        }
        screen.red_bits = screen.green_bits = screen.blue_bits = screen.spare_bits = dac_bits;
        screen.red_shift = screen.green_shift = screen.blue_shift = screen.spare_shift = 0;
    }

    init_bios_registers(&regs);
    regs.bl = 0;
    if (vbe_call(0x4f0a, regs) == VBE_SUCCESS) {
        screen.vesa_pm_segment = regs.es;
        screen.vesa_pm_offset = regs.di;
    }
}

}  // namespace

u16 vesa_probe() {
    video_card& card = video_cards[VIDEO_CARD_VESA];
    card.modes = static_cast<const video_mode_entry*>(setup_heap_alloc(0, 0, alignof(video_mode_entry)));
    bios_registers regs;
    init_bios_registers(&regs);
    if (vbe_call(0x4f00, regs, &vbe_controller_info) != VBE_SUCCESS ||
        bytes_differ(vbe_controller_info.signature, "VESA", 4) || vbe_controller_info.version < VBE_VERSION_MODES)
        return 0;

    u16 count = 0;
    const u16 segment = vbe_controller_info.mode_list_segment;
    const u32 start = vbe_controller_info.mode_list_offset;
    // A list without its terminator ends where its segment does, never
    // wrapping to the segment's start; one the BIOS placed inside our block
    // ends with the block, before the data, heap and stack that follow it.
    u32 end = 0x10000;
    const u32 list = u32(segment) * 16 + start;
    const u32 block = setup_linear(&vbe_controller_info);
    const u32 block_end = block + sizeof(vbe_controller_info);
    if (list >= block && list < block_end && start + (block_end - list) < end)
        end = start + (block_end - list);
    for (u32 offset = start; offset + 2 <= end; offset += 2) {
        const u16 mode = far_read16(segment, u16(offset));
        if (mode == VBE_MODE_LIST_END)
            break;
        if (setup_heap_free() < sizeof(video_mode_entry))
            break;
        if (mode > VBE_HIGHEST_MODE || !read_mode_info(mode))
            continue;
        const video_mode_entry entry = classify_mode(mode);
        if (entry.depth == 0xffff)
            continue;
        *setup_heap_alloc_records<video_mode_entry>(1) = entry;
        ++count;
    }
    return count;
}

int vesa_set_mode(const video_mode_entry& entry) {
    u16 mode = u16(entry.mode_id - VESA_MODE_BASE);
    if (!read_mode_info(mode))
        return -1;
    const u16 attributes = vbe_mode_info.attributes;
    bool graphics = false;
    if (!text_mode(attributes)) {
        if (!graphics_mode(attributes))
            return -1;
        graphics = true;
        mode |= VBE_LINEAR_FRAMEBUFFER;
    }
    bios_registers regs;
    init_bios_registers(&regs);
    regs.bx = mode;
    if (vbe_call(0x4f02, regs) != VBE_SUCCESS)
        return -1;
    graphic_mode = graphics;
    if (!graphics) {
        forced_columns = entry.columns;
        forced_rows = entry.rows;
        restore_screen_flag = 1;
        return 0;
    }
    describe_framebuffer();
    return 0;
}

void store_edid() {
    boot::memset(setup_boot_record.edid_block, EDID_UNSET, EDID_BYTES);
    if (vbe_controller_info.version < VBE_VERSION_EDID)
        return;
    bios_registers regs;
    init_bios_registers(&regs);
    regs.bx = 0;  // capabilities, with ES:DI = 0000:0000
    regs.es = 0;
    if (vbe_call(0x4f15, regs) != VBE_SUCCESS)
        return;
    init_bios_registers(&regs);
    regs.bx = 1;  // read block 0 (CX, DX = 0)
    vbe_call(0x4f15, regs, setup_boot_record.edid_block);
}
