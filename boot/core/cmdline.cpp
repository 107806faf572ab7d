// Kernel command-line lookups: each is a small state machine that reads
// every byte of the scan window at most once and never looks ahead.
#include "boot/core/cmdline.h"

#include "boot/core/boot_record.h"

namespace {

constexpr u64 CMDLINE_WINDOW = 0x10000;

bool is_blank(u8 c) { return c >= 0x01 && c <= 0x20; }

// One past the last byte a lookup may read.
const u8* window_end(u64 address) {
    return reinterpret_cast<const u8*>((address & ~u64{0xf}) + CMDLINE_WINDOW);
}

}  // namespace

u64 cmdline_address() {
    if (boot_record_ptr == 0)
        return 0;
    const auto* record = reinterpret_cast<const boot_record*>(boot_record_ptr);
    return (u64{record->cmdline_high} << 32) | record->header.cmdline_low;
}

int cmdline_value_at(u64 address, const char* name, char* buffer, int size) {
    if (address == 0)
        return -1;

    enum class state { word_start, comparing, skipping, copying };
    state st = state::word_start;
    const char* next_name = name;
    int length = -1;
    char* out = buffer;

    const u8* end = window_end(address);
    for (const u8* p = reinterpret_cast<const u8*>(address); p < end && *p != 0; ++p) {
        const u8 c = *p;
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

int cmdline_flag_at(u64 address, const char* name) {
    if (address == 0)
        return -1;

    enum class state { word_start, comparing, skipping };
    state st = state::word_start;
    const char* next_name = name;
    int position = 0;

    const u8* start = reinterpret_cast<const u8*>(address);
    const u8* end = window_end(address);
    for (const u8* p = start; p < end; ++p) {
        const u8 c = *p;
        switch (st) {
        case state::word_start:
            if (c == 0)
                return 0;
            if (is_blank(c))
                break;
            position = static_cast<int>(p - start) + 1;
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

int cmdline_get_value(const char* name, char* buffer, int size) {
    return cmdline_value_at(cmdline_address(), name, buffer, size);
}

int cmdline_has_flag(const char* name) { return cmdline_flag_at(cmdline_address(), name); }
