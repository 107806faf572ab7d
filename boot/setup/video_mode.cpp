// The display step: selection of the mode, its look-up in the cards' lists,
// the screen_block's text fields, and the text screen saved before a mode
// change and put back after it.
#include "boot/core/string.h"
#include "boot/setup/console.h"
#include "boot/setup/far_memory.h"
#include "boot/setup/heap.h"
#include "boot/setup/setup.h"
#include "boot/setup/video.h"
#include "boot/setup/video_cards.h"

// Chooses and sets the boot display mode, and keeps the setup record's screen fields in step with
// it. video_mode_setup drives the step: it records the present text screen, copies it to the heap,
// probes the cards, then tries modes until set_video_mode accepts one. A mode number is looked up
// in the lists the probes left in video_cards, and the matching card's set_mode does the work. The
// set_mode functions report back through shared globals (graphic_mode, forced_columns,
// forced_rows, restore_screen_flag), which store_screen_params and restore_screen read afterwards.
SETUP_DATA video_card video_cards[VIDEO_CARD_COUNT];
SETUP_DATA saved_screen_state saved_screen;
// Segment of the text buffer, 0xb000 or 0xb800; store_screen_params sets it, so it must run before
// text is saved or restored.
SETUP_DATA u16 video_segment;
SETUP_DATA u8 graphic_mode;
SETUP_DATA u8 restore_screen_flag;
// Size of the mode just set as its list entry gives it; 0 leaves the BIOS data area's value in
// force.
SETUP_DATA u16 forced_columns;
SETUP_DATA u16 forced_rows;
SETUP_DATA u8 adapter_kind;
SETUP_DATA u8 cards_probed[2];

