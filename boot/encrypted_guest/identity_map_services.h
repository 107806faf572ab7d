// The boot identity map's services that the encrypted-guest code uses on the
// boot-loader path: mapping a range on request and changing the encryption
// or presence of one 4 KiB page.
#pragma once

#include "boot/core/types.h"

// Maps [start, end), rounded outwards to 2 MiB, into the boot map; halts on
// failure.
void ensure_identity_range(u64 start, u64 end);
// 0, or -12 when no table page was left to split a 2 MiB page.
int page_clear_encryption(u64 address);
int page_set_encryption(u64 address);
int page_unmap(u64 address);
