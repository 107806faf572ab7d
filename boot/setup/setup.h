// The 16-bit setup program: its boot record and its main sequence.
//
// A boot loader loads the header sector and the setup sectors into one
// real-mode segment and jumps to offset 0x200 (setup_jump). The setup asks the
// BIOS what the kernel proper needs, checks the processor, fills
// setup_boot_record and enters the 32-bit entry of the protected-mode image
// with the record's linear address in ESI. It never returns to the loader.
#pragma once

#include "boot/core/boot_record.h"
#include "boot/core/types.h"

// The setup's own boot record, in its zero-initialised data.
extern boot_record setup_boot_record;

// The loader's copy of the old command-line protocol, in the header sector.
constexpr u16 OLD_CMDLINE_MAGIC_OFFSET = 0x20;
constexpr u16 OLD_CMDLINE_OFFSET_OFFSET = 0x22;
constexpr u16 OLD_CMDLINE_MAGIC = 0xa33f;
// Old loaders put a command line at or above setup_move_limit in this segment.
constexpr u16 OLD_LOADER_SEGMENT = 0x9000;

// Stack the setup keeps above its heap.
constexpr u32 SETUP_STACK_SIZE = 1024;
// Loaders give heap_end_offset 0x200 below the real end of their heap.
constexpr u32 HEAP_END_SLACK = 0x200;

// The main sequence, entered from setup_entry16 with the stack set up and the
// zero-initialised data cleared.
extern "C" [[noreturn]] void setup_main16();

// Steps of the main sequence.
void import_boot_header();
void old_cmdline_protocol();

// The message and halt of a missing setup signature (setup_entry16).
extern "C" [[noreturn]] void setup_signature_missing();

// Halts for ever: a halt instruction in a loop, interrupts as they are.
[[noreturn]] void setup_halt();
