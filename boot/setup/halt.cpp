// The setup program's halts. The missing-signature path runs when the loader
// may have stopped short of the setup's last sectors, so the link keeps this
// file, and the console and BIOS call gate it prints through, within the
// first setup sectors (setup.lds).
#include "boot/core/cpu.h"
#include "boot/setup/console.h"
#include "boot/setup/setup.h"

void setup_halt() {
    for (;;)
        cpu_halt();
}

void setup_signature_missing() {
    // The zero-initialised data is not cleared yet.
    setup_serial_base = 0;
    setup_write_string("\aNo setup signature found...\n");
    setup_halt();
}
