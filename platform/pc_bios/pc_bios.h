// A PC in real mode for host tests of the setup program: the low megabyte
// (with the A20 wrap), the setup's own segment, a scripted BIOS behind
// bios_call, and the few devices the setup touches (keyboard controller,
// fast A20 gate, serial ports). It implements boot/setup/bios.h and
// boot/setup/far_memory.h; port I/O reaches it through the fake processor
// (platform/fake_cpu), whose reset it also performs.
//
// Written from the published PC interfaces: INT 10h/13h/15h/16h register
// conventions, the 8042 keyboard controller's status and command bytes, the
// fast A20 gate at port 0x92 and the 16550 register layout.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "boot/core/types.h"
#include "boot/setup/bios.h"

namespace pc_bios {

// Thrown when the setup jumps to protected mode.
struct protected_mode_entered {
    u32 entry;
    u32 record;
};

// One BIOS call as the setup made it.
struct bios_call_record {
    u8 vector;
    alignas(4) bios_registers in;  // its fields at their natural alignment
};

// A BIOS service: gets the registers as loaded and leaves the registers as
// the INT returns them.
using bios_service = std::function<void(bios_registers& regs)>;

// The 8042 keyboard controller as the A20 code sees it.
struct keyboard_controller {
    bool present = true;         // false: the bus floats, every read is 0xff
    bool input_stuck = false;    // the input buffer never empties
    u32 pending_output = 0;      // bytes waiting in the output buffer
    bool drives_a20 = true;      // its output port reaches the A20 line
    u32 output_port_writes = 0;  // 0xd1 commands followed by a data byte
    bool awaiting_output_port = false;
    u32 data_reads = 0;
};

struct machine {
    // Low memory, linear 0..0x10ffef (FFFF:FFFF); reads and writes above
    // 1 MiB wrap to the first megabyte while A20 is off.
    std::vector<u8> low_memory = std::vector<u8>(0x110000, 0);
    bool a20 = true;

    // The setup's segment and its stack pointer as the setup sees them.
    u16 segment = 0x1000;
    u32 stack_pointer = 0xfff0;
    // The bytes of the segment outside the setup's zero-initialised data:
    // the header sector and setup area the loader wrote, heap and stack.
    std::vector<u8> segment_bytes = std::vector<u8>(0x10000, 0);

    // Scripted services by vector and AH; a call nobody answers returns with
    // the carry flag as set on input (set by init_bios_registers).
    std::map<std::pair<u8, u8>, bios_service> services;
    std::vector<bios_call_record> calls;
    // What INT 10h AH=0Eh printed (the default teletype service).
    std::string teletype;

    // A20 through the BIOS (INT 15h AX=2401h).
    bool bios_a20_works = true;
    u32 bios_a20_requests = 0;
    keyboard_controller kbc;
    bool fast_gate_present = true;
    u8 fast_gate = 0;  // port 0x92

    // What the serial ports at 0x3f8 and 0x2f8 transmitted, by base port.
    std::map<u16, std::string> serial_output;
    std::map<u16, u8> uart_registers;  // by port; line status reads "ready"

    // Loaded descriptor-table registers, the real-mode hook calls.
    u32 gdt_base = 0, idt_base = 0;
    u16 gdt_limit = 0, idt_limit = 0;
    u32 idt_loads = 0, gdt_loads = 0;
    std::vector<u32> hook_calls;

    void serve(u8 vector, u8 ah, bios_service service) { services[{vector, ah}] = std::move(service); }
    u32 calls_to(u8 vector, u8 ah) const;
    // Bytes at segment:offset as the setup would address them (the setup's
    // own segment included); len must stay inside the addressed area.
    u8* bytes(u16 seg, u32 offset, u32 len);
    // The linear address seg:offset reaches under the current A20 state.
    u32 linear(u16 seg, u32 offset) const;
};

machine& pc();

// A fresh machine: memory and segment zeroed, the setup's zero-initialised
// data cleared (as its entry does), A20 on, no scripted services, a fresh
// fake processor with the PC's devices on its ports.
void reset();

// Puts the image's header sector and setup area bytes (file offsets 0 up to
// 0x5000, at most) at the start of the setup's segment.
void load_setup_area(const std::vector<u8>& image_start);

// A NUL-terminated command line at a linear address below 1 MiB.
void put_cmdline(u32 linear, const std::string& text);

}  // namespace pc_bios
