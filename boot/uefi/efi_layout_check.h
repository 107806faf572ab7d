// Side-by-side offset checks for firmware layouts written as templates over
// the firmware's word (efi_width64 and efi_width32 of efi_tables.h): one line
// asserts a member's offset in the 64-bit and in the 32-bit form.
#pragma once

#include <stddef.h>

#define EFI_LAYOUT_OFFSETS(layout, member, offset64, offset32)             \
    static_assert(offsetof(layout<efi_width64>, member) == (offset64)); \
    static_assert(offsetof(layout<efi_width32>, member) == (offset32))
