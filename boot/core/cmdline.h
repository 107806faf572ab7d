// Kernel command-line lookups of the boot stub.
//
// The command line is a NUL-terminated byte string at an identity-mapped
// address; words are separated by blanks (bytes 0x01..0x20) and there is no
// quoting. A lookup reads from the address up to the first NUL or up to the
// end of the 64 KiB window that starts at the address rounded down to 16
// bytes, whichever comes first. The command line is never written.
#pragma once

#include "boot/core/types.h"

// The command-line address of the boot record in use; 0 = no command line.
u64 cmdline_address();

// Value of the last word "name=value": its full length (the buffer holds at
// most size - 1 bytes of it and a NUL whenever size > 0), 0 for "name=", -1
// when no word matches or the address is 0.
int cmdline_value_at(u64 address, const char* name, char* buffer, int size);

// 1-based position of the first word equal to name, 0 when there is none,
// -1 when the address is 0.
int cmdline_flag_at(u64 address, const char* name);

int cmdline_get_value(const char* name, char* buffer, int size);
int cmdline_has_flag(const char* name);
