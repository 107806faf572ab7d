// The VGA card: which adapter the BIOS has (CGA/MDA/HGC, EGA or VGA), its
// fixed text modes, and the font and CRTC programming that makes them.
#include "boot/setup/console.h"
#include "boot/setup/far_memory.h"
#include "boot/setup/setup.h"
#include "boot/setup/video_cards.h"

namespace {

constexpr video_mode_entry CGA_MODES[] = {{0x0f00, 80, 25, 0}};
constexpr video_mode_entry EGA_MODES[] = {{0x0f00, 80, 25, 0}, {0x0f01, 80, 43, 0}};
constexpr video_mode_entry VGA_MODES[] = {
    {0x0f00, 80, 25, 0}, {0x0f01, 80, 50, 0}, {0x0f02, 80, 43, 0}, {0x0f03, 80, 28, 0},
    {0x0f05, 80, 30, 0}, {0x0f06, 80, 34, 0}, {0x0f07, 80, 60, 0},
};

struct adapter_modes {
    const char* name;
    const video_mode_entry* modes;
    u16 count;
};
constexpr adapter_modes ADAPTER_MODES[] = {  // by adapter_kind
    {"CGA/MDA/HGC", CGA_MODES, sizeof(CGA_MODES) / sizeof(CGA_MODES[0])},
    {"EGA", EGA_MODES, sizeof(EGA_MODES) / sizeof(EGA_MODES[0])},
    {"VGA", VGA_MODES, sizeof(VGA_MODES) / sizeof(VGA_MODES[0])},
};

// CRTC registers.
constexpr u8 CRTC_OVERFLOW = 0x07;
constexpr u8 CRTC_VERTICAL_RETRACE_END = 0x11;
constexpr u8 CRTC_VERTICAL_DISPLAY_END = 0x12;
constexpr u8 CRTC_PROTECT = 0x80;  // in the retrace end: registers 0-7 locked

struct crtc_setting {
    u8 index;
    u8 value;
};
// In this order: the retrace end first, as it also unlocks registers 0-7.
constexpr crtc_setting CRTC_480_LINES[] = {
    {CRTC_VERTICAL_RETRACE_END, 0x0c},
    {0x06, 0x0b},  // vertical total
    {CRTC_OVERFLOW, 0x3e},
    {0x10, 0xea},  // vertical retrace start
    {CRTC_VERTICAL_DISPLAY_END, 0xdf},
    {0x15, 0xe7},  // vertical blank start
    {0x16, 0x04},  // vertical blank end
};

}  // namespace

u8 vga_read_register(u16 port, u8 index) {
    setup_port_table.write8(index, port);
    return setup_port_table.read8(u16(port + 1));
}

void vga_write_register(u16 port, u8 index, u8 value) {
    setup_port_table.write16(u16(value << 8 | index), port);
}

u16 vga_crtc_port() {
    return (setup_port_table.read8(VGA_MISC_READ_PORT) & 0x01) != 0 ? VGA_CRTC_COLOUR_PORT : VGA_CRTC_MONO_PORT;
}

u16 vga_probe() {
    bios_registers regs;
    video_bios(0x1200, 0x10, 0, &regs);  // EGA information
    setup_boot_record.screen.ega_info = regs.bx;
    adapter_kind = ADAPTER_CGA;
    if (regs.bl != 0x10) {
        video_bios(0x1a00, 0, 0, &regs);  // display combination: VGA only
        if (regs.al == 0x1a) {
            adapter_kind = ADAPTER_VGA;
            setup_boot_record.screen.display_kind = DISPLAY_KIND_VGA_TEXT;
        } else {
            adapter_kind = ADAPTER_EGA;
        }
    }
    const adapter_modes& found = ADAPTER_MODES[adapter_kind];
    video_card& card = video_cards[VIDEO_CARD_VGA];
    card.name = found.name;
    card.modes = found.modes;
    return found.count;
}

void vga_8point_font() {
    static constexpr video_bios_step steps[] = {
        {0x1112, 0x00, 0},       // load the 8x8 font
        {0x1200, 0x20, 0},       // alternate print-screen handler
        {0x1201, 0x34, 0},       // cursor emulation off
        {0x0100, 0x00, 0x0607},  // cursor shape
    };
    video_bios_steps(steps, sizeof(steps) / sizeof(steps[0]));
}

void vga_14point_font() {
    static constexpr video_bios_step steps[] = {
        {0x1111, 0x00, 0},  // load the 8x14 font
        {0x1201, 0x34, 0},
        {0x0100, 0x00, 0x0b0c},
    };
    video_bios_steps(steps, sizeof(steps) / sizeof(steps[0]));
}

void vga_480_scan_lines() {
    const u16 crtc = vga_crtc_port();
    for (const crtc_setting& r : CRTC_480_LINES)
        vga_write_register(crtc, r.index, r.value);
    // 25 MHz dot clock, negative vertical sync: the 480-line timing.
    const u8 misc = setup_port_table.read8(VGA_MISC_READ_PORT);
    setup_port_table.write8(u8((misc & 0x0d) | 0xe2), VGA_MISC_WRITE_PORT);
}

void vga_vertical_end(u16 lines) {
    const u16 crtc = vga_crtc_port();
    vga_write_register(crtc, CRTC_OVERFLOW, 0x3e);
    vga_write_register(crtc, CRTC_VERTICAL_DISPLAY_END, u8(lines - 1));
}

void vga_recalc_vertical() {
    const u32 font = far_read8(BDA_SEGMENT, BDA_FONT_HEIGHT);
    const u32 rows = forced_rows != 0 ? forced_rows : far_read8(BDA_SEGMENT, BDA_TEXT_ROWS_LESS_ONE) + 1u;
    const u32 end = rows * font - 1;
    const u16 crtc = vga_crtc_port();
    vga_write_register(crtc, CRTC_VERTICAL_RETRACE_END, vga_read_register(crtc, CRTC_VERTICAL_RETRACE_END) & ~CRTC_PROTECT);
    vga_write_register(crtc, CRTC_VERTICAL_DISPLAY_END, u8(end));
    // Bits 8 and 9 of the display end live in the overflow register.
    const u8 overflow = vga_read_register(crtc, CRTC_OVERFLOW) & 0xbd;
    vga_write_register(crtc, CRTC_OVERFLOW, u8(overflow | ((end >> 7) & 0x02) | ((end >> 3) & 0x40)));
}

int vga_set_mode(const video_mode_entry& entry) {
    bios_registers regs;
    video_bios(0x0f00, 0, 0, &regs);
    video_bios(regs.al == VIDEO_MODE_MONOCHROME_TEXT ? VIDEO_MODE_MONOCHROME_TEXT : 0x03);
    restore_screen_flag = 1;
    forced_columns = entry.columns;
    forced_rows = entry.rows;
    switch (entry.mode_id) {
    case 0x0f01:
        vga_8point_font();
        break;
    case 0x0f02:
        video_bios(0x1201, 0x30);  // 350 scan lines, taken by the next mode set
        video_bios(0x0003);
        vga_8point_font();
        break;
    case 0x0f03:
        vga_14point_font();
        break;
    case 0x0f05:
        vga_480_scan_lines();
        vga_vertical_end(480);
        break;
    case 0x0f06:
        vga_480_scan_lines();
        vga_14point_font();
        vga_vertical_end(476);
        break;
    case 0x0f07:
        vga_480_scan_lines();
        vga_8point_font();
        vga_vertical_end(480);
        break;
    default:
        break;
    }
    return 0;
}
