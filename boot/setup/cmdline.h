// Command-line lookups of the setup program.
//
// The setup reads the command line by segment:offset (segment = address >> 4,
// offset = address & 0xf, up to the end of that segment), so it can read a
// command line only below 1 MiB. The option helpers apply its rules: a value
// option on a command line it cannot read counts as absent; a flag option
// counts as present there, and also when there is no command line at all.
#pragma once

#include "boot/core/types.h"

// Highest command-line address the setup can read.
constexpr u32 SETUP_CMDLINE_LIMIT = 0xfffff;

// Value of the option name followed by '=': the length of its last value (at
// most size - 1 bytes of it copied, NUL-terminated whenever size > 0), or -1
// when absent or when the setup cannot read the address (0, or 1 MiB and up).
int setup_cmdline_value(u32 address, const char* name, char* buffer, int size);
// 1-based position of the first whole word equal to name, 0 when absent, -1
// when the setup cannot read the address.
int setup_cmdline_flag(u32 address, const char* name);

// The boot record's command line, under the rules above.
bool setup_cmdline_readable();
int setup_option_value(const char* name, char* buffer, int size);
bool setup_option_present(const char* name);
