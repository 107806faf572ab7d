// The boot stub's console: serial port and VGA text screen, and the warning
// and halt routines built on them.
#include "boot/core/console.h"

#include "boot/core/boot_record.h"
#include "boot/core/string.h"

#if BOOT_HOSTED
#include <cstdlib>
#else
#include "boot/core/cpu.h"
#endif

// The console stays silent until the unpacking driver has set these up.
// The entry code may warn or halt before the image has copied itself, while
// the zero-fill area still holds whatever the loader left there, so the
// console state lives in initialised data and reads 0 from the start; with
// every field 0 the slots of port_access_table are never called.
port_access_slots port_access_table;
text_console_state text_console BOOT_PRESERVED = {};

#if BOOT_HOSTED
namespace {
[[noreturn]] void throw_boot_halted() { throw boot_halted{}; }
}  // namespace
void (*halt_hook)() = throw_boot_halted;
#endif

namespace {

[[noreturn]] void stop_processor() {
#if BOOT_HOSTED
    halt_hook();
    std::abort();
#else
    // Interrupts are off on every path that gets here; an NMI may still wake
    // the processor, so halt again.
    for (;;)
        cpu_halt();
#endif
}

void port_out(u8 value, u16 port) {
    if (port_access_table.write8 != nullptr)
        port_access_table.write8(value, port);
}

// The geometry the VGA half may use: the recorded one, cut down so that
// every cell lies inside the text window of video memory.
struct screen_geometry {
    u32 columns;
    u32 rows;
};

constexpr u32 VGA_TEXT_CELLS = VGA_TEXT_WINDOW_BYTES / 2;

screen_geometry usable_geometry() {
    screen_geometry g{text_console.console_columns, text_console.console_rows};
    if (g.columns > VGA_TEXT_CELLS)
        g.columns = VGA_TEXT_CELLS;
    if (g.columns != 0 && g.rows > VGA_TEXT_CELLS / g.columns)
        g.rows = VGA_TEXT_CELLS / g.columns;
    return g;
}

volatile u8* character_byte(const screen_geometry& g, u32 x, u32 y) {
    return reinterpret_cast<volatile u8*>(text_console.video_memory) + 2 * (y * g.columns + x);
}

void scroll_screen(const screen_geometry& g) {
    auto* video = reinterpret_cast<u8*>(text_console.video_memory);
    boot::memmove(video, video + 2 * g.columns, 2 * (g.rows - 1) * g.columns);
    for (u32 x = 0; x < g.columns; ++x)
        *character_byte(g, x, g.rows - 1) = ' ';
}

void serial_write_text(const char* text) {
    for (; *text != '\0'; ++text) {
        if (*text == '\n')
            serial_write_char('\r');
        serial_write_char(*text);
    }
}

void vga_write_text(const screen_geometry& g, const char* text) {
    auto* screen = &reinterpret_cast<boot_record*>(boot_record_ptr)->screen;
    // A record from a loader may hold any position; keep it on the screen.
    u32 x = screen->cursor_column < g.columns ? screen->cursor_column : g.columns - 1;
    u32 y = screen->cursor_row < g.rows ? screen->cursor_row : g.rows - 1;

    for (; *text != '\0'; ++text) {
        bool new_line = false;
        if (*text == '\n') {
            x = 0;
            new_line = true;
        } else {
            *character_byte(g, x, y) = static_cast<u8>(*text);
            if (++x == g.columns) {
                x = 0;
                new_line = true;
            }
        }
        if (new_line) {
            if (y + 1 < g.rows)
                ++y;
            else
                scroll_screen(g);
        }
    }

    screen->cursor_column = static_cast<u8>(x);
    screen->cursor_row = static_cast<u8>(y);

    const u32 pos = y * g.columns + x;
    const u16 crtc = text_console.crtc_port;
    port_out(0x0e, crtc);
    port_out(static_cast<u8>(pos >> 8), crtc + 1);
    port_out(0x0f, crtc);
    port_out(static_cast<u8>(pos), crtc + 1);
}

}  // namespace

void serial_write_char(char c) {
    uart_write_char(port_access_table, static_cast<u16>(text_console.serial_base_port), c);
}

void vga_scroll_up() {
    const screen_geometry g = usable_geometry();
    if (g.columns == 0 || g.rows == 0)
        return;
    scroll_screen(g);
}

void console_write(const char* text) {
    if (text_console.serial_base_port != 0)
        serial_write_text(text);

    const screen_geometry g = usable_geometry();
    if (g.columns != 0 && g.rows != 0 && boot_record_ptr != 0)
        vga_write_text(g, text);
}

void console_write_number(u64 value, u32 base, int min_digits) {
    if (base < 2 || base > 16)
        return;
    if (min_digits > CONSOLE_NUMBER_DIGITS_MAX)
        min_digits = CONSOLE_NUMBER_DIGITS_MAX;

    char digits[CONSOLE_NUMBER_DIGITS_MAX + 1];
    int pos = CONSOLE_NUMBER_DIGITS_MAX;
    digits[pos] = '\0';
    int produced = 0;
    do {
        const u32 d = static_cast<u32>(value % base);
        digits[--pos] = static_cast<char>(d < 10 ? '0' + d : 'a' + d - 10);
        value /= base;
        ++produced;
    } while (value != 0 || produced < min_digits);
    console_write(&digits[pos]);
}

void console_write_hex(u64 value) { console_write_number(value, 16, 16); }

void console_write_decimal(u64 value) { console_write_number(value, 10, 1); }

void report_warning(const char* message) {
    console_write("\n\n");
    console_write(message);
    console_write("\n\n");
}

void halt_with_error(const char* message) {
    report_warning(message);
    console_write(" -- System halted");
    stop_processor();
}
