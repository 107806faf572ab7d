// The hand-over report: what the kernel proper found on entry and in the
// boot record, with the checks whose failure fails the boot.
//
// Output (one key=value per line, see report_writer.h), in this order:
//   entry.*     registers as they were on entry, before the kernel changed any
//   kernel.*    own load address, identity of the entry map, segment seals
//   record.*    boot record: loader, command line, screen, firmware, address
//               map, initrd, ACPI root pointer, setup nodes
//   fail=REASON one line per failed check
// The caller prints the final "verdict=pass" or "verdict=fail reason=REASON".
#pragma once

#include "boot/core/types.h"
#include "platform/kernel/manifest.h"
#include "platform/kernel/physical_window.h"
#include "platform/kernel/report_writer.h"

namespace standin {

// Machine state as entry.S captured it, before the kernel touched anything.
struct [[gnu::packed]] entry_state {
    u64 rflags;
    u64 rsi;
    u64 rsp;
    u64 cr0;
    u64 cr3;
    u64 cr4;
    u64 efer;
    u16 cs;
    u16 ds;
    u16 es;
    u16 fs;
    u16 gs;
    u16 ss;
    u32 reserved;
    u16 idt_limit;      // SIDT as found
    u64 idt_base;
    u16 com1_divisor;   // COM1's divisor latch before the kernel programs it
    u32 reserved_54;
};
static_assert(sizeof(entry_state) == 0x58);
static_assert(offsetof(entry_state, rsi) == 0x08);
static_assert(offsetof(entry_state, rsp) == 0x10);
static_assert(offsetof(entry_state, cr0) == 0x18);
static_assert(offsetof(entry_state, cr3) == 0x20);
static_assert(offsetof(entry_state, cr4) == 0x28);
static_assert(offsetof(entry_state, efer) == 0x30);
static_assert(offsetof(entry_state, cs) == 0x38);
static_assert(offsetof(entry_state, ss) == 0x42);
static_assert(offsetof(entry_state, idt_limit) == 0x48);
static_assert(offsetof(entry_state, idt_base) == 0x4a);
static_assert(offsetof(entry_state, com1_divisor) == 0x52);

// Where the running kernel is and what its seal says.
struct kernel_self {
    u64 load_address;           // run-time address of LINK_BASE
    u64 memory_size;            // link span of all segments, zero fill included
    const kernel_manifest* manifest;
    u64 manifest_link_address;  // physical (link) address of the manifest
    // The unpack area the boot image itself asks for (its header's
    // unpack_area_size), when someone outside told the kernel; else 0.
    u64 image_unpack_area = 0;
};

// Collects failed checks; the first one names the verdict.
struct verdict {
    const char* reason = nullptr;
    u32 failures = 0;
    bool passed() const { return failures == 0; }
};

void fail_check(report_writer& out, verdict& result, const char* reason);

// entry.*: registers, paging level, interrupt flag, interrupt table and the
// serial port's divisor as the boot image left them.
void report_entry_state(report_writer& out, const entry_state& entry, verdict& result);

// kernel.*: load address rules (2 MiB aligned, at least 16 MiB), the seal of
// every segment, and that the entry map was an identity map for the kernel
// and the boot record.
void check_kernel_image(report_writer& out, const physical_window& memory,
                        const entry_state& entry, const kernel_self& self, verdict& result);

// record.*: everything the boot record hands over.
void report_boot_record(report_writer& out, const physical_window& memory, u64 record_address,
                        const kernel_self& self, verdict& result);

// True when the record's command line holds `word` as a blank-separated word.
bool cmdline_has_word(const physical_window& memory, u64 record_address, const char* word);

// The whole report, in order.
void report_hand_over(report_writer& out, const physical_window& memory,
                      const entry_state& entry, const kernel_self& self, verdict& result);

}  // namespace standin
