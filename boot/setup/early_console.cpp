// The setup's early serial console: its port table, its command-line lookup
// and the number parser it shares with the boot stub, handed to the option
// logic both worlds share.
#include "boot/setup/early_console.h"

#include "boot/core/early_serial.h"
#include "boot/core/string.h"
#include "boot/setup/cmdline.h"
#include "boot/setup/console.h"

void early_console_parse() {
    const early_serial_world world{&setup_port_table, setup_option_value, parse_unsigned, &setup_serial_base};
    early_serial_configure(world);
}
