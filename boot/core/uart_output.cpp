// Character output to a 16550 serial port, shared by the boot stub's console
// and the setup program's console.
#include "boot/core/console.h"

#if !BOOT_HOSTED
#include "boot/core/cpu.h"
#endif

void uart_write_char(const port_access_slots& ports, u16 base, char c) {
    if (ports.read8 == nullptr || ports.write8 == nullptr)
        return;
    // A transmitter that never reports ready costs a bounded wait; the
    // character is sent anyway.
    for (u32 reads = 1; (ports.read8(base + UART_LINE_STATUS) & UART_TRANSMITTER_EMPTY) == 0; ++reads) {
        if (reads == UART_READY_POLLS)
            break;
#if !BOOT_HOSTED
        cpu_pause();
#endif
    }
    ports.write8(static_cast<u8>(c), base + UART_TRANSMIT);
}
