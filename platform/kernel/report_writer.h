// Line-oriented key=value output of the hand-over report.
//
// Every fact goes on its own line as key=value; numbers in hexadecimal carry
// "0x", decimal ones do not; text read from memory is printed in double
// quotes with backslash, quote and bytes outside 0x20-0x7e escaped as \xNN.
#pragma once

#include "boot/core/types.h"

namespace standin {

struct text_sink {
    void (*write)(void* context, const char* text, size_t length);
    void* context;
};

class report_writer {
public:
    explicit report_writer(text_sink sink) : sink_(sink) {}

    report_writer& text(const char* s);
    report_writer& hex(u64 value);
    report_writer& dec(u64 value);
    report_writer& quoted(const u8* bytes, size_t length);
    // Two lower-case hex digits per byte, no prefix.
    report_writer& hex_bytes(const u8* bytes, size_t length);
    // Exactly `digits` hex digits, no prefix (for bus:device.function).
    report_writer& hex_digits(u64 value, u32 digits);
    report_writer& end_line() { return text("\n"); }

    // key=0x... / key=123 / key="..." / key=word, each a whole line.
    void key_hex(const char* key, u64 value);
    void key_dec(const char* key, u64 value);
    void key_word(const char* key, const char* word);
    void key_quoted(const char* key, const u8* bytes, size_t length);
    void key_hex_bytes(const char* key, const u8* bytes, size_t length);

private:
    text_sink sink_;
};

}  // namespace standin