namespace {

constexpr video_card CARD_TABLE[VIDEO_CARD_COUNT] = {
    {"VGA", vga_set_mode, vga_probe, nullptr, 0, VIDEO_PROBE_AT_START, 0, 0},
    {"VESA", vesa_set_mode, vesa_probe, nullptr, 0, VIDEO_PROBE_AT_START, VESA_MODE_BASE, 0x200},
    {"BIOS", bios_card_set_mode, bios_probe, nullptr, 0, VIDEO_PROBE_ON_SCAN, BIOS_MODE_BASE, 0x80},
};

// CGA and MDA BIOSes do not keep the rows in the data area.
constexpr u8 DEFAULT_TEXT_ROWS = 25;

constexpr u8 CURSOR_DISABLED = 0x20;  // CH bit 5
constexpr u16 BLANK_CELL = 0x0720;    // space, light grey on black
// Room the heap keeps after the screen copy for the mode lists.
constexpr u32 SCREEN_COPY_SLACK = 512;

bool counted(const video_mode_entry& e) { return e.columns != 0 || e.rows != 0; }

// Dimensions as a mode number: (rows << 8) + columns, never cut to 16 bits,
// so a graphics mode's size cannot pose as a small number.
u32 dimensions(const video_mode_entry& e) { return (u32(e.rows) << 8) + e.columns; }

// Step 2 and 3 of the look-up: the lists, then the cards' extra ranges.
int dispatch_video_mode(u16 m) {
    // Positions run on across the cards and count just the entries with a size: after a VGA list
    // of seven modes, the first sized VESA mode has position 7. The first entry that matches by
    // position, id or dimensions wins, so 80x25 can also be asked for as (25 << 8) + 80 = 0x1950.
    u16 position = 0;
    for (const video_card& card : video_cards) {
        for (u16 i = 0; i < card.mode_count; ++i) {
            const video_mode_entry& e = card.modes[i];
            if ((counted(e) && position == m) || e.mode_id == m || dimensions(e) == m)
                return card.set_mode(e);
            if (counted(e))
                ++position;
        }
    }
    // Numbers that no list holds can still reach a card: 0x305 lies in VESA's range from 0x200 to
    // 0x3ff. The VGA range has length 0 and matches nothing.
    for (const video_card& card : video_cards) {
        if (m >= card.extra_mode_first && m - card.extra_mode_first < card.extra_mode_count) {
            // The size is unknown here, and the zeros mean that no columns or rows are forced.
            const video_mode_entry bare{m, 0, 0, 0};
            return card.set_mode(bare);
        }
    }
    return -1;
}

void save_screen() {
    const screen_block& screen = setup_boot_record.screen;
    saved_screen = {screen.text_columns, screen.text_rows, screen.cursor_column, screen.cursor_row, nullptr};
    const u32 cells = u32(screen.text_columns) * screen.text_rows;
    // An 80x25 screen takes 4000 bytes, so 4512 must be free. Otherwise cells stays null and
    // restore_screen does nothing.
    if (setup_heap_free() < cells * 2 + SCREEN_COPY_SLACK)
        return;
    u16* copy = setup_heap_alloc_records<u16>(cells);
    for (u32 i = 0; i < cells; ++i)
        copy[i] = far_read16(video_segment, u16(i * 2));
    saved_screen.cells = copy;
}

// The saved text into the new mode's screen, row by row: each row cut to
// the new width or padded with blanks, rows beyond the saved ones blank.
void restore_screen() {
    if (graphic_mode != 0 || saved_screen.cells == nullptr)
        return;
    const screen_block& screen = setup_boot_record.screen;
    const u8 width = screen.text_columns;
    const u8 height = screen.text_rows;
    const u16* source = saved_screen.cells;
    u16 offset = 0;
    for (u32 y = 0; y < height; ++y) {
        u32 pad = width;
        if (y < saved_screen.rows) {
            const u32 copied = saved_screen.columns < width ? saved_screen.columns : width;
            for (u32 x = 0; x < copied; ++x, offset += 2)
                far_write16(video_segment, offset, source[x]);
            // The source moves on by the full saved width even when the row was cut, so the next
            // row starts at its own first cell.
            source += saved_screen.columns;
            // Going from 80 to 132 columns copies 80 cells and pads 52; going to 40 copies 40 and
            // pads none.
            pad = width > saved_screen.columns ? width - saved_screen.columns : 0;
        }
        for (; pad != 0; --pad, offset += 2)
            far_write16(video_segment, offset, BLANK_CELL);
    }
    // A cursor outside a smaller screen is pulled back to the last column or row.
    const u8 column = saved_screen.cursor_column < width ? saved_screen.cursor_column : u8(width - 1);
    const u8 row = saved_screen.cursor_row < height ? saved_screen.cursor_row : u8(height - 1);
    bios_registers regs;
    init_bios_registers(&regs);
    regs.ah = 0x02;
    regs.bh = 0;
    regs.dh = row;
    regs.dl = column;
    bios_call(0x10, regs, nullptr);
    store_cursor();
}

}  // namespace

void video_bios(u16 ax, u16 bx, u16 cx, bios_registers* out) {
    bios_registers regs;
    init_bios_registers(&regs);
    regs.ax = ax;
    regs.bx = bx;
    regs.cx = cx;
    bios_call(0x10, regs, out);
}

// Runs the steps in order and ignores their results, so a step the BIOS refuses does not stop the
// later ones.
void video_bios_steps(const video_bios_step* steps, u32 count) {
    for (u32 i = 0; i < count; ++i)
        video_bios(steps[i].ax, steps[i].bx, steps[i].cx);
}

void video_cards_reset() { boot::memcpy(video_cards, CARD_TABLE, sizeof(video_cards)); }

void probe_video_cards(u8 probe_class) {
    if (cards_probed[probe_class] != 0)
        return;
    // Each class is probed once; asking for another scan in the menu keeps the lists already built
    // instead of adding to the heap again.
    cards_probed[probe_class] = 1;
    for (video_card& card : video_cards) {
        if (card.probe_on_scan == probe_class)
            card.mode_count = card.probe != nullptr ? card.probe() : 0;
    }
}

