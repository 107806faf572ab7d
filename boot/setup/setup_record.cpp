// The setup program's boot record: zero at entry, filled by the main
// sequence, handed to the 32-bit entry by its linear address.
#include "boot/setup/far_memory.h"
#include "boot/setup/setup.h"

SETUP_DATA boot_record setup_boot_record;
