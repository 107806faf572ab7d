// The video menu: a prompt that waits about 30 seconds for a key, the list
// of every mode the cards offer, and the mode number the user types.
#include "boot/setup/console.h"
#include "boot/setup/format.h"
#include "boot/setup/video.h"

namespace {

constexpr u8 KEY_BACKSPACE = 0x08;
constexpr u8 KEY_ENTER = 0x0d;
constexpr u32 TIMEOUT_SECONDS = 30;
// The BIOS timer ticks about 18.2 times a second.
constexpr u32 TICKS_PER_SECOND = 18;
constexpr u32 ENTRY_DIGITS = 4;
// With more modes than this the menu puts three on a line.
constexpr u32 ONE_PER_LINE_LIMIT = 19;

bool key_pending() {
    bios_registers regs;
    init_bios_registers(&regs);
    regs.ah = 0x01;
    bios_call(0x16, regs, &regs);
    return (regs.eflags & EFLAGS_ZERO) == 0;
}

u8 read_key() {
    bios_registers regs;
    init_bios_registers(&regs);
    regs.ah = 0x00;
    bios_call(0x16, regs, &regs);
    return regs.al;
}

void flush_keys() {
    while (key_pending())
        read_key();
}

// The real-time clock's seconds (BCD; only changes are counted); false when
// the BIOS fails the read (carry set): while the clock updates, or when it
// is not running.
bool clock_seconds(u8* seconds) {
    bios_registers regs;
    init_bios_registers(&regs);
    regs.ah = 0x02;
    bios_call(0x1a, regs, &regs);
    *seconds = regs.dh;
    return !carry_set(regs);
}

// The BIOS timer's tick count since midnight.
u32 timer_ticks() {
    bios_registers regs;
    init_bios_registers(&regs);
    regs.ah = 0x00;
    bios_call(0x1a, regs, &regs);
    return u32(regs.cx) << 16 | regs.dx;
}

// Menu keys run '0'-'9', then 'a'-'z', then stay a space.
char next_menu_key(char key) {
    if (key == '9')
        return 'a';
    if (key == 'z' || key == ' ')
        return ' ';
    return char(key + 1);
}

void display_mode_menu() {
    u32 total = 0;
    for (const video_card& card : video_cards)
        total += card.mode_count;
    const u32 per_line = total > ONE_PER_LINE_LIMIT ? 3 : 1;
    for (u32 i = 0; i < per_line; ++i)
        setup_write_string("Mode: Resolution:  Type: ");
    setup_write_char('\n');

    char key = '0';
    u32 on_line = 0;
    for (const video_card& card : video_cards) {
        for (u16 i = 0; i < card.mode_count; ++i) {
            const video_mode_entry& e = card.modes[i];
            if (e.columns == 0 || e.rows == 0)
                continue;
            const u32 id = e.mode_id != 0 ? e.mode_id : (u32(e.rows) << 8) + e.columns;
            char resolution[16];
            if (e.depth != 0)
                setup_sprintf(resolution, sizeof(resolution), "%dx%d", e.rows, e.depth);
            else
                setup_sprintf(resolution, sizeof(resolution), "%d", e.rows);
            setup_printf("%c %03X %4dx%-7s %-6s", key, id, e.columns, resolution, card.name);
            if (++on_line == per_line) {
                setup_write_char('\n');
                on_line = 0;
            }
            key = next_menu_key(key);
        }
    }
    if (on_line != 0)
        setup_write_char('\n');
}

bool entry_character(u8 c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Up to four characters, read as hexadecimal digits with letters beyond 'f'
// going on counting ('s' is 28), so "scan" reads as VIDEO_MENU_SCAN.
u32 read_mode_entry() {
    char held[ENTRY_DIGITS];
    u32 count = 0;
    for (;;) {
        const u8 c = read_key();
        if (c == KEY_ENTER)
            break;
        if (c == KEY_BACKSPACE) {
            if (count != 0) {
                setup_write_string("\b \b");
                --count;
            }
        } else if (entry_character(c) && count < ENTRY_DIGITS) {
            held[count++] = char(c);
            setup_write_char(char(c));
        }
    }
    setup_write_char('\n');
    if (count == 0)
        return VIDEO_MODE_CURRENT;
    u32 value = 0;
    for (u32 i = 0; i < count; ++i) {
        const char c = char(held[i] | 0x20);
        value = value * 16 + (c <= '9' ? u32(c - '0') : u32(c - 'a' + 10));
    }
    return value;
}

}  // namespace

// A failed clock read is no change of the seconds: an update in progress
// fails the reads for a moment, and the read after it shows the new second.
// Reads that keep failing for a second of the BIOS timer (a stopped clock)
// count as a change, so the wait ends all the same. At midnight the tick
// count starts again, which ends one such second early.
u8 read_key_timeout() {
    u8 seconds;
    bool seconds_known = clock_seconds(&seconds);
    bool failing = false;
    u32 failing_since = 0;
    u32 changes_left = TIMEOUT_SECONDS;
    for (;;) {
        if (key_pending())
            return read_key();
        u8 now;
        bool changed;
        if (clock_seconds(&now)) {
            changed = seconds_known && now != seconds;
            seconds = now;
            seconds_known = true;
            failing = false;
        } else {
            const u32 ticks = timer_ticks();
            if (!failing) {
                failing = true;
                failing_since = ticks;
            }
            changed = ticks - failing_since >= TICKS_PER_SECOND;
            if (changed)
                failing_since = ticks;
        }
        if (changed && --changes_left == 0)
            return 0;
    }
}

u16 video_menu_prompt() {
    setup_write_string("Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec\n");
    flush_keys();
    for (;;) {
        const u8 key = read_key_timeout();
        if (key == ' ' || key == 0)
            return VIDEO_MODE_CURRENT;
        if (key == KEY_ENTER)
            break;
        setup_write_char('\a');
    }
    for (;;) {
        display_mode_menu();
        setup_write_string("Enter a video mode or \"scan\" to scan for additional modes: ");
        const u32 value = read_mode_entry();
        if (value != VIDEO_MENU_SCAN)
            return u16(value);
        probe_video_cards(VIDEO_PROBE_ON_SCAN);
    }
}
