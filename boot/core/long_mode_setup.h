// What the 64-bit entry does on the loaded image, between loading its GDT
// and copying the image: the first boot interrupt table, the encrypted-guest
// detection, CR4 down to the bits the boot path keeps, and the paging level.
#pragma once

#include "boot/core/boot_record.h"

// CR4 bits kept from the loader: physical-address extension, machine-check
// enable, 5-level paging. Everything else (global pages included) is off.
constexpr u64 CR4_KEPT_BITS = 0x1060;

// Runs on the copy's stack; top_page is the copy's spare top-level page.
extern "C" void prepare_self_copy(boot_record* record, u64 top_page);
