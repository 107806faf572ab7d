// The steps of the unpacking driver that do not need the image's payload
// (see unpack_driver.h).
#include "boot/core/unpack_driver.h"

#include "boot/core/boot_idt.h"
#include "boot/core/cmdline.h"
#include "boot/core/console.h"
#include "boot/encrypted_guest/sev_status.h"

namespace {

// Decides whether memory encryption was asked for, points the console at the screen, halts on an
// unusable output address and reports counted NMIs. The console has to be set up before the
// address check, so that a halt message is seen; the SEV-ES tests read the shared
// memory_encryption_status.
constexpr u16 CRTC_MONOCHROME = 0x3b4;
constexpr u16 CRTC_COLOUR = 0x3d4;
constexpr u64 VIDEO_MONOCHROME = 0xb0000;
constexpr u64 VIDEO_COLOUR = 0xb8000;

}  // namespace

bool memory_encryption_requested()
{
    // Positions are 1-based, 0 when absent and -1 without a command line.
    const int on = cmdline_has_flag("mem_encrypt=on");
    const int off = cmdline_has_flag("mem_encrypt=off");
    if (on <= 0) {
        return false;
    }
    // With both flags present the later one wins: "mem_encrypt=off mem_encrypt=on" gives off = 1
    // and on = 17, so true.
    return off <= 0 || off < on;
}

void setup_boot_console(const boot_record* record)
{
    const screen_block& screen = record->screen;
    if (screen.video_mode == VIDEO_MODE_MONOCHROME_TEXT) {
        text_console.crtc_port = CRTC_MONOCHROME;
        text_console.video_memory = VIDEO_MONOCHROME;
    } else {
        text_console.crtc_port = CRTC_COLOUR;
        text_console.video_memory = VIDEO_COLOUR;
    }
    text_console.console_rows = screen.text_rows;
    text_console.console_columns = screen.text_columns;
    port_access_table = {port_read8, port_write8, port_write16};
    if ((memory_encryption_status & SEV_STATUS_SEV_ES) != 0) {
        // Has to follow the assignments above, which would put the screen's size back.
        text_console.console_columns = 0;
        text_console.console_rows = 0;
    }
    setup_early_serial_from_cmdline();
}

void check_output_address(u64 output, u64 needed, u64 arena_address)
{
    if ((output & (PLACEMENT_ALIGN - 1)) != 0) {
        halt_with_error("Destination physical address inappropriately aligned");
    }
    if (arena_address >= IMAGE_ADDRESS_LIMIT) {
        halt_with_error("Destination address too large");
    }
    // Comparing with the room left avoids a sum that could wrap; a kernel that fills the room
    // exactly passes.
    if (needed > KERNEL_MAP_LIMIT - KERNEL_LOAD_BASE) {
        halt_with_error("Destination virtual address is beyond the kernel mapping area");
    }
}

void report_ignored_nmis()
{
    // Tested before the first write, because the caller has already retired the interrupt table.
    if (ignored_nmi_count == 0 || (memory_encryption_status & SEV_STATUS_SEV_ES) != 0) {
        return;
    }
    console_write("Spurious early NMIs ignored: ");
    console_write_number(ignored_nmi_count, 10, 1);
    console_write("\n");
}
