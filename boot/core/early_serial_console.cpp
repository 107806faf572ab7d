// The boot stub's half of the early serial console: its port table, its
// command-line lookup and its number parser handed to the shared logic.
#include "boot/core/cmdline.h"
#include "boot/core/console.h"
#include "boot/core/early_serial.h"
#include "boot/core/string.h"

void uart_setup(u16 port, u32 rate)
{
    uart_program_divisor(port_access_table, port, uart_divisor_for_rate(rate));
    text_console.serial_base_port = port;
}

void setup_early_serial_from_cmdline()
{
    const early_serial_world world{&port_access_table, cmdline_get_value, parse_unsigned,
                                   &text_console.serial_base_port};
    early_serial_configure(world);
}
