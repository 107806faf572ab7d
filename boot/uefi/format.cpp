/*
 * Builds printf-style text and UTF-8 copies of UTF-16 strings in a caller's buffer, without ever
 * writing past its size. format_bounded copies plain characters and, for each directive, has
 * read_directive parse it and one formatter take the argument from the shared format_arguments.
 * Both routes write through a bounded_output, whose count runs on past the buffer's end, so the
 * result is the full length even when the text was cut. The terminating NUL is placed last, once
 * that count is known.
 */
#include "boot/uefi/format.h"

#include "boot/core/physical_memory.h"
#include "boot/core/string.h"

namespace {

constexpr char UPPER_HEX_DIGITS[] = "0123456789ABCDEF";
constexpr int NO_PRECISION = -1;
constexpr u32 WIDE_BUDGET_UNLIMITED = 0x7fffffff;
constexpr u32 REPLACEMENT_CHARACTER = 0xfffd;

// The output as positions: every byte has one, only those inside the buffer
// are stored, and the count keeps growing past the end.
struct bounded_output {
    char* dest;
    u64 size;
    u64 count;

    // With size 4, "hello" stores "hell" and leaves count at 5; the caller's final NUL then
    // replaces the second 'l'. With size 0 nothing is stored, so dest is not touched.
    void byte(char c)
    {
        if (count < size) {
            dest[count] = c;
        }
        ++count;
    }
    // A zero or negative count writes nothing, so callers pass width minus length without checking
    // that the text is shorter than the field.
    void repeat(char c, s64 times)
    {
        for (s64 i = 0; i < times; ++i) {
            byte(c);
        }
    }
    // A converted character is stored whole, before the buffer's last byte,
    // or replaced by one NUL at its first position.
    void sequence(const u8* bytes, u32 length)
    {
        // The strict comparison keeps the last byte for the terminator. With size 5 and count 3, a
        // two-byte character does not fit: dest[3] becomes NUL and count goes to 5, so the string
        // ends before the character instead of inside it.
        if (count + length < size) {
            for (u32 i = 0; i < length; ++i) {
                dest[count + i] = char(bytes[i]);
            }
        } else if (count < size) {
            dest[count] = '\0';
        }
        count += length;
    }
};

struct directive {
    bool left = false;
    bool zero = false;
    bool plus = false;
    bool space = false;
    bool alternate = false;
    int width = 0;
    // Kept apart from an explicit 0, which prints no digits for the value 0 and no characters of a
    // string.
    int precision = NO_PRECISION;
    int length = 0;  // 0 none, 1 "h", 2 "hh", 3 "l", 4 "ll"
};

// The order matters: format_integer tests for length >= LENGTH_L to choose a 64-bit argument, so
// both 64-bit lengths must stay above the two short ones.
constexpr int LENGTH_H = 1;
constexpr int LENGTH_HH = 2;
constexpr int LENGTH_L = 3;
constexpr int LENGTH_LL = 4;

// ---- UTF-16 to UTF-8 ----

bool is_high_surrogate(u32 unit) { return unit >= 0xd800 && unit <= 0xdbff; }
bool is_low_surrogate(u32 unit) { return unit >= 0xdc00 && unit <= 0xdfff; }

u32 utf8_length(u32 code_point)
{
    if (code_point < 0x80) return 1;
    if (code_point < 0x800) return 2;
    if (code_point < 0x10000) return 3;
    return 4;
}

// The lead byte carries the top bits and each following byte six more. U+20AC gives e2 82 ac. The
// buffer must have room for four bytes.
u32 encode_utf8(u32 code_point, u8* out)
{
    u32 length = utf8_length(code_point);
    switch (length) {
    case 1:
        out[0] = u8(code_point);
        break;
    case 2:
        out[0] = u8(0xc0 | (code_point >> 6));
        out[1] = u8(0x80 | (code_point & 0x3f));
        break;
    case 3:
        out[0] = u8(0xe0 | (code_point >> 12));
        out[1] = u8(0x80 | ((code_point >> 6) & 0x3f));
        out[2] = u8(0x80 | (code_point & 0x3f));
        break;
    default:
        out[0] = u8(0xf0 | (code_point >> 18));
        out[1] = u8(0x80 | ((code_point >> 12) & 0x3f));
        out[2] = u8(0x80 | ((code_point >> 6) & 0x3f));
        out[3] = u8(0x80 | (code_point & 0x3f));
        break;
    }
    return length;
}

// A UTF-16 string as the conversion reads it: NUL-terminated and aligned
// ("%ls"), or a counted run of units at any byte address.
struct utf16_source {
    const u16* text;  // aligned, NUL-terminated; or null for the counted form
    u64 address;
    u64 units;

