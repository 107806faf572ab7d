// String, memory and number routines for code that has no C library.
//
// This file is compiled with -fno-builtin and without loop-pattern
// distribution, so the byte loops below stay loops instead of turning into
// calls of memset/memcpy (which in the stub are these very functions).
#include "boot/core/string.h"

#include "boot/core/console.h"

namespace {

// Word access at any alignment; may_alias keeps it valid for any object type.
struct __attribute__((packed, may_alias)) unaligned_word {
    u64 value;
};

// The backward copy is needed exactly when dest starts inside the source.
bool dest_inside_source(const void* dest, const void* src, size_t count) {
    auto d = reinterpret_cast<uintptr_t>(dest);
    auto s = reinterpret_cast<uintptr_t>(src);
    return s < d && d - s < count;
}

void copy_backwards(u8* dest, const u8* src, size_t count) {
    while (count != 0) {
        --count;
        dest[count] = src[count];
    }
}

// Safe for dest below src as well: each word is read before any byte of it
// can have been overwritten.
void copy_forwards(u8* dest, const u8* src, size_t count) {
    size_t i = 0;
    for (; count - i >= 8; i += 8)
        reinterpret_cast<unaligned_word*>(dest + i)->value = reinterpret_cast<const unaligned_word*>(src + i)->value;
    for (; i < count; ++i)
        dest[i] = src[i];
}

int digit_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool is_hex_digit(char c) { return digit_value(c) >= 0; }

// Applies the base rules shared by both parsers; returns the base to use and
// advances text past a consumed "0x".
unsigned select_base(const char*& text, unsigned base) {
    if (base == 0) {
        if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X') && is_hex_digit(text[2])) {
            text += 2;
            return 16;
        }
        return text[0] == '0' ? 8 : 10;
    }
    if (base == 16 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        text += 2;
    return base;
}

}  // namespace

namespace boot {

void* memset(void* dest, int value, size_t count) {
    auto* d = static_cast<u8*>(dest);
    for (size_t i = 0; i < count; ++i)
        d[i] = static_cast<u8>(value);
    return dest;
}

void* memmove(void* dest, const void* src, size_t count) {
    if (dest_inside_source(dest, src, count))
        copy_backwards(static_cast<u8*>(dest), static_cast<const u8*>(src), count);
    else
        copy_forwards(static_cast<u8*>(dest), static_cast<const u8*>(src), count);
    return dest;
}

void* memcpy(void* dest, const void* src, size_t count) {
    if (dest_inside_source(dest, src, count)) {
        report_warning("Avoiding potentially unsafe overlapping memcpy()!");
        copy_backwards(static_cast<u8*>(dest), static_cast<const u8*>(src), count);
    } else {
        copy_forwards(static_cast<u8*>(dest), static_cast<const u8*>(src), count);
    }
    return dest;
}

int bcmp(const void* a, const void* b, size_t count) { return bytes_differ(a, b, count); }

size_t strlen(const char* s) {
    size_t n = 0;
    while (s[n] != '\0')
        ++n;
    return n;
}

size_t strnlen(const char* s, size_t limit) {
    size_t n = 0;
    while (n < limit && s[n] != '\0')
        ++n;
    return n;
}

int strcmp(const char* a, const char* b) {
    auto* x = reinterpret_cast<const u8*>(a);
    auto* y = reinterpret_cast<const u8*>(b);
    while (*x == *y && *x != 0) {
        ++x;
        ++y;
    }
    return static_cast<int>(*x) - static_cast<int>(*y);
}

int strncmp(const char* a, const char* b, size_t count) {
    auto* x = reinterpret_cast<const u8*>(a);
    auto* y = reinterpret_cast<const u8*>(b);
    for (size_t i = 0; i < count; ++i) {
        if (x[i] != y[i])
            return x[i] < y[i] ? -1 : 1;
        if (x[i] == 0)
            break;
    }
    return 0;
}

char* strstr(const char* haystack, const char* needle) {
    if (needle[0] == '\0')
        return const_cast<char*>(haystack);
    for (const char* start = haystack; *start != '\0'; ++start) {
        size_t i = 0;
        while (needle[i] != '\0' && start[i] == needle[i])
            ++i;
        if (needle[i] == '\0')
            return const_cast<char*>(start);
        // The rest of the haystack is shorter than the needle.
        if (start[i] == '\0')
            return nullptr;
    }
    return nullptr;
}

char* strchr(const char* s, int c) {
    const char wanted = static_cast<char>(c);
    for (;; ++s) {
        if (*s == wanted)
            return const_cast<char*>(s);
        if (*s == '\0')
            return nullptr;
    }
}

}  // namespace boot

int bytes_differ(const void* a, const void* b, size_t count) {
    auto* x = static_cast<const u8*>(a);
    auto* y = static_cast<const u8*>(b);
    for (size_t i = 0; i < count; ++i)
        if (x[i] != y[i])
            return 1;
    return 0;
}

u64 parse_unsigned(const char* text, char** end, unsigned base) {
    base = select_base(text, base);
    u64 value = 0;
    for (;; ++text) {
        int digit = digit_value(*text);
        if (digit < 0 || static_cast<unsigned>(digit) >= base)
            break;
        value = value * base + static_cast<unsigned>(digit);
    }
    if (end != nullptr)
        *end = const_cast<char*>(text);
    return value;
}

s64 parse_signed(const char* text, char** end, unsigned base) {
    if (*text == '-')
        return static_cast<s64>(0 - parse_unsigned(text + 1, end, base));
    return static_cast<s64>(parse_unsigned(text, end, base));
}

int parse_u64_checked(const char* text, unsigned base, u64* out) {
    // The overflow test below runs only once the value exceeds 60 bits,
    // which is sound only while each digit multiplies it by at most 16.
    if (base > 16)
        return PARSE_INVALID;
    if (*text == '+')
        ++text;
    base = select_base(text, base);

    u64 value = 0;
    bool overflowed = false;
    int digits = 0;
    for (;; ++text) {
        int digit = digit_value(*text);
        if (digit < 0 || static_cast<unsigned>(digit) >= base)
            break;
        if (value > 0x0fffffffffffffffull && value > (~0ull - static_cast<unsigned>(digit)) / base)
            overflowed = true;
        value = value * base + static_cast<unsigned>(digit);
        ++digits;
    }
    if (overflowed)
        return PARSE_OVERFLOW;
    if (digits == 0)
        return PARSE_INVALID;
    if (*text == '\n')
        ++text;
    if (*text != '\0')
        return PARSE_INVALID;
    *out = value;
    return 0;
}

int parse_ulong_checked(const char* text, unsigned base, u64* out) {
    return parse_u64_checked(text, base, out);
}
