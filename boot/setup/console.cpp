// The setup program's console and its port table.
#include "boot/setup/console.h"

#include "boot/core/cpu.h"
#include "boot/setup/bios.h"
#include "boot/setup/far_memory.h"
#include "boot/setup/format.h"

SETUP_DATA port_access_slots setup_port_table;
SETUP_DATA u32 setup_serial_base;

namespace {

constexpr u16 DELAY_PORT = 0x80;
constexpr u32 PRINTF_BUFFER_SIZE = 1024;

// Outside the stack: the setup keeps only 1 KiB of stack above its heap, so
// a buffer of this size there would reach down into the heap.
SETUP_DATA char printf_buffer[PRINTF_BUFFER_SIZE];

void bios_teletype(char c) {
    bios_registers regs;
    init_bios_registers(&regs);
    regs.ah = 0x0e;
    regs.al = u8(c);
    regs.bx = 0x0007;  // page 0, colour 7
    regs.cx = 1;
    bios_call(0x10, regs, nullptr);
}

}  // namespace

u8 port_read8_setup(u16 port) { return port_in8(port); }
void port_write8_setup(u8 value, u16 port) { port_out8(port, value); }
void port_write16_setup(u16 value, u16 port) { port_out16(port, value); }

void port_delay() { setup_port_table.write8(0, DELAY_PORT); }

void setup_write_char(char c) {
    if (c == '\n')
        setup_write_char('\r');
    bios_teletype(c);
    if (setup_serial_base != 0)
        uart_write_char(setup_port_table, u16(setup_serial_base), c);
}

void setup_write_string(const char* text) {
    while (*text != '\0')
        setup_write_char(*text++);
}

int setup_printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int length = setup_vformat(printf_buffer, PRINTF_BUFFER_SIZE, format, args);
    va_end(args);
    setup_write_string(printf_buffer);
    return length < int(PRINTF_BUFFER_SIZE) ? length : int(PRINTF_BUFFER_SIZE) - 1;
}
