// The boot stub's console: a 16550 serial port and the VGA text screen,
// driven directly through I/O ports and text-mode video memory, and the
// reporting routines that the rest of the stub uses (warnings, fatal halts,
// number output).
//
// Every port access goes through port_access_table, which the unpacking
// driver fills at run time: the stub links without relocations, so no
// function pointer may sit in initialised data. While the table and
// text_console are zero (before that set-up, and always on the UEFI path)
// the console writes nothing and touches no port.
#pragma once

#include "boot/core/port_access.h"

// Zero-fill data: all three slots are null until filled.
extern port_access_slots port_access_table;

// The plain port instructions, the defaults for port_access_table.
u8 port_read8(u16 port);
void port_write8(u8 value, u16 port);
void port_write16(u16 value, u16 port);

struct text_console_state {
    u32 console_columns;   // 0 = VGA output off
    u32 console_rows;      // 0 = VGA output off
    u32 serial_base_port;  // 0 = no serial output
    u16 crtc_port;         // CRTC index port (0x3d4 colour, 0x3b4 monochrome)
    u64 video_memory;      // text-mode video memory (0xb8000 or 0xb0000)
};

// Initialised data (every field 0 until the unpacking driver sets it up), so
// that a console call made before the image's self-copy stays silent.
extern text_console_state text_console;

// Two bytes per cell (character, attribute); the text modes of a VGA card
// never use more than this window of video memory.
constexpr u32 VGA_TEXT_WINDOW_BYTES = 0x8000;

// 16550 register offsets from the base port.
constexpr u16 UART_TRANSMIT = 0;
constexpr u16 UART_LINE_STATUS = 5;
constexpr u8 UART_TRANSMITTER_EMPTY = 0x20;
// Status reads spent waiting for the transmitter, the first one included.
constexpr u32 UART_READY_POLLS = 0xffff;

constexpr int CONSOLE_NUMBER_DIGITS_MAX = 79;
constexpr u32 HALT_MESSAGE_BUFFER_SIZE = 1024;

void serial_write_char(char c);
// The serial character output on any port table and base: waits for the
// transmitter for at most UART_READY_POLLS status reads, then writes the
// character whether or not it became ready. Does nothing while the table's
// slots are empty. The setup program's console uses it too.
void uart_write_char(const port_access_slots& ports, u16 base, char c);
void vga_scroll_up();
void console_write(const char* text);
// Base 2..16 with lower-case digits and at least min_digits digits (at most
// 79); any other base writes nothing.
void console_write_number(u64 value, u32 base, int min_digits);
void console_write_hex(u64 value);
void console_write_decimal(u64 value);

// "\n\n", the message, "\n\n".
void report_warning(const char* message);
// The warning, then " -- System halted", then the processor stops for good.
[[noreturn]] void halt_with_error(const char* message);

// halt_with_error of the message formatted (format_bounded) into
// halt_message_buffer, without one trailing line feed.
[[noreturn]] void halt_with_formatted_error(const char* format, ...);
extern char halt_message_buffer[HALT_MESSAGE_BUFFER_SIZE];

#if BOOT_HOSTED
// Host builds cannot stop the processor: every halt ends in halt_hook, which
// must not return. The default throws boot_halted; a test may replace it.
struct boot_halted {};
extern void (*halt_hook)();
#endif

// ---- Early serial console of the boot stub (early_serial.h) ----

// Programs the UART at port for rate and makes it the console's serial port.
void uart_setup(u16 port, u32 rate);
// Reads "earlyprintk" and "console" from the boot record's command line and
// programs the UART they ask for; programs nothing when neither asks.
void setup_early_serial_from_cmdline();
