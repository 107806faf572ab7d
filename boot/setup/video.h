// The setup program's display step: the mode the kernel proper starts with,
// chosen as the loader's video_mode_request asks (keep, normal, extended, a
// mode number, or a menu), and its description in the record's screen_block.
//
// The mode lists come from three card drivers, kept in a fixed table in this
// order: VGA (also EGA and CGA/MDA/HGC), VESA and BIOS (video_cards.h).
#pragma once

#include "boot/core/types.h"
#include "boot/setup/bios.h"

// One mode of a card's list. Columns and rows are text cells, or pixels for
// a graphics mode; a zero in either hides the mode from the menu.
struct video_mode_entry {
    u16 mode_id;   // the card's own number for the mode
    u16 columns;
    u16 rows;
    u16 depth;     // bits per pixel; 0 = text
};
static_assert(sizeof(video_mode_entry) == 8);

struct video_card {
    const char* name;  // the menu's type column
    int (*set_mode)(const video_mode_entry& entry);  // 0 or -1
    u16 (*probe)();    // builds modes, returns their number
    const video_mode_entry* modes;
    u16 mode_count;
    u8 probe_on_scan;  // VIDEO_PROBE_AT_START or VIDEO_PROBE_ON_SCAN
    // Mode ids the card takes even when they are not in its list.
    u16 extra_mode_first;
    u16 extra_mode_count;
};

constexpr u8 VIDEO_PROBE_AT_START = 0;
constexpr u8 VIDEO_PROBE_ON_SCAN = 1;

constexpr u32 VIDEO_CARD_COUNT = 3;
constexpr u32 VIDEO_CARD_VGA = 0;
constexpr u32 VIDEO_CARD_VESA = 1;
constexpr u32 VIDEO_CARD_BIOS = 2;
extern video_card video_cards[VIDEO_CARD_COUNT];

// Mode numbers with a meaning of their own.
constexpr u16 VIDEO_MODE_NORMAL = 0xffff;    // 80x25
constexpr u16 VIDEO_MODE_EXTENDED = 0xfffe;  // the 8-point font mode
constexpr u16 VIDEO_MODE_ASK = 0xfffd;       // prompt and menu
constexpr u16 VIDEO_MODE_CURRENT = 0x0f04;   // keep what is set
constexpr u16 VIDEO_MODE_80X25 = 0x0f00;
constexpr u16 VIDEO_MODE_8POINT = 0x0f01;
// Set on a mode number: after the mode is set, the display's vertical end is
// recalculated from the font and the rows.
constexpr u16 VIDEO_MODE_RECALC = 0x8000;
// What "scan" typed at the menu reads as in hexadecimal digits.
constexpr u32 VIDEO_MENU_SCAN = 0x1ccb7;

constexpr u8 ADAPTER_CGA = 0;  // CGA, MDA or HGC; also before the VGA probe
constexpr u8 ADAPTER_EGA = 1;
constexpr u8 ADAPTER_VGA = 2;

// The BIOS data area's video fields (segment 0).
constexpr u16 BDA_SEGMENT = 0x0000;
constexpr u16 BDA_TEXT_COLUMNS = 0x044a;        // u16
constexpr u16 BDA_TEXT_ROWS_LESS_ONE = 0x0484;  // u8, EGA and VGA only
constexpr u16 BDA_FONT_HEIGHT = 0x0485;         // u16

// The text screen as the loader left it.
struct saved_screen_state {
    u8 columns;
    u8 rows;
    u8 cursor_column;
    u8 cursor_row;
    u16* cells;  // heap copy; null when the heap had no room
};

extern saved_screen_state saved_screen;
extern u16 video_segment;         // 0xb000 in BIOS mode 7, else 0xb800
extern u8 graphic_mode;           // a VESA graphics mode was set
extern u8 restore_screen_flag;    // a driver changed the mode
extern u16 forced_columns;        // text size a driver knows better than
extern u16 forced_rows;           // the BIOS data area (0 = none)
extern u8 adapter_kind;
extern u8 cards_probed[2];        // by probe class

// The whole display step.
void video_mode_setup();
// The card table as the drivers define it, before any probe.
void video_cards_reset();
// Special numbers, look-up in the cards' lists and extra ranges, dispatch.
int set_video_mode(u16 mode);
// Runs each probe of the class, once per boot.
void probe_video_cards(u8 probe_class);
bool mode_is_listed(u16 mode_id);
// Text-mode fields of the screen_block (nothing while graphic_mode is set).
void store_screen_params();
// Cursor position and visibility into the screen_block.
void store_cursor();

// The menu: the prompt with its 30-second wait, the mode list and the typed
// mode number (video_menu.cpp). Returns the mode to set.
u16 video_menu_prompt();
// A key's ASCII code, or 0 after 30 changes of the clock's seconds.
u8 read_key_timeout();

// INT 10h with AX, BX and CX loaded; the registers after it into out.
void video_bios(u16 ax, u16 bx = 0, u16 cx = 0, bios_registers* out = nullptr);
struct video_bios_step {
    u16 ax, bx, cx;
};
void video_bios_steps(const video_bios_step* steps, u32 count);
