// Freestanding string, memory and number routines of the boot stub.
//
// The C-library-named routines live in namespace boot; in the stub they carry
// their plain symbol names (see BOOT_C_SYMBOL), in host builds they stay apart
// from the host C library. Call them as boot::memcpy(...) or from inside
// namespace boot.
#pragma once

#include "boot/core/types.h"

namespace boot {

// Fills one byte at a time.
void* memset(void* dest, int value, size_t count) BOOT_C_SYMBOL(memset);
// Overlap-safe: backwards byte by byte when dest lies inside
// [src, src + count), otherwise forwards in 8-byte words.
void* memmove(void* dest, const void* src, size_t count) BOOT_C_SYMBOL(memmove);
// As memmove, but an overlap that needs the backward copy is reported
// through report_warning first.
void* memcpy(void* dest, const void* src, size_t count) BOOT_C_SYMBOL(memcpy);
// 0 when equal, 1 otherwise (no ordering).
int bcmp(const void* a, const void* b, size_t count) BOOT_C_SYMBOL(bcmp);
size_t strlen(const char* s) BOOT_C_SYMBOL(strlen);
size_t strnlen(const char* s, size_t limit) BOOT_C_SYMBOL(strnlen);
// Difference of the first differing bytes, taken as unsigned.
int strcmp(const char* a, const char* b) BOOT_C_SYMBOL(strcmp);
// -1, 0 or 1.
int strncmp(const char* a, const char* b, size_t count) BOOT_C_SYMBOL(strncmp);
// An empty needle yields the haystack (also when the haystack is empty).
char* strstr(const char* haystack, const char* needle) BOOT_C_SYMBOL(strstr);
char* strchr(const char* s, int c) BOOT_C_SYMBOL(strchr);

}  // namespace boot

// 0 when the count bytes are equal (also for count 0), 1 otherwise.
int bytes_differ(const void* a, const void* b, size_t count);

// Base 0: "0x" + hex digit selects 16, a leading "0" 8, else 10; base 16
// skips a "0x" prefix. No blanks, no sign, no overflow detection; *end (when
// given) receives the first byte not consumed.
u64 parse_unsigned(const char* text, char** end, unsigned base);
// A leading "-" negates the parse_unsigned result of the rest.
s64 parse_signed(const char* text, char** end, unsigned base);

constexpr int PARSE_INVALID = -22;
constexpr int PARSE_OVERFLOW = -34;

// Optional "+", digits, optional "\n", end of text. 0 on success, -22 for an
// invalid text or a base above 16, -34 on overflow; out untouched on failure.
int parse_u64_checked(const char* text, unsigned base, u64* out);
int parse_ulong_checked(const char* text, unsigned base, u64* out);
