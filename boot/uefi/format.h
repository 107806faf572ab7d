// The stub's bounded formatter: printf-style directives into a caller's
// buffer, with UTF-16 strings ("%ls", "%lc") converted to UTF-8. No
// floating point, no allocation; the result is the length the whole output
// has, also when it did not fit.
#pragma once

#include <stdarg.h>

#include "boot/core/types.h"

// Writes at most size bytes, the terminating NUL included (nothing at all
// for size 0); a UTF-8 sequence of a converted UTF-16 character is stored
// whole or not at all.
int format_bounded(char* dest, u64 size, const char* format, va_list args);
// Not marked as printf-like: "%ls" here takes UTF-16 strings, not wchar_t.
int format_into(char* dest, u64 size, const char* format, ...);

// Converts at most `units` UTF-16 units at `text` (any byte address; a zero
// unit ends them earlier) to UTF-8 within a budget of output bytes, by the
// rules of "%.*ls", into dest of size bytes (NUL-terminated when size > 0).
// No unit at or beyond `units` is read. Returns the bytes the conversion
// produced.
int convert_utf16_units(char* dest, u64 size, u64 text, u64 units, u32 budget);

// Digit scratch: enough for a 64-bit value in octal.
constexpr u32 FORMAT_DIGIT_SCRATCH = 22;

// A decimal number read from the format at *position (advancing it), or for
// '*' the next int argument; 0 when neither is there.
struct format_arguments {
    va_list list;
};
int format_read_int(const char** position, format_arguments* args);

// Exactly four decimal digits of value (0-9999), leading zeros included,
// into the four bytes before end.
void emit_four_digits(char* end, u32 value);
// The four digits of value mod 10000 before end; returns value / 10000.
u32 emit_low_four_digits(char* end, u32 value);
