// The early serial console: the "earlyprintk" and "console" options of the
// kernel command line turned into a programmed 16550 UART.
//
// One source serves both worlds that read these options: the 16-bit setup
// program and the 64-bit boot stub. Each world hands in its port table, its
// command-line lookup, its number parser and the word that records the
// console's port; the decisions and the port sequence are made here. The
// code uses no 64-bit division and no library routine, so it builds as
// 16-bit, 32-bit and 64-bit freestanding code and into host tests.
#pragma once

#include "boot/core/port_access.h"

// 16550 registers, as offsets from the base port. With the divisor latch
// access bit (DLAB) set, +0 and +1 hold the divisor's low and high bytes.
constexpr u16 UART_DIVISOR_LOW = 0;
constexpr u16 UART_INTERRUPT_ENABLE = 1;
constexpr u16 UART_DIVISOR_HIGH = 1;
constexpr u16 UART_FIFO_CONTROL = 2;
constexpr u16 UART_LINE_CONTROL = 3;
constexpr u16 UART_MODEM_CONTROL = 4;
constexpr u8 UART_LINE_8N1 = 0x03;
constexpr u8 UART_DLAB = 0x80;
constexpr u8 UART_DTR_RTS = 0x03;

// The UART divides this rate: divisor = UART_BASE_RATE / rate.
constexpr u32 UART_BASE_RATE = 115200;
constexpr u32 UART_DEFAULT_RATE = 9600;
constexpr u16 UART_DEFAULT_DIVISOR = UART_BASE_RATE / UART_DEFAULT_RATE;

constexpr u16 SERIAL_PORT_FIRST = 0x3f8;
constexpr u16 SERIAL_PORT_SECOND = 0x2f8;

// Room for the option values, terminating NUL included.
constexpr int EARLYPRINTK_VALUE_BYTES = 32;
constexpr int CONSOLE_VALUE_BYTES = 64;

// The world's command-line value lookup (length of the value, -1 when the
// option is absent; the buffer is NUL-terminated whenever size > 0) and its
// unsigned parser (base 0 automatic, base 16 skips "0x"; *end receives the
// first byte not consumed).
using serial_option_lookup = int (*)(const char* name, char* buffer, int size);
using serial_number_parser = u64 (*)(const char* text, char** end, unsigned base);

struct early_serial_world {
    const port_access_slots* ports;
    serial_option_lookup option_value;
    serial_number_parser parse_number;
    u32* serial_base;  // the console's port, 0 = none; set when a UART is programmed
};

// What one option asks for. port 0: no serial console from this option.
struct serial_request {
    u16 port;
    u16 divisor;         // 1..0xffff
    bool keep_divisor;   // "console" without a rate: keep the UART's own rate
};

// UART_BASE_RATE / rate, kept in 1..0xffff: a rate of 0, above 115200 or
// below 2 (no usable divisor) is taken as 9600.
u16 uart_divisor_for_rate(u32 rate);

// The "earlyprintk" value: "serial[,0xPORT|,ttySn][,rate]" or
// "[,]ttySn[,rate]". Reads nothing past the value's NUL.
serial_request parse_earlyprintk_value(const char* value, serial_number_parser parse_number);

// The "console" value in its UART forms "uart8250,io,PORT[,rate]" and
// "uart,io,PORT[,rate]"; any other form, port 0 or a port above 0xffff
// asks for nothing.
serial_request parse_console_value(const char* value, serial_number_parser parse_number);

// 8 data bits, no parity, one stop bit, interrupts and FIFOs off, DTR and
// RTS on, then the divisor through the latch; the line control value read
// before the latch is opened is written back with DLAB clear.
void uart_program_divisor(const port_access_slots& ports, u16 port, u16 divisor);

// The divisor the UART holds now (0 when the latch reads 0); the line
// control register is restored to the value read first.
u16 uart_latched_divisor(const port_access_slots& ports, u16 port);

// Both phases: "earlyprintk" first; "console" only when no port is recorded
// after it.
void early_serial_configure(const early_serial_world& world);