    // Past the counted units this returns 0, the same value that ends a terminated string, so
    // walk_utf16 needs one stop test for both forms and may look one unit ahead.
    u32 at(u64 i) const
    {
        if (text != nullptr) {
            return text[i];
        }
        return i < units ? read_physical<u16>(address + 2 * i) : 0;
    }
};

// Walks a UTF-16 string within a byte budget and hands each character's
// UTF-8 bytes to `emit`; returns the bytes produced. Stops at a zero unit or
// before the first character that no longer fits whole.
template <typename Emit>
u32 walk_utf16(const utf16_source& source, u32 budget, Emit emit)
{
    u32 produced = 0;
    for (u64 i = 0; source.at(i) != 0;) {
        u32 unit = source.at(i);
        u32 code_point = unit;
        u32 consumed = 1;
        // Cannot wrap, because a character is emitted only when its length fits in what remains.
        u32 remaining = budget - produced;
        if (is_high_surrogate(unit)) {
            // Decided before the second unit is read, so a high surrogate needs four bytes of
            // budget even when it turns out to be unpaired and would become the three-byte
            // replacement character.
            if (remaining < 4) {
                break;
            }
            u32 next = source.at(i + 1);
            if (is_low_surrogate(next)) {
                // Each half supplies ten bits above 0x10000: d83d de00 gives 0x10000 + 0xf400 +
                // 0x200 = 0x1f600. An unpaired half consumes one unit only, so the unit after it
                // is still converted on its own.
                code_point = 0x10000 + ((unit - 0xd800) << 10) + (next - 0xdc00);
                consumed = 2;
            } else {
                code_point = REPLACEMENT_CHARACTER;
            }
        } else if (is_low_surrogate(unit)) {
            code_point = REPLACEMENT_CHARACTER;
        }
        u8 bytes[4];
        u32 length = encode_utf8(code_point, bytes);
        if (length > remaining) {
            break;
        }
        emit(bytes, length);
        produced += length;
        i += consumed;
    }
    return produced;
}

// ---- numbers ----

// Digits of value in base 8 or 16, written backwards before end; returns the
// count. A value of 0 has no digits.
u32 power_of_two_digits(char* end, u64 value, u32 shift, bool lower)
{
    u32 count = 0;
    u64 mask = (1u << shift) - 1;
    for (; value != 0; value >>= shift) {
        // Setting bit 0x20 turns 'A' to 'F' into lower case and leaves '0' to '9' unchanged, since
        // their codes already have it.
        char digit = UPPER_HEX_DIGITS[value & mask];
        *--end = lower ? char(digit | 0x20) : digit;
        ++count;
    }
    return count;
}

// Decimal digits without a 64-bit division: the four 16-bit parts of the
// value are combined into base-10000 groups (2^16 = 6*10^4 + 5536,
// 2^32 = 42*10^8 + 9496*10^4 + 7296, 2^48 = 281*10^12 + 4749*10^8 +
// 7671*10^4 + 656), each group's four digits emitted with the carry passed on.
u32 decimal_digits(char* end, u64 value)
{
    // Besides giving zero no digits, this guarantees a nonzero digit for the loop below that skips
    // leading zeros, which has no other bound.
    if (value == 0) {
        return 0;
    }
    u32 d0 = u32(value & 0xffff);
    u32 d1 = u32((value >> 16) & 0xffff);
    u32 d2 = u32((value >> 32) & 0xffff);
    u32 d3 = u32(value >> 48);
    char* p = end;
    // Every sum, carry included, stays below 2^32. For 65536 only d1 is 1: this group is 5536 with
    // carry 0, the next is 6, and the buffer ends in "00065536" before the zeros are skipped.
    u32 carry = emit_low_four_digits(p, d0 + 5536 * d1 + 7296 * d2 + 656 * d3);
    p -= 4;
    carry = emit_low_four_digits(p, carry + 6 * d1 + 9496 * d2 + 7671 * d3);
    p -= 4;
    carry = emit_low_four_digits(p, carry + 42 * d2 + 4749 * d3);
    p -= 4;
    carry = emit_low_four_digits(p, carry + 281 * d3);
    p -= 4;
    // The carry left here is at most 1844, the leading group of 2^64 - 1, so five groups of four
    // digits hold every value. All 20 positions are written even for small values.
    emit_four_digits(p, carry);
    p -= 4;
    while (*p == '0') {
        ++p;
    }
    return u32(end - p);
}

// Turns the argument into a sign and a magnitude, then expresses everything else as a precision:
// minimum digits, the octal '0' and zero padding all raise it. Output is then padding, sign,
// prefix, zeros and digits, with the padding moved to the end when left-aligned.
void format_integer(bounded_output& out, const directive& d, char conversion, format_arguments* args)
{
    bool is_signed = conversion == 'd' || conversion == 'i';
    bool lower = conversion == 'x' || conversion == 'p';
    u32 base = conversion == 'o' ? 8 : (conversion == 'x' || conversion == 'X' || conversion == 'p') ? 16 : 10;
    int precision = d.precision;
    bool alternate = d.alternate;
    bool zero = d.zero;

    u64 magnitude = 0;
    char sign = 0;
    if (conversion == 'p') {
        magnitude = reinterpret_cast<uintptr_t>(va_arg(args->list, void*));
        if (precision < 0) {
            precision = 16;
        }
    } else if (is_signed) {
        s64 value;
        if (d.length >= LENGTH_L) {
            value = va_arg(args->list, long long);
        } else {
            // Short arguments arrive promoted to int and are cut back to their own width: 200
            // under "%hhd" becomes -56.
            int raw = va_arg(args->list, int);
            value = d.length == LENGTH_H ? s16(raw) : d.length == LENGTH_HH ? s8(raw) : raw;
        }
        // The magnitude of the most negative value still fits in u64.
        magnitude = value < 0 ? 0 - u64(value) : u64(value);
        sign = value < 0 ? '-' : d.plus ? '+' : d.space ? ' ' : 0;
    } else if (d.length >= LENGTH_L) {
        magnitude = va_arg(args->list, unsigned long long);
    } else {
        unsigned raw = va_arg(args->list, unsigned);
        magnitude = d.length == LENGTH_H ? u16(raw) : d.length == LENGTH_HH ? u8(raw) : raw;
    }

    // Must hold the 20 positions decimal_digits writes and the 22 octal digits of a full 64-bit
    // value. Zeros asked for by precision or width go straight to the output and need no room
    // here.
    char scratch[FORMAT_DIGIT_SCRATCH];
    char* end = scratch + sizeof(scratch);
    u32 digits = base == 10 ? decimal_digits(end, magnitude)
                            : power_of_two_digits(end, magnitude, base == 8 ? 3 : 4, lower);

    // The default of 1 makes a plain 0 print as "0" although the converters return no digits for
    // it. An explicit precision of 0 stays, and then 0 prints nothing.
    if (precision < 0) {
        precision = 1;
    }
    if (u32(precision) < digits) {
        precision = int(digits);
    }
    int prefix_columns = 0;
    // Adds a leading zero only when precision has not already supplied one: 8 under "%#o" becomes
    // "010", while 0 stays "0".
    if (alternate && base == 8 && u32(precision) == digits) {
        ++precision;
    } else if (alternate && base == 16 && precision > 0) {
        prefix_columns = 2;
    }
    s64 remaining = s64(d.width) - (sign != 0 ? 1 : 0) - prefix_columns;
    // Zero padding becomes precision so that the zeros land after the sign and prefix. For -42
    // under "%05d", remaining is 4, precision rises from 2 to 4 and the output is "-0042".
    if (zero && remaining > precision) {
        precision = int(remaining);
    }

    if (!d.left) {
        out.repeat(' ', remaining - precision);
    }
    if (sign != 0) {
        out.byte(sign);
    }
    if (prefix_columns != 0) {
        out.byte('0');
        out.byte(conversion == 'X' ? 'X' : 'x');
    }
    out.repeat('0', s64(precision) - digits);
    for (char* p = end - digits; p < end; ++p) {
        out.byte(*p);
    }
    if (d.left) {
        out.repeat(' ', remaining - precision);
    }
}

void format_byte_string(bounded_output& out, const directive& d, const char* text)
{
    if (text == nullptr) {
        // A precision too short for the whole word "(null)" prints an empty string rather than a
        // fragment.
        text = d.precision >= 0 && d.precision < 6 ? "" : "(null)";
    }
    // With a precision the scan stops there, so the text need not be terminated within that many
    // bytes.
    size_t length = boot::strnlen(text, d.precision >= 0 ? size_t(d.precision) : ~size_t(0));
    s64 padding = s64(d.width) - s64(length);
    if (!d.left) {
        out.repeat(' ', padding);
    }
    for (size_t i = 0; i < length; ++i) {
        out.byte(text[i]);
    }
    if (d.left) {
        out.repeat(' ', padding);
    }
}

// Walks the text twice, first only to count UTF-8 bytes, because right alignment needs the padding
// before the text. Both walks must use the same budget or the field width would be wrong. Width
// and budget count bytes, not characters.
void format_wide_string(bounded_output& out, const directive& d, const u16* text, u32 budget)
{
    const utf16_source source{text, 0, 0};
    u32 length = walk_utf16(source, budget, [](const u8*, u32) {});
    s64 padding = s64(d.width) - s64(length);
    if (!d.left) {
        out.repeat(' ', padding);
    }
    walk_utf16(source, budget, [&out](const u8* bytes, u32 n) { out.sequence(bytes, n); });
    if (d.left) {
        out.repeat(' ', padding);
    }
}

void format_character(bounded_output& out, const directive& d, format_arguments* args)
{
    int raw = va_arg(args->list, int);
    if (d.length == LENGTH_L) {
        // The added zero unit ends the walk. A zero character therefore yields padding only,
        // whereas the byte form below writes a NUL and counts it.
        u16 unit[2] = {u16(raw), 0};
        format_wide_string(out, d, unit, WIDE_BUDGET_UNLIMITED);
        return;
    }
    s64 padding = s64(d.width) - 1;
    if (!d.left) {
        out.repeat(' ', padding);
    }
    out.byte(char(raw));
    if (d.left) {
        out.repeat(' ', padding);
    }
}

void format_string(bounded_output& out, const directive& d, format_arguments* args)
{
    const void* pointer = va_arg(args->list, const void*);
    // A null wide pointer goes on to format_byte_string, which supplies its "(null)" text.
    if (d.length == LENGTH_L && pointer != nullptr) {
        u32 budget = d.precision >= 0 ? u32(d.precision) : WIDE_BUDGET_UNLIMITED;
        format_wide_string(out, d, static_cast<const u16*>(pointer), budget);
        return;
    }
    format_byte_string(out, d, static_cast<const char*>(pointer));
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Flags, width, precision and length modifier of one directive; *p is left
// at the conversion character.
directive read_directive(const char** p, format_arguments* args)
{
    directive d;
    for (;; ++*p) {
        char c = **p;
        if (c == '-') d.left = true;
        else if (c == '0') d.zero = true;
        else if (c == '+') d.plus = true;
        else if (c == ' ') d.space = true;
        else if (c == '#') d.alternate = true;
        else break;
    }
    d.width = format_read_int(p, args);
    if (d.width < 0) {
        d.left = true;
        // Negated as unsigned because the most negative int has no positive counterpart; it stays
        // negative and simply gives no padding.
        d.width = int(0 - u32(d.width));
    }
    if (d.left) {
        d.zero = false;
    }
    if (**p == '.') {
        ++*p;
        d.precision = format_read_int(p, args);
        // A negative precision, possible through '*', counts as none given and leaves the zero
        // flag in force. A lone '.' reads as 0.
        if (d.precision < 0) {
            d.precision = NO_PRECISION;
        } else {
            d.zero = false;
        }
    }
    if (**p == 'h') {
        ++*p;
        d.length = LENGTH_H;
        if (**p == 'h') {
            ++*p;
            d.length = LENGTH_HH;
        }
    } else if (**p == 'l') {
        ++*p;
        d.length = LENGTH_L;
        if (**p == 'l') {
            ++*p;
            d.length = LENGTH_LL;
        }
    }
    return d;
}

}  // namespace

// Reads a width or precision, either from the next int argument for '*' or from decimal digits.
// With neither present it returns 0 and leaves the position unchanged.
int format_read_int(const char** position, format_arguments* args)
{
    const char* p = *position;
    if (*p == '*') {
        *position = p + 1;
        return va_arg(args->list, int);
    }
    // Accumulated without an overflow check, wrapping like the 32-bit
    // register it lives in.
    u32 value = 0;
    for (; is_digit(*p); ++p) {
        value = value * 10 + u32(*p - '0');
    }
    *position = p;
    return int(value);
}

// Writes exactly four characters ending just before end, leading zeros included: 42 gives "0042".
// The caller moves its own pointer back.
void emit_four_digits(char* end, u32 value)
{
    for (int i = 0; i < 4; ++i) {
        // value / 10, exact below 10000.
        u32 quotient = (value * 0xccd) >> 15;
        *--end = char('0' + (value - quotient * 10));
        value = quotient;
    }
}

u32 emit_low_four_digits(char* end, u32 value)
{
    // value / 10000, exact for every group value the decimal conversion
    // produces (below about 1.1289e9).
    u32 quotient = u32((u64(value) * 0x346dc5d7) >> 43);
    emit_four_digits(end, value - quotient * 10000);
    return quotient;
}

int format_bounded(char* dest, u64 size, const char* format, va_list list)
{
    bounded_output out{dest, size, 0};
    format_arguments args;
    // The copy leaves the caller's list unread, and wrapping it in a struct lets the helpers
    // advance one shared list through a pointer.
    va_copy(args.list, list);
    for (const char* p = format; *p != '\0';) {
        if (*p != '%') {
            out.byte(*p++);
            continue;
        }
        if (p[1] == '%') {
            out.byte('%');
            p += 2;
            continue;
        }
        ++p;
        directive d = read_directive(&p, &args);
        char conversion = *p;
        if (conversion == 'd' || conversion == 'i' || conversion == 'u' || conversion == 'o' ||
            conversion == 'x' || conversion == 'X' || conversion == 'p') {
            format_integer(out, d, conversion, &args);
        } else if (conversion == 'c') {
            format_character(out, d, &args);
        } else if (conversion == 's') {
            format_string(out, d, &args);
        } else {
            // Anything else, the NUL of a format ending in '%' included,
            // ends the formatting here.
            break;
        }
        ++p;
    }
    va_end(args.list);
    if (size != 0) {
        // Puts the terminator after the text when it fits, else in the last byte.
        dest[out.count < size - 1 ? out.count : size - 1] = '\0';
    }
    return int(out.count);
}

// Converts up to units UTF-16 units at a numeric address, stopping early at a zero unit or when
// budget bytes are used up. A zero address counts as an empty string. The result is the converted
// length, which can exceed what the buffer kept.
int convert_utf16_units(char* dest, u64 size, u64 text, u64 units, u32 budget)
{
    bounded_output out{dest, size, 0};
    const utf16_source source{nullptr, text, text == 0 ? 0 : units};
    walk_utf16(source, budget, [&out](const u8* bytes, u32 n) { out.sequence(bytes, n); });
    if (size != 0) {
        dest[out.count < size - 1 ? out.count : size - 1] = '\0';
    }
    return int(out.count);
}

int format_into(char* dest, u64 size, const char* format, ...)
{
    va_list list;
    va_start(list, format);
    int result = format_bounded(dest, size, format, list);
    va_end(list);
    return result;
}
