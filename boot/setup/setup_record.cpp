// The setup program's boot record: zero at entry, filled by the main
// sequence, handed to the 32-bit entry by its linear address.
#include "boot/setup/far_memory.h"
#include "boot/setup/setup.h"

alignas(16) SETUP_DATA boot_record setup_boot_record;

#include "boot/setup/mode_switch.h"
#include "boot/setup/setup_layout.h"

static_assert(offsetof(boot_record, header.loader_flags) == SETUP_HEADER_LOADER_FLAGS);
static_assert(offsetof(boot_record, header.heap_end_offset) == SETUP_HEADER_HEAP_END_OFFSET);
static_assert(LOADER_FLAG_HEAP_VALID == SETUP_LOADER_FLAG_HEAP_VALID);
static_assert(SETUP_SIGNATURE == SETUP_SIGNATURE_VALUE);
static_assert(SETUP_STACK_SIZE == SETUP_STACK_BYTES);
static_assert(BOOT_CODE_SELECTOR == SETUP_CODE_SELECTOR);
static_assert(BOOT_DATA_SELECTOR == SETUP_DATA_SELECTOR);
static_assert(BOOT_TSS_SELECTOR == SETUP_TSS_SELECTOR);
