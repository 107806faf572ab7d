// The BIOS card: text modes the BIOS sets by number, found by setting each
// BIOS mode from 0x14 to 0x7f in turn (only when the user asks for "scan").
#include "boot/setup/console.h"
#include "boot/setup/far_memory.h"
#include "boot/setup/heap.h"
#include "boot/setup/setup.h"
#include "boot/setup/video_cards.h"

namespace {

constexpr u8 FIRST_SCANNED_MODE = 0x14;
constexpr u8 LAST_SCANNED_MODE = 0x7f;

constexpr u8 ATTRIBUTE_MODE_CONTROL = 0x10;  // bit 0: graphics
constexpr u8 GRAPHICS_MISC = 0x06;           // bit 0: graphics
constexpr u8 CRTC_CURSOR_LOW = 0x0f;
// Input status 1 lies 6 ports above the CRTC pair (0x3da, 0x3ba); reading it
// makes port 0x3c0 take an index next.
constexpr u16 INPUT_STATUS_FROM_CRTC = 6;

// What the BIOS set looks like text: no graphics bit in the attribute or
// graphics controller, and the cursor at the start of the screen. A mode set
// leaves the attribute port waiting for a register value, so it is set back
// to the index first.
bool looks_like_text(u16 crtc) {
    setup_port_table.read8(u16(crtc + INPUT_STATUS_FROM_CRTC));
    return (vga_read_register(VGA_ATTRIBUTE_PORT, ATTRIBUTE_MODE_CONTROL) & 0x01) == 0 &&
           (vga_read_register(VGA_GRAPHICS_PORT, GRAPHICS_MISC) & 0x01) == 0 && vga_read_register(crtc, CRTC_CURSOR_LOW) == 0;
}

}  // namespace

int bios_set_mode(u8 mode) {
    video_bios(mode);
    bios_registers regs;
    video_bios(0x0f00, 0, 0, &regs);
    restore_screen_flag = 1;
    const u8 now = regs.al & 0x7f;
    if (now == mode)
        return 0;
    const u8 kept = setup_boot_record.screen.video_mode;
    if (now != kept)
        video_bios(kept);
    return -1;
}

int bios_card_set_mode(const video_mode_entry& entry) { return bios_set_mode(u8(entry.mode_id & 0xff)); }

u16 bios_probe() {
    if (adapter_kind != ADAPTER_EGA && adapter_kind != ADAPTER_VGA)
        return 0;
    const u8 kept = setup_boot_record.screen.video_mode;
    const u16 crtc = vga_crtc_port();
    video_card& card = video_cards[VIDEO_CARD_BIOS];
    card.modes = static_cast<const video_mode_entry*>(setup_heap_alloc(0, 0, alignof(video_mode_entry)));
    u16 count = 0;
    for (u8 mode = FIRST_SCANNED_MODE; mode <= LAST_SCANNED_MODE; ++mode) {
        if (setup_heap_free() < sizeof(video_mode_entry))
            break;
        if (mode_is_listed(u16(BIOS_MODE_BASE + mode)) || bios_set_mode(mode) != 0 || !looks_like_text(crtc))
            continue;
        const video_mode_entry entry{u16(BIOS_MODE_BASE + mode), far_read16(BDA_SEGMENT, BDA_TEXT_COLUMNS),
                                     u16(far_read8(BDA_SEGMENT, BDA_TEXT_ROWS_LESS_ONE) + 1), 0};
        *setup_heap_alloc_records<video_mode_entry>(1) = entry;
        ++count;
    }
    bios_set_mode(kept);
    return count;
}
