// The two command-line lookups as state machines over a byte source, shared
// by the boot stub (plain pointers) and the setup program (segment:offset
// reads). Each reads every byte of its window at most once and never looks
// ahead.
//
// byte_at(i) returns byte i of the command line; window is the number of
// bytes the lookup may read: up to the end of the 64 KiB window that starts
// at the command-line address rounded down to 16 bytes.
#pragma once

#include "boot/core/types.h"

namespace cmdline_scan {

constexpr u32 WINDOW = 0x10000;

// Bytes a lookup may read from a command line at this address.
constexpr u32 window_from(u64 address) { return WINDOW - static_cast<u32>(address & 0xf); }

constexpr bool is_blank(u8 c) { return c >= 0x01 && c <= 0x20; }

// Value of the last word "name=value": its full length (the buffer holds at
// most size - 1 bytes of it and a NUL whenever size > 0), 0 for "name=", -1
// when no word matches.
template <class ByteAt>
int value(ByteAt byte_at, u32 window, const char* name, char* buffer, int size) {
    enum class state { word_start, comparing, skipping, copying };
    state st = state::word_start;
    const char* next_name = name;
    int length = -1;
    char* out = buffer;

    for (u32 i = 0; i < window; ++i) {
        const u8 c = byte_at(i);
        if (c == 0)
            break;
        bool match = false;
        switch (st) {
        case state::word_start:
            if (is_blank(c))
                break;
            if (c == '=' && name[0] == '\0') {
                match = true;
            } else if (c == static_cast<u8>(name[0])) {
                next_name = name + 1;
                st = state::comparing;
            } else {
                st = state::skipping;
            }
            break;
        case state::comparing:
            if (is_blank(c))
                st = state::word_start;
            else if (c == '=' && *next_name == '\0')
                match = true;
            else if (*next_name != '\0' && c == static_cast<u8>(*next_name))
                ++next_name;
            else
                st = state::skipping;
            break;
        case state::skipping:
            if (is_blank(c))
                st = state::word_start;
            break;
        case state::copying:
            if (is_blank(c)) {
                st = state::word_start;
                break;
            }
            // Stores only while a byte and the final NUL still fit; length is
            // bounded by the window, so length + 1 cannot overflow where
            // size - 1 would for the most negative size.
            if (length + 1 < size)
                *out++ = static_cast<char>(c);
            ++length;
            break;
        }
        if (match) {
            // A later occurrence replaces an earlier one.
            out = buffer;
            length = 0;
            st = state::copying;
        }
    }
    if (size > 0)
        *out = '\0';
    return length;
}

// 1-based position of the first word equal to name, 0 when there is none.
template <class ByteAt>
int flag(ByteAt byte_at, u32 window, const char* name) {
    enum class state { word_start, comparing, skipping };
    state st = state::word_start;
    const char* next_name = name;
    int position = 0;

    for (u32 i = 0; i < window; ++i) {
        const u8 c = byte_at(i);
        switch (st) {
        case state::word_start:
            if (c == 0)
                return 0;
            if (is_blank(c))
                break;
            position = static_cast<int>(i) + 1;
            if (name[0] != '\0' && c == static_cast<u8>(name[0])) {
                next_name = name + 1;
                st = state::comparing;
            } else {
                st = state::skipping;
            }
            break;
        case state::comparing:
            if (*next_name == '\0') {
                if (c == 0 || is_blank(c))
                    return position;
                st = state::skipping;
            } else if (c == 0) {
                return 0;
            } else if (is_blank(c)) {
                st = state::word_start;
            } else if (c == static_cast<u8>(*next_name)) {
                ++next_name;
            } else {
                st = state::skipping;
            }
            break;
        case state::skipping:
            if (c == 0)
                return 0;
            if (is_blank(c))
                st = state::word_start;
            break;
        }
    }
    return 0;
}

}  // namespace cmdline_scan
