// EFI GUIDs as they lie in memory.
//
// UEFI stores a GUID as EFI_GUID {u32, u16, u16, u8[8]} in little-endian
// order, so the first three groups of the text form appear byte-reversed
// while the last two groups keep their order. Vendor tables are found by
// comparing these 16 bytes.
#pragma once

#include "boot/core/types.h"

struct efi_guid {
    u8 bytes[16];
};
static_assert(sizeof(efi_guid) == 16);

namespace guid_text {

// Not constexpr: reaching it while parsing makes the constant invalid, so a
// malformed GUID text fails to compile.
void malformed_guid_text();

consteval u8 hex_value(char c)
{
    if (c >= '0' && c <= '9') return u8(c - '0');
    if (c >= 'a' && c <= 'f') return u8(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return u8(c - 'A' + 10);
    malformed_guid_text();
    return 0;
}

consteval u8 byte_at(const char* text, int position)
{
    return u8(hex_value(text[position]) << 4 | hex_value(text[position + 1]));
}

}  // namespace guid_text

// The in-memory form of a GUID written as "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx".
consteval efi_guid make_guid(const char (&text)[37])
{
    // Text position of each memory byte: data1 and data2/data3 reversed,
    // the trailing eight bytes in text order.
    constexpr int positions[16] = {6, 4, 2, 0, 11, 9, 16, 14, 19, 21, 24, 26, 28, 30, 32, 34};
    constexpr int dashes[4] = {8, 13, 18, 23};
    for (int dash : dashes) {
        if (text[dash] != '-') guid_text::malformed_guid_text();
    }
    efi_guid guid{};
    for (int i = 0; i < 16; ++i) {
        guid.bytes[i] = guid_text::byte_at(text, positions[i]);
    }
    return guid;
}
