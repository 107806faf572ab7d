// The setup program's formatted output engine.
//
// Conversions: c s d i u o x X p n %, with the flags - + space # 0, a width
// and a precision (digits or *), and the lengths h (16-bit argument), l and
// L (no effect: every integer is 32 bits). 'p' prints the pointer in
// upper-case hexadecimal, 8 digits wide unless a width is given. '#' always
// adds its "0" or "0x"/"0X", and the value 0 always prints as "0".
//
// The buffer is never written past size bytes: the output is cut at size - 1
// characters and NUL-terminated (nothing is written when size is 0). The
// result is the length the whole output has, like snprintf's.
#pragma once

#include <stdarg.h>

#include "boot/core/types.h"

int setup_vformat(char* buffer, size_t size, const char* format, va_list args);
int setup_sprintf(char* buffer, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
