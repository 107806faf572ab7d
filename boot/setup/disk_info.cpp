// Enhanced disk-drive information and MBR signatures of the BIOS hard disks.
#include "boot/core/string.h"
#include "boot/setup/bios.h"
#include "boot/setup/bios_queries.h"
#include "boot/setup/cmdline.h"
#include "boot/setup/console.h"
#include "boot/setup/far_memory.h"
#include "boot/setup/heap.h"
#include "boot/setup/setup.h"

namespace {

// The record each drive is probed into before it is kept.
SETUP_DATA disk_info_record disk_record_scratch;

// Sector sizes a disk may report; anything else is not read.
constexpr u32 SMALLEST_SECTOR = 512;
constexpr u32 LARGEST_SECTOR = 4096;

struct edd_choice {
    bool probe;
    bool signatures;
};

edd_choice edd_option() {
    char value[8];
    if (setup_option_value("edd", value, sizeof(value)) < 0)
        return {true, true};
    if (boot::strcmp(value, "skipmbr") == 0 || boot::strcmp(value, "skip") == 0)
        return {true, false};
    if (boot::strcmp(value, "off") == 0)
        return {false, false};
    return {true, true};
}

// Fills the scratch record; false when the drive has no enhanced services.
bool probe_drive(u8 drive) {
    disk_info_record& r = disk_record_scratch;
    boot::memset(&r, 0, sizeof(r));

    bios_registers regs;
    init_bios_registers(&regs);
    regs.ah = 0x41;
    regs.bx = 0x55aa;
    regs.dl = drive;
    bios_call(0x13, regs, &regs);
    if (carry_set(regs) || regs.bx != 0xaa55)
        return false;
    r.drive_number = drive;
    r.edd_version = regs.ah;
    r.interface_support = regs.cx;

    const u16 table_size = DRIVE_PARAMETERS_SIZE;
    boot::memcpy(r.drive_parameters, &table_size, sizeof(table_size));
    init_bios_registers(&regs);
    regs.ah = 0x48;
    regs.dl = drive;
    regs.si = setup_offset(r.drive_parameters);
    bios_call(0x13, regs, nullptr);

    init_bios_registers(&regs);
    regs.ah = 0x08;
    regs.dl = drive;
    regs.es = 0;  // ES:DI = 0:0 guards against BIOSes that write through it
    regs.di = 0;
    bios_call(0x13, regs, &regs);
    if (!carry_set(regs)) {
        r.legacy_max_cylinder = u16(((regs.cl << 2) & 0x300) + regs.ch);
        r.legacy_max_head = regs.dh;
        r.legacy_sectors_per_track = regs.cl & 0x3f;
    }
    return true;
}

u32 reported_sector_size() {
    u16 size;
    boot::memcpy(&size, disk_record_scratch.drive_parameters + DRIVE_PARAMETERS_SECTOR_BYTES, sizeof(size));
    return size == 0 ? SMALLEST_SECTOR : size;
}

// A buffer of one sector on the heap, aligned to the sector size in linear
// memory and below the stack-aware heap end; null when there is no room.
u8* sector_buffer(u32 sector_size) {
    if ((setup_boot_record.header.loader_flags & LOADER_FLAG_HEAP_VALID) == 0)
        return nullptr;
    const u32 base = u32(setup_segment()) * 16;
    const u32 linear = (base + setup_heap_cursor + sector_size - 1) & ~(sector_size - 1);
    const u32 offset = linear - base;
    if (offset + sector_size > setup_heap_end)
        return nullptr;
    return static_cast<u8*>(setup_pointer(offset));
}

void read_mbr_signature(u8 drive) {
    const u32 sector_size = reported_sector_size();
    // Only the sizes disks have: a bigger or odd one must not steer the read
    // into the stack.
    if (sector_size < SMALLEST_SECTOR || sector_size > LARGEST_SECTOR || (sector_size & (sector_size - 1)) != 0)
        return;
    u8* buffer = sector_buffer(sector_size);
    if (buffer == nullptr)
        return;
    boot::memset(buffer, 0, sector_size);

    bios_registers regs;
    init_bios_registers(&regs);
    regs.ax = 0x0201;  // read one sector
    regs.cx = 0x0001;  // cylinder 0, sector 1
    regs.dh = 0;       // head 0
    regs.dl = drive;
    regs.bx = setup_offset(buffer);
    bios_call(0x13, regs, &regs);
    if (carry_set(regs))
        return;

    const u32 n = drive - FIRST_HARD_DISK;
    boot::memcpy(&setup_boot_record.mbr_signatures[n], buffer + MBR_DISK_SIGNATURE_OFFSET, sizeof(u32));
    u16 boot_signature;
    boot::memcpy(&boot_signature, buffer + MBR_BOOT_SIGNATURE_OFFSET, sizeof(boot_signature));
    if (boot_signature == BOOT_SECTOR_SIGNATURE)
        setup_boot_record.mbr_signature_count = u8(n + 1);
}

}  // namespace

void disk_info_probe() {
    const edd_choice choice = edd_option();
    if (!choice.probe)
        return;
    const bool quiet = setup_option_present("quiet");
    if (!quiet)
        setup_printf("Probing EDD (edd=off to disable)... ");

    for (u32 n = 0; n < HARD_DISKS_PROBED; ++n) {
        const u8 drive = u8(FIRST_HARD_DISK + n);
        if (probe_drive(drive) && setup_boot_record.disk_info_count < DISK_INFO_CAPACITY)
            setup_boot_record.disk_info_table[setup_boot_record.disk_info_count++] = disk_record_scratch;
        if (choice.signatures)
            read_mbr_signature(drive);
    }

    if (!quiet)
        setup_printf("ok\n");
}
