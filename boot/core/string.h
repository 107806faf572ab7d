// Freestanding string, memory and number routines of the boot stub.
//
// The C-library-named routines live in namespace boot; in the stub they carry
// their plain symbol names (see BOOT_C_SYMBOL), in host builds they stay apart
// from the host C library. Call them as boot::memcpy(...) or from inside
// namespace boot.
#pragma once

#include "boot/core/types.h"

namespace boot {

void* memset(void* dest, int value, size_t count) BOOT_C_SYMBOL(memset);
void* memmove(void* dest, const void* src, size_t count) BOOT_C_SYMBOL(memmove);
void* memcpy(void* dest, const void* src, size_t count) BOOT_C_SYMBOL(memcpy);
int bcmp(const void* a, const void* b, size_t count) BOOT_C_SYMBOL(bcmp);
size_t strlen(const char* s) BOOT_C_SYMBOL(strlen);
size_t strnlen(const char* s, size_t limit) BOOT_C_SYMBOL(strnlen);
int strcmp(const char* a, const char* b) BOOT_C_SYMBOL(strcmp);
int strncmp(const char* a, const char* b, size_t count) BOOT_C_SYMBOL(strncmp);
char* strstr(const char* haystack, const char* needle) BOOT_C_SYMBOL(strstr);
char* strchr(const char* s, int c) BOOT_C_SYMBOL(strchr);

}  // namespace boot

// 0 when the count bytes are equal (also for count 0), 1 otherwise.
int bytes_differ(const void* a, const void* b, size_t count);

u64 parse_unsigned(const char* text, char** end, unsigned base);
s64 parse_signed(const char* text, char** end, unsigned base);
// 0 on success, -22 for an invalid text, -34 on overflow; out untouched on failure.
int parse_u64_checked(const char* text, unsigned base, u64* out);
int parse_ulong_checked(const char* text, unsigned base, u64* out);
