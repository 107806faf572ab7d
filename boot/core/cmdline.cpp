// Kernel command-line lookups of the boot stub, over the identity-mapped
// command line (the state machines are in cmdline_scan.h).
#include "boot/core/cmdline.h"

#include "boot/core/boot_record.h"
#include "boot/core/cmdline_scan.h"

namespace {

struct pointer_bytes {
    const u8* start;
    // Unsigned bytes match the scanners' u8 casts of the name, so characters from 0x80 up compare
    // correctly.
    u8 operator()(u32 i) const { return start[i]; }
};

pointer_bytes bytes_at(u64 address) { return {reinterpret_cast<const u8*>(address)}; }

}  // namespace

u64 cmdline_address() {
    if (boot_record_ptr == 0)
        return 0;
    const auto* record = reinterpret_cast<const boot_record*>(boot_record_ptr);
    // Widened before the shift so the upper half survives: high 0x1 and low 0x20000 give
    // 0x100020000.
    return (u64{record->cmdline_high} << 32) | record->header.cmdline_low;
}

int cmdline_value_at(u64 address, const char* name, char* buffer, int size) {
    // Returns with the buffer untouched, whereas a scan without a match still stores a NUL when
    // size > 0.
    if (address == 0)
        return -1;
    // An address ending in 0xb leaves 0x10000 - 0xb = 0xfff5 readable bytes.
    return cmdline_scan::value(bytes_at(address), cmdline_scan::window_from(address), name, buffer, size);
}

int cmdline_flag_at(u64 address, const char* name) {
    // -1 is nonzero, so callers must test for a result > 0 rather than for truth.
    if (address == 0)
        return -1;
    return cmdline_scan::flag(bytes_at(address), cmdline_scan::window_from(address), name);
}

int cmdline_get_value(const char* name, char* buffer, int size) {
    return cmdline_value_at(cmdline_address(), name, buffer, size);
}

int cmdline_has_flag(const char* name) { return cmdline_flag_at(cmdline_address(), name); }
