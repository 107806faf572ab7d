// The setup program's formatted output engine (see format.h).
#include "boot/setup/format.h"

namespace {

// The largest int, so a count held here converts to int without turning negative.
constexpr u32 COUNT_LIMIT = 0x7fffffff;

// Flag bits of one conversion.
constexpr u8 LEFT = 0x01;
constexpr u8 PLUS = 0x02;
constexpr u8 SPACE = 0x04;
constexpr u8 SPECIAL = 0x08;
constexpr u8 ZEROPAD = 0x10;
// SIGNED and SMALL come from the conversion letter, not from a flag character in the format.
constexpr u8 SIGNED = 0x20;
constexpr u8 SMALL = 0x40;

// Output that stores only what fits and counts everything.
struct bounded_output {
    char* buffer;
    size_t size;
    // Length of the whole output so far, which may exceed size; it doubles as the next store index
    // while it still fits.
    u32 produced;

    void put(char c) { repeat(c, 1); }

    // Storing stops one byte short of size to leave room for the NUL, while produced still grows
    // by the full count and saturates at COUNT_LIMIT. With size 4 and "abcdef", only "abc" is
    // stored but produced ends at 6. A huge width costs no time once the buffer is full.
    void repeat(char c, u32 count) {
        for (u32 i = 0; i < count && produced + i + 1 < size; ++i)
            buffer[produced + i] = c;
        produced = count > COUNT_LIMIT - produced ? COUNT_LIMIT : produced + count;
    }

    void text(const char* s, u32 length) {
        for (u32 i = 0; i < length; ++i)
            put(s[i]);
    }

