// The setup program's main sequence and the steps that belong to no query:
// the loader's header and the old command-line protocol.
#include "boot/core/string.h"
#include "boot/setup/bios_queries.h"
#include "boot/setup/cmdline.h"
#include "boot/setup/console.h"
#include "boot/setup/cpu_gate.h"
#include "boot/setup/early_console.h"
#include "boot/setup/far_memory.h"
#include "boot/setup/heap.h"
#include "boot/setup/mode_switch.h"
#include "boot/setup/setup.h"
#include "boot/setup/video.h"

namespace {

// Reads a word of the setup's own segment, where the header sector lies at offset 0; copying bytes
// avoids a typed access through a raw offset.
u16 segment_word(u32 offset) {
    u16 value;
    boot::memcpy(&value, setup_pointer(offset), sizeof(value));
    return value;
}

}  // namespace

void import_boot_header() {
    boot::memcpy(&setup_boot_record.header, setup_pointer(LOADER_HEADER_OFFSET), LOADER_HEADER_SIZE);
}

void old_cmdline_protocol() {
    loader_header& header = setup_boot_record.header;
    // A command line already given in the header wins over the old protocol.
    if (header.cmdline_low != 0 || segment_word(OLD_CMDLINE_MAGIC_OFFSET) != OLD_CMDLINE_MAGIC)
        return;
    const u16 offset = segment_word(OLD_CMDLINE_OFFSET_OFFSET);
    // An offset below the move limit lies in the setup's own segment. Otherwise 0x9000 applies:
    // offset 0x8000 then gives the linear address 0x98000.
    const u16 segment = offset < header.setup_move_limit ? setup_segment() : OLD_LOADER_SEGMENT;
    header.cmdline_low = u32(segment) * 16 + offset;
}

void setup_main16() {
    setup_port_table.read8 = port_read8_setup;
    setup_port_table.write8 = port_write8_setup;
    setup_port_table.write16 = port_write16_setup;
    // Leaves the heap empty until heap_limit_setup moves its end.
    setup_heap_reset();

    import_boot_header();
    // Must follow the import, which would overwrite the cmdline_low stored here.
    old_cmdline_protocol();
    early_console_parse();
    if (setup_option_present("debug"))
        setup_write_string("early console in setup code\n");
    heap_limit_setup();

    if (cpu_gate_check() != 0) {
        setup_write_string("Unable to boot - please use a kernel appropriate for your CPU.\n");
        setup_halt();
    }

    long_mode_bios_hint();
    memory_map_probe();
    keyboard_rate_setup();
    // Below level 6 the query is skipped and speedstep_info is left as it was.
    if (setup_cpu.cpu_level > 5)
        speedstep_query();
    disk_info_probe();
    video_mode_setup();
    protected_mode_switch();
}
