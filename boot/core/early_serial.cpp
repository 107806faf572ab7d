// The early serial console shared by the setup program and the boot stub
// (see early_serial.h).
#include "boot/core/early_serial.h"

namespace {

// The prefix test stops at the first difference, so it never reads past the
// NUL of a shorter text.
bool starts_with(const char* text, const char* prefix)
{
    for (; *prefix != '\0'; ++text, ++prefix) {
        if (*text != *prefix) {
            return false;
        }
    }
    return true;
}

// A rate that does not fit 32 bits becomes 0, which uart_divisor_for_rate turns into the default.
// Plain truncation would make 0x10001c200 look like a valid 115200.
u32 rate_or_zero(u64 rate) { return rate > 0xffffffffu ? 0 : u32(rate); }

}  // namespace

u16 uart_divisor_for_rate(u32 rate)
{
    // Testing for 0 here also keeps the division below from dividing by zero.
    if (rate == 0 || rate > UART_BASE_RATE) {
        return UART_DEFAULT_DIVISOR;
    }
    // The division rounds down: 38400 gives 3, and 100000 gives 1, which really runs at 115200. A
    // rate of 1 gives 115200, too large for the 16-bit latch.
    const u32 divisor = UART_BASE_RATE / rate;
    return divisor > 0xffff ? UART_DEFAULT_DIVISOR : u16(divisor);
}

// Moves one cursor through the value: port first, then an optional comma, then the rate.
// "serial,0x2f8,115200" gives port 0x2f8 and divisor 1; "ttyS1,38400" gives port 0x2f8 and divisor
// 3. Text that names no port still gets a divisor, but port 0 tells the caller to ignore it.
serial_request parse_earlyprintk_value(const char* value, serial_number_parser parse_number)
{
    serial_request request{0, UART_DEFAULT_DIVISOR, false};
    const char* at = value;
    bool port_given = false;
    char* end = nullptr;

    if (starts_with(value, "serial")) {
        request.port = SERIAL_PORT_FIRST;
        at = value + 6;
        if (*at == ',') {
            ++at;
            if (starts_with(at, "0x")) {
                // An explicit port replaces the ttyS choice; a zero or
                // unparsable one keeps the first port and leaves the text to
                // the rate.
                port_given = true;
                const u64 port = parse_number(at, &end, 16);
                // The range is checked before narrowing to u16, and the cursor moves only when the
                // port is accepted.
                if (port != 0 && port <= 0xffff && end != at) {
                    request.port = u16(port);
                    at = end;
                }
            }
        }
    } else if (*value == ',') {
        at = value + 1;
    }

    if (!port_given && starts_with(at, "ttyS")) {
        // Reading at[4] stays within the text because four characters have matched; at worst it is
        // the NUL. Any unit other than '1' selects the first port.
        request.port = at[4] == '1' ? SERIAL_PORT_SECOND : SERIAL_PORT_FIRST;
        at += 4;
        // Step over the unit character, but never over the terminating NUL.
        if (*at != '\0') {
            ++at;
        }
    }

    if (*at == ',') {
        ++at;
    }
    const u64 rate = parse_number(at, &end, 0);
    // When the parser consumed nothing there is no rate, and 0 selects the default divisor, 12.
    request.divisor = uart_divisor_for_rate(end == at ? 0 : rate_or_zero(rate));
    return request;
}

serial_request parse_console_value(const char* value, serial_number_parser parse_number)
{
    serial_request request{0, UART_DEFAULT_DIVISOR, false};
    const char* at = nullptr;
    if (starts_with(value, "uart8250,io,")) {
        // 12 is the length of the matched prefix, as 8 is for the shorter one below, so the cursor
        // lands on the port number.
        at = value + 12;
    } else if (starts_with(value, "uart,io,")) {
        at = value + 8;
    } else {
        return request;
    }

    char* end = nullptr;
    const u64 port = parse_number(at, &end, 0);
    // Checked at full width, since narrowing first would turn 0x103f8 into 0x3f8.
    if (port == 0 || port > 0xffff) {
        return request;
    }
    request.port = u16(port);
    // "uart8250,io,0x3f8,115200" gives divisor 1. With no comma after the port, the caller is
    // asked to read the divisor from the UART instead.
    if (*end == ',') {
        const char* rate_text = end + 1;
        request.divisor = uart_divisor_for_rate(rate_or_zero(parse_number(rate_text, &end, 0)));
    } else {
        request.keep_divisor = true;
    }
    return request;
}

void uart_program_divisor(const port_access_slots& ports, u16 port, u16 divisor)
{
    // This write comes first because it also clears DLAB; with DLAB set, the next write to offset
    // 1 would land in the divisor's high byte instead of the interrupt enable register.
    ports.write8(UART_LINE_8N1, port + UART_LINE_CONTROL);
    ports.write8(0x00, port + UART_INTERRUPT_ENABLE);
    ports.write8(0x00, port + UART_FIFO_CONTROL);
    ports.write8(UART_DTR_RTS, port + UART_MODEM_CONTROL);

    const u8 line = ports.read8(port + UART_LINE_CONTROL);
    ports.write8(line | UART_DLAB, port + UART_LINE_CONTROL);
    ports.write8(u8(divisor & 0xff), port + UART_DIVISOR_LOW);
    ports.write8(u8((divisor >> 8) & 0xff), port + UART_DIVISOR_HIGH);
    // Closing the latch makes offsets 0 and 1 the data and interrupt enable registers again; left
    // open, console output would overwrite the divisor.
    ports.write8(line & u8(~UART_DLAB), port + UART_LINE_CONTROL);
}

u16 uart_latched_divisor(const port_access_slots& ports, u16 port)
{
    const u8 line = ports.read8(port + UART_LINE_CONTROL);
    // The divisor is visible only while DLAB is set, so the latch is opened just for the two
    // reads.
    ports.write8(line | UART_DLAB, port + UART_LINE_CONTROL);
    const u8 low = ports.read8(port + UART_DIVISOR_LOW);
    const u8 high = ports.read8(port + UART_DIVISOR_HIGH);
    ports.write8(line, port + UART_LINE_CONTROL);
    return u16((high << 8) | low);
}

void early_serial_configure(const early_serial_world& world)
{
    // The lookups always NUL-terminate a buffer they are given room in.
    char earlyprintk[EARLYPRINTK_VALUE_BYTES];
    if (world.option_value("earlyprintk", earlyprintk, EARLYPRINTK_VALUE_BYTES) > 0) {
        const serial_request request = parse_earlyprintk_value(earlyprintk, world.parse_number);
        if (request.port != 0) {
            uart_program_divisor(*world.ports, request.port, request.divisor);
            *world.serial_base = request.port;
        }
    }
    // Tests the recorded port, not the request above, so a port recorded before this call also
    // keeps "console" from being looked at.
    if (*world.serial_base != 0) {
        return;
    }

    char console[CONSOLE_VALUE_BYTES];
    if (world.option_value("console", console, CONSOLE_VALUE_BYTES) <= 0) {
        return;
    }
    const serial_request request = parse_console_value(console, world.parse_number);
    if (request.port == 0) {
        return;
    }
    u16 divisor = request.divisor;
    // The divisor has to be read before uart_program_divisor runs, because that call overwrites
    // the latch.
    if (request.keep_divisor) {
        // A latch that reads 0 holds no usable rate.
        divisor = uart_latched_divisor(*world.ports, request.port);
        if (divisor == 0) {
            divisor = UART_DEFAULT_DIVISOR;
        }
    }
    uart_program_divisor(*world.ports, request.port, divisor);
    *world.serial_base = request.port;
}
