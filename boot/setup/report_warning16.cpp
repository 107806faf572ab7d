// The memory routines the setup shares with the boot stub report an
// overlapping memcpy through report_warning; in the setup the warning goes
// to the setup's console, framed by blank lines like the stub's.
#include "boot/core/console.h"
#include "boot/setup/console.h"

void report_warning(const char* message) {
    setup_write_string("\n\n");
    setup_write_string(message);
    setup_write_string("\n\n");
}
