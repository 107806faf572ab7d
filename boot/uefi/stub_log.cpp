/*
 * Filters log messages by level and prints them on the firmware console. stub_log checks the
 * marker against stub_loglevel, formats into a fixed stack buffer and passes the text to
 * con_out_utf8. That function converts it to UTF-16 and hands it in zero-terminated chunks to
 * con_out_utf16.
 */
#include "boot/uefi/stub_log.h"

#include <stdarg.h>

#include "boot/uefi/boot_services.h"
#include "boot/uefi/format.h"

s32 stub_loglevel = 5;

namespace {

constexpr char LEVEL_MARKER = '\001';
constexpr char LOG_PREFIX[] = "EFI stub: ";
constexpr char TRUNCATED_MARK[] = "[Message truncated]\n";

u32 leading_ones(u8 byte)
{
    u32 count = 0;
    for (u8 bit = 0x80; bit != 0 && (byte & bit) != 0; bit >>= 1) {
        ++count;
    }
    return count;
}

// One character at text: its UTF-16 units into units[] (1 or 2) and the
// number of input bytes it took. Invalid UTF-8 yields the lone byte as the
// unit of the same value.
u32 decode_character(const u8* text, u16* units, u32* unit_count)
{
    u32 length = leading_ones(text[0]);
    *unit_count = 1;
    units[0] = text[0];
    if (length < 2 || length > 4) {
        return 1;
    }
    // Strips the length marker: for a three-byte character the mask is 0x0f, so 0xe2 gives 2.
    u32 code_point = text[0] & (0x7f >> length);
    for (u32 i = 1; i < length; ++i) {
        // The terminating zero fails this test too, so a sequence cut off by the end of the string
        // is not read past it.
        if ((text[i] & 0xc0) != 0x80) {
            return 1;
        }
        code_point = (code_point << 6) | (text[i] & 0x3f);
    }
    // Largest code point a shorter sequence could carry, indexed by length: 0xc0 0x80 decodes to
    // 0, which is not above 0x7f, and is refused as overlong.
    constexpr u32 shortest_above[5] = {0, 0, 0x7f, 0x7ff, 0xffff};
    if (code_point > 0x10ffff || (code_point >= 0xd800 && code_point <= 0xdfff) ||
        code_point <= shortest_above[length]) {
        return 1;
    }
    if (code_point > 0xffff) {
        // U+1F600 becomes 0xd83d 0xde00.
        units[0] = u16(0xd800 + ((code_point - 0x10000) >> 10));
        units[1] = u16(0xdc00 + (code_point & 0x3ff));
        *unit_count = 2;
    } else {
        units[0] = u16(code_point);
    }
    return length;
}

}  // namespace

void con_out_utf16(const u16* text)
{
    u64 con_out = efi_con_out();
    fw_call<efi_simple_text_output_layout>(con_out, [](auto& t) { return t.output_string; }, con_out, text);
}

void con_out_utf8(const char* text)
{
    u16 chunk[CON_OUT_CHUNK_UNITS];
    u32 pending = 0;
    const u8* p = reinterpret_cast<const u8*>(text);
    while (*p != 0) {
        if (*p == '\n') {
            chunk[pending++] = '\r';
        }
        u32 units = 0;
        p += decode_character(p, &chunk[pending], &units);
        pending += units;
        // With 125 units pending, one more step adds at most two (CR with LF, or a surrogate
        // pair), so the chunk peaks at 127 plus the zero.
        if (*p == 0 || pending > CON_OUT_FLUSH_AFTER) {
            chunk[pending] = 0;
            con_out_utf16(chunk);
            pending = 0;
        }
    }
}

int stub_log(const char* format, ...)
{
    s32 threshold = stub_loglevel;
    if (format[0] == LEVEL_MARKER && format[1] >= '0' && format[1] <= '7') {
        // At the starting threshold of 5, levels 0 to 4 print and 5 to 7 are dropped.
        if (format[1] - '0' >= threshold) {
            return 0;
        }
        con_out_utf8(LOG_PREFIX);
        format += 2;
    } else {
        if (format[0] == LEVEL_MARKER && format[1] == 'c') {
            format += 2;
        }
        if (threshold < 0) {
            return 0;
        }
    }

    char message[STUB_LOG_BUFFER_SIZE];
    va_list args;
    va_start(args, format);
    int length = format_bounded(message, sizeof(message), format, args);
    va_end(args);
    con_out_utf8(message);
    // A length of 255 still fits beside the terminator; 256 or more means the text was cut.
    if (length > int(STUB_LOG_BUFFER_SIZE - 1)) {
        con_out_utf8(TRUNCATED_MARK);
        return -1;
    }
    return length;
}
