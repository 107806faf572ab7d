// The display step: the current mode is kept and described in the record.
#include "boot/setup/bios.h"
#include "boot/setup/far_memory.h"
#include "boot/setup/setup.h"
#include "boot/setup/video.h"

namespace {

// The BIOS data area's video fields.
constexpr u16 BDA_SEGMENT = 0x0000;
constexpr u16 BDA_TEXT_COLUMNS = 0x044a;
constexpr u16 BDA_FONT_HEIGHT = 0x0485;
// Without knowing the adapter, the text rows of the data area cannot be
// trusted (CGA and MDA BIOSes do not keep them).
constexpr u8 DEFAULT_TEXT_ROWS = 25;

constexpr u8 CURSOR_DISABLED = 0x20;  // CH bit 5

}  // namespace

void store_cursor() {
    bios_registers regs;
    init_bios_registers(&regs);
    regs.ah = 0x03;
    regs.bh = 0;
    bios_call(0x10, regs, &regs);
    screen_block& screen = setup_boot_record.screen;
    screen.cursor_column = regs.dl;
    screen.cursor_row = regs.dh;
    if ((regs.ch & CURSOR_DISABLED) != 0 || (regs.cl & 0x1f) < (regs.ch & 0x1f))
        screen.video_flags |= VIDEO_FLAG_NO_CURSOR;
}

void store_screen_params() {
    store_cursor();
    bios_registers regs;
    init_bios_registers(&regs);
    regs.ah = 0x0f;
    bios_call(0x10, regs, &regs);
    screen_block& screen = setup_boot_record.screen;
    screen.video_mode = regs.al & 0x7f;
    screen.video_page = regs.bh;
    screen.font_height = far_read16(BDA_SEGMENT, BDA_FONT_HEIGHT);
    screen.text_columns = u8(far_read16(BDA_SEGMENT, BDA_TEXT_COLUMNS));
    screen.text_rows = DEFAULT_TEXT_ROWS;
}

void video_mode_setup() { store_screen_params(); }