    void finish() {
        // Without this return, size - 1 would wrap and the NUL would land far outside the buffer.
        if (size == 0)
            return;
        buffer[produced < size ? produced : size - 1] = '\0';
    }
};

struct conversion {
    u8 flags;
    int width;      // -1: none
    int precision;  // -1: none
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Decimal digits of a width or precision, held at COUNT_LIMIT.
int read_count(const char*& format) {
    u32 value = 0;
    while (is_digit(*format)) {
        value = value * 10 + u32(*format++ - '0');
        if (value > COUNT_LIMIT)
            value = COUNT_LIMIT;
    }
    return int(value);
}

// Negates in unsigned arithmetic, so the lowest int gives 0x80000000 instead of overflowing; held
// then brings that down to COUNT_LIMIT.
u32 magnitude(int value) { return value < 0 ? 0u - u32(value) : u32(value); }

int held(u32 value) { return int(value > COUNT_LIMIT ? COUNT_LIMIT : value); }

void format_number(bounded_output& out, u32 value, unsigned base, conversion c) {
    static const char digit_chars[] = "0123456789ABCDEF";
    // Bit 0x20 turns 'A' (0x41) into 'a' (0x61) and is already set in '0' to '9', so OR-ing it
    // into any digit is harmless.
    const char lower = (c.flags & SMALL) ? 0x20 : 0;
    // Zeros filled in on the right would change the number's value, so left alignment overrides
    // zero padding.
    if (c.flags & LEFT)
        c.flags &= u8(~ZEROPAD);

    char sign = 0;
    if (c.flags & SIGNED) {
        if (s32(value) < 0) {
            sign = '-';
            value = 0u - value;
        } else if (c.flags & PLUS) {
            sign = '+';
        } else if (c.flags & SPACE) {
            sign = ' ';
        }
    }

    char digits[12];  // 32 bits in octal
    int count = 0;
    // The test comes last so that 0 still yields one digit. Digits are gathered lowest first and
    // put out in reverse below.
    do {
        digits[count++] = char(digit_chars[value % base] | lower);
        value /= base;
    } while (value != 0);

    // What remains of the width once sign, prefix and digits are placed.
    s64 room = c.width;
    if (sign)
        --room;
    const bool prefix = (c.flags & SPECIAL) && base != 10;
    if (prefix)
        room -= base == 16 ? 2 : 1;
    const int precision = count > c.precision ? count : c.precision;
    // With no width and a precision near COUNT_LIMIT, room drops below the 32-bit minimum, hence
    // its 64 bits.
    room -= precision;
    const u32 pad = room > 0 ? u32(room) : 0;

    // Space padding goes before the sign and prefix, zero padding after them: 0x1f with "%#8x"
    // gives "    0x1f", with "%#08x" it gives "0x00001f".
    if (!(c.flags & (ZEROPAD | LEFT)))
        out.repeat(' ', pad);
    if (sign)
        out.put(sign);
    if (prefix) {
        out.put('0');
        if (base == 16)
            out.put(char('X' | lower));
    }
    if (!(c.flags & LEFT) && (c.flags & ZEROPAD))
        out.repeat('0', pad);
    // Zeros that bring the digits up to the precision: 7 with "%6.3d" has room 3, so three spaces,
    // then two zeros, then the 7.
    out.repeat('0', u32(precision - count));
    while (count > 0)
        out.put(digits[--count]);
    if (c.flags & LEFT)
        out.repeat(' ', pad);
}

// A string or a character, padded with spaces to the width.
void format_text(bounded_output& out, const char* s, u32 length, conversion c) {
    // The sign test must precede the cast, since a width of -1 would become 0xffffffff.
    const u32 pad = c.width > 0 && u32(c.width) > length ? u32(c.width) - length : 0;
    if (!(c.flags & LEFT))
        out.repeat(' ', pad);
    out.text(s, length);
    if (c.flags & LEFT)
        out.repeat(' ', pad);
}

u32 bounded_length(const char* s, int precision) {
    u32 n = 0;
    // The precision is tested before the character is read, so "%.3s" never touches s[3] and the
    // string needs no NUL within its precision.
    while ((precision < 0 || n < u32(precision)) && s[n] != '\0')
        ++n;
    return n;
}

}  // namespace

int setup_vformat(char* buffer, size_t size, const char* format, va_list args) {
    bounded_output out{buffer, size, 0};

    for (; *format != '\0'; ++format) {
        if (*format != '%') {
            out.put(*format);
            continue;
        }

        conversion c{0, -1, -1};
        // The pre-increment steps over the '%' and then over each flag, leaving format on the
        // first character that is not a flag.
        for (bool more = true; more;) {
            switch (*++format) {
            case '-': c.flags |= LEFT; break;
            case '+': c.flags |= PLUS; break;
            case ' ': c.flags |= SPACE; break;
            case '#': c.flags |= SPECIAL; break;
            case '0': c.flags |= ZEROPAD; break;
            default: more = false; break;
            }
        }

        if (is_digit(*format)) {
            c.width = read_count(format);
        } else if (*format == '*') {
            ++format;
            const int w = va_arg(args, int);
            if (w < 0)
                c.flags |= LEFT;
            // A negative '*' width means left alignment in its absolute value: -6 acts like "%-6".
            c.width = held(magnitude(w));
        }

        if (*format == '.') {
            ++format;
            if (is_digit(*format)) {
                c.precision = read_count(format);
            } else if (*format == '*') {
                ++format;
                const int p = va_arg(args, int);
                c.precision = p < 0 ? 0 : p;
            } else {
                c.precision = 0;
            }
        }

        bool half = false;
        if (*format == 'h') {
            half = true;
            ++format;
        } else if (*format == 'l' || *format == 'L') {
            ++format;
        }

        unsigned base = 10;
        switch (*format) {
        case 'c': {
            const char ch = char(va_arg(args, int));
            format_text(out, &ch, 1, c);
            // Continues the outer loop, whose ++format steps past the conversion letter.
            continue;
        }
        case 's': {
            const char* s = va_arg(args, const char*);
            if (s == nullptr)
                s = "(null)";
            format_text(out, s, bounded_length(s, c.precision), c);
            continue;
        }
        case 'p':
            // Only a missing width brings in the default, so 0x1234 prints as "00001234".
            if (c.width == -1) {
                c.width = 8;
                c.flags |= ZEROPAD;
            }
            format_number(out, u32(reinterpret_cast<uintptr_t>(va_arg(args, void*))), 16, c);
            continue;
        case 'n':
            *va_arg(args, int*) = held(out.produced);
            continue;
        case '%':
            out.put('%');
            continue;
        case 'o': base = 8; break;
        case 'x': c.flags |= SMALL; base = 16; break;
        case 'X': base = 16; break;
        case 'd':
        case 'i': c.flags |= SIGNED; break;
        case 'u': break;
        case '\0':
            // A '%' that ends the format stands for itself.
            out.put('%');
            // Steps back so that the loop's ++format lands on the NUL again and ends there, rather
            // than running past the end of the format.
            --format;
            continue;
        default:
            out.put('%');
            out.put(*format);
            continue;
        }

        // The integer conversions meet here, after any '*' arguments have been taken from args.
        // With h, 0xffff becomes -1 for 'd' but stays 65535 for 'u'.
        u32 value = va_arg(args, u32);
        if (half)
            value = (c.flags & SIGNED) ? u32(s32(s16(value))) : u32(u16(value));
        format_number(out, value, base, c);
    }

    // The NUL is written only here, so the buffer is not a terminated string until the whole
    // format is done.
    out.finish();
    return held(out.produced);
}

int setup_sprintf(char* buffer, size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int length = setup_vformat(buffer, size, format, args);
    va_end(args);
    return length;
}
