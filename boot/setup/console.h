// The setup program's console: BIOS teletype output, copied to a serial port
// once the early serial console has chosen one, and its formatted printing.
//
// Every port access of the setup (serial console, A20 gate, interrupt
// controllers, CMOS index, VGA registers, the delay port) goes through
// setup_port_table.
#pragma once

#include "boot/core/console.h"
#include "boot/core/types.h"

// Filled by setup_main16 as its very first step.
extern port_access_slots setup_port_table;
// Base port of the setup's serial console; 0 (none) until the early serial
// console records one.
extern u32 setup_serial_base;

u8 port_read8_setup(u16 port);
void port_write8_setup(u8 value, u16 port);
void port_write16_setup(u16 value, u16 port);

// A short pause between port accesses: a write of 0 to port 0x80.
void port_delay();

// BIOS teletype output of c (a line feed is preceded by a carriage return),
// then the same to the serial console when there is one.
void setup_write_char(char c);
void setup_write_string(const char* text);

// Formats into a 1,024-byte buffer (longer output is cut there), then writes
// it; returns the number of characters written.
int setup_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
