/*
 * Formats text, numbers and raw bytes and hands them piece by piece to the sink's write callback;
 * no output is held back between calls. The chaining methods append fragments and return the
 * writer, and the key_ methods combine them into complete lines. Fragments are often built in
 * local buffers, so the sink must use or copy the bytes before its write returns.
 */
#include "platform/kernel/report_writer.h"

namespace standin {

namespace {

size_t text_length(const char* s)
{
    size_t n = 0;
    while (s[n] != '\0') {
        ++n;
    }
    return n;
}

constexpr char HEX_DIGITS[] = "0123456789abcdef";

}  // namespace

report_writer& report_writer::text(const char* s)
{
    sink_.write(sink_.context, s, text_length(s));
    return *this;
}

report_writer& report_writer::hex(u64 value)
{
    // Room for "0x" and the 16 digits of a full u64. Digits are filled from the back, lowest
    // first, and the do-while gives zero one digit: 0x0.
    char buffer[18];
    size_t pos = sizeof(buffer);
    do {
        buffer[--pos] = HEX_DIGITS[value & 0xf];
        value >>= 4;
    } while (value != 0);
    buffer[--pos] = 'x';
    buffer[--pos] = '0';
    sink_.write(sink_.context, buffer + pos, sizeof(buffer) - pos);
    return *this;
}

report_writer& report_writer::dec(u64 value)
{
    // The largest u64, 18446744073709551615, has exactly 20 digits.
    char buffer[20];
    size_t pos = sizeof(buffer);
    do {
        buffer[--pos] = char('0' + value % 10);
        value /= 10;
    } while (value != 0);
    sink_.write(sink_.context, buffer + pos, sizeof(buffer) - pos);
    return *this;
}

report_writer& report_writer::quoted(const u8* bytes, size_t length)
{
    text("\"");
    for (size_t i = 0; i < length; ++i) {
        u8 c = bytes[i];
        // Escaping the quote and backslash as \x22 and \x5c keeps the closing quote unambiguous,
        // and a newline becomes \x0a, so a value cannot break its line.
        if (c >= 0x20 && c <= 0x7e && c != '\\' && c != '"') {
            char plain = char(c);
            sink_.write(sink_.context, &plain, 1);
        } else {
            char escaped[4] = {'\\', 'x', HEX_DIGITS[c >> 4], HEX_DIGITS[c & 0xf]};
            sink_.write(sink_.context, escaped, sizeof(escaped));
        }
    }
    return text("\"");
}

report_writer& report_writer::hex_bytes(const u8* bytes, size_t length)
{
    for (size_t i = 0; i < length; ++i) {
        char pair[2] = {HEX_DIGITS[bytes[i] >> 4], HEX_DIGITS[bytes[i] & 0xf]};
        sink_.write(sink_.context, pair, sizeof(pair));
    }
    return *this;
}

report_writer& report_writer::hex_digits(u64 value, u32 digits)
{
    // Counts down from the top digit, testing before the decrement because i is unsigned. With two
    // digits, 5 prints as 05 and 0x123 as 23, losing the high part. digits must not exceed 16, or
    // the shift reaches the width of u64.
    for (u32 i = digits; i-- > 0;) {
        char digit = HEX_DIGITS[(value >> (4 * i)) & 0xf];
        sink_.write(sink_.context, &digit, 1);
    }
    return *this;
}

void report_writer::key_hex_bytes(const char* key, const u8* bytes, size_t length)
{
    text(key).text("=").hex_bytes(bytes, length).end_line();
}

void report_writer::key_hex(const char* key, u64 value)
{
    text(key).text("=").hex(value).end_line();
}

void report_writer::key_dec(const char* key, u64 value)
{
    text(key).text("=").dec(value).end_line();
}

void report_writer::key_word(const char* key, const char* word)
{
    text(key).text("=").text(word).end_line();
}

void report_writer::key_quoted(const char* key, const u8* bytes, size_t length)
{
    text(key).text("=").quoted(bytes, length).end_line();
}

}  // namespace standin
