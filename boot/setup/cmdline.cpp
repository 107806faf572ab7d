// Command-line lookups of the setup program: the shared state machines over
// segment:offset reads of the command line.
#include "boot/setup/cmdline.h"

#include "boot/core/cmdline_scan.h"
#include "boot/setup/far_memory.h"
#include "boot/setup/setup.h"

namespace {

struct far_bytes {
    u16 segment;
    u16 first;
    // The window ends at offset 0xffff of the segment, so first + i never
    // leaves it.
    u8 operator()(u32 i) const { return far_read8(segment, u16(first + i)); }
};

far_bytes bytes_at(u32 address) { return {u16(address >> 4), u16(address & 0xf)}; }

// An address the setup cannot read (0, or at or above 1 MiB) gives -1 from
// both lookups; the value buffer is then an empty string.
bool readable(u32 address) { return address != 0 && address <= SETUP_CMDLINE_LIMIT; }

}  // namespace

int setup_cmdline_value(u32 address, const char* name, char* buffer, int size) {
    if (!readable(address)) {
        if (size > 0)
            buffer[0] = '\0';
        return -1;
    }
    return cmdline_scan::value(bytes_at(address), cmdline_scan::window_from(address), name, buffer, size);
}

int setup_cmdline_flag(u32 address, const char* name) {
    if (!readable(address))
        return -1;
    return cmdline_scan::flag(bytes_at(address), cmdline_scan::window_from(address), name);
}

bool setup_cmdline_readable() { return setup_boot_record.header.cmdline_low <= SETUP_CMDLINE_LIMIT; }

int setup_option_value(const char* name, char* buffer, int size) {
    return setup_cmdline_value(setup_boot_record.header.cmdline_low, name, buffer, size);
}

bool setup_option_present(const char* name) {
    return setup_cmdline_flag(setup_boot_record.header.cmdline_low, name) != 0;
}
