// Key=value report lines written straight to COM1 (polled) by the mixed-mode
// test programs, one "prefix.key=value" line each, where the boot harness
// reads them. The program defines port_in8 and port_out8 (in the stub they
// are the cpu.h seam).
#pragma once

#include "boot/core/types.h"

u8 port_in8(u16 port);
void port_out8(u16 port, u8 value);

namespace serial_report {

constexpr u16 COM1 = 0x3f8;
constexpr u16 LINE_STATUS = COM1 + 5;
constexpr u8 TRANSMIT_EMPTY = 0x20;

inline void put_char(char c)
{
    for (u32 spin = 0; spin < 1000000 && (port_in8(LINE_STATUS) & TRANSMIT_EMPTY) == 0; ++spin) {
    }
    port_out8(COM1, u8(c));
}

inline void put_text(const char* text)
{
    for (; *text != 0; ++text) {
        if (*text == '\n') {
            put_char('\r');
        }
        put_char(*text);
    }
}

inline void put_hex(u64 value, int digits)
{
    put_text("0x");
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) {
        put_char("0123456789abcdef"[(value >> shift) & 0xf]);
    }
}

struct reporter {
    const char* prefix;

    // "prefix.key=": the value and the line feed follow.
    void begin(const char* key) const
    {
        put_text(prefix);
        put_char('.');
        put_text(key);
        put_char('=');
    }
    void line(const char* key, const char* value) const
    {
        begin(key);
        put_text(value);
        put_text("\n");
    }
    void hex(const char* key, u64 value, int digits) const
    {
        begin(key);
        put_hex(value, digits);
        put_text("\n");
    }
};

}  // namespace serial_report