// Compares ids alone; positions and dimensions, which the look-up also accepts, do not count here.
bool mode_is_listed(u16 mode_id) {
    for (const video_card& card : video_cards) {
        for (u16 i = 0; i < card.mode_count; ++i) {
            if (card.modes[i].mode_id == mode_id)
                return true;
        }
    }
    return false;
}

int set_video_mode(u16 mode) {
    if (mode == VIDEO_MODE_CURRENT)
        return 0;
    if (mode == VIDEO_MODE_NORMAL)
        mode = VIDEO_MODE_80X25;
    else if (mode == VIDEO_MODE_EXTENDED)
        mode = VIDEO_MODE_8POINT;
    // The recalculation bit is no part of a mode's number, so it is removed for the look-up and
    // acted on once the card has set the mode and its font.
    const int result = dispatch_video_mode(mode & ~VIDEO_MODE_RECALC);
    if (result != 0)
        return result;
    if ((mode & VIDEO_MODE_RECALC) != 0)
        vga_recalc_vertical();
    return 0;
}

void store_cursor() {
    bios_registers regs;
    init_bios_registers(&regs);
    regs.ah = 0x03;
    regs.bh = 0;
    bios_call(0x10, regs, &regs);
    screen_block& screen = setup_boot_record.screen;
    screen.cursor_column = regs.dl;
    screen.cursor_row = regs.dh;
    // The cursor is also hidden when its end line lies above its start line, as with start 7 and
    // end 6.
    if ((regs.ch & CURSOR_DISABLED) != 0 || (regs.cl & 0x1f) < (regs.ch & 0x1f))
        screen.video_flags |= VIDEO_FLAG_NO_CURSOR;
}

void store_screen_params() {
    // In a graphics mode the text fields are left alone.
    if (graphic_mode != 0)
        return;
    store_cursor();
    bios_registers regs;
    video_bios(0x0f00, 0, 0, &regs);
    screen_block& screen = setup_boot_record.screen;
    // Bit 7 of the BIOS mode number tells that the screen was not cleared and is not part of the
    // mode.
    screen.video_mode = regs.al & 0x7f;
    screen.video_page = regs.bh;
    video_segment = screen.video_mode == VIDEO_MODE_MONOCHROME_TEXT ? 0xb000 : 0xb800;
    screen.font_height = far_read16(BDA_SEGMENT, BDA_FONT_HEIGHT);
    u16 columns = far_read16(BDA_SEGMENT, BDA_TEXT_COLUMNS);
    u16 rows = adapter_kind == ADAPTER_CGA ? DEFAULT_TEXT_ROWS : far_read8(BDA_SEGMENT, BDA_TEXT_ROWS_LESS_ONE) + 1;
    if (forced_columns != 0)
        columns = forced_columns;
    if (forced_rows != 0)
        rows = forced_rows;
    screen.text_columns = u8(columns);
    screen.text_rows = u8(rows);
}

void video_mode_setup() {
    u16 mode = setup_boot_record.header.video_mode_request;
    setup_heap_cursor = setup_heap_start();
    video_cards_reset();
    // Must come before save_screen, which takes the size, cursor and segment from it. The copy in
    // turn comes before the probes, whose mode lists use the same heap.
    store_screen_params();
    save_screen();
    probe_video_cards(VIDEO_PROBE_AT_START);
    if (mode == VIDEO_MODE_ASK)
        mode = video_menu_prompt();
    // Repeats until a mode is accepted; VIDEO_MODE_CURRENT succeeds without touching the hardware,
    // so continuing from the menu ends the loop.
    while (set_video_mode(mode) != 0) {
        setup_printf("Undefined video mode number: %x\n", mode);
        mode = video_menu_prompt();
    }
    setup_boot_record.header.video_mode_request = mode;
    store_edid();
    // Reads the screen again as the new mode left it, since restore_screen needs the new size and
    // segment.
    store_screen_params();
    if (restore_screen_flag != 0)
        restore_screen();
}
