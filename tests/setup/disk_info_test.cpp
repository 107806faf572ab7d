// Enhanced disk information and MBR signatures against a scripted set of
// BIOS hard disks.
#include <cstring>
#include <map>
#include <vector>

#include "boot/setup/bios_queries.h"
#include "boot/setup/far_memory.h"
#include "tests/setup/setup_fixture.h"

namespace {

using setup_test::SetupMachine;

// The defaults describe a drive that answers each served function, so a test names just what
// deviates.
struct fake_disk {
    u8 edd_version = 0x30;
    u16 interface_support = 0x0007;
    bool enhanced = true;
    bool legacy = true;  // function 0x08 answers
    // Raw register values: the top two bits of CL extend the cylinder in CH, so ((0xff << 2) &
    // 0x300) + 0x3f = 0x33f, and the low six bits of CL leave 0x3f sectors.
    u8 ch = 0x3f, cl = 0xff, dh = 0x0f;
    u16 sector_size = 512;
    u32 disk_signature = 0;
    bool boot_signature = true;
    bool read_fails = false;
};

class DiskInfo : public SetupMachine {
protected:
    // Keyed by the BIOS drive number in DL; a number without an entry is a drive that doesn't
    // exist.
    std::map<u8, fake_disk> disks;
    std::vector<u32> read_buffers;  // linear address of each sector read

    // The handlers look up disks when they are called, so a test may add drives after SetUp.
    // Calling SetUp again doesn't empty disks or read_buffers.
    void SetUp() override {
        SetupMachine::SetUp();
        give_heap();
        // Success is shown by clearing the carry flag. An early return leaves the registers as
        // they came in, and the probe must take that as no enhanced services.
        pc.serve(0x13, 0x41, [this](bios_registers& r) {
            auto it = disks.find(r.dl);
            if (it == disks.end() || !it->second.enhanced || r.bx != 0x55aa)
                return;
            r.bx = 0xaa55;
            r.ah = it->second.edd_version;
            r.cx = it->second.interface_support;
            r.eflags &= ~EFLAGS_CARRY;
        });
        pc.serve(0x13, 0x48, [this](bios_registers& r) {
            u8* table = pc.bytes(r.ds, r.si, DRIVE_PARAMETERS_SIZE);
            // The caller has to put the table size into its first word before the call.
            u16 size;
            std::memcpy(&size, table, 2);
            ASSERT_EQ(size, DRIVE_PARAMETERS_SIZE);
            // at() throws for an unknown drive, so parameters may be requested just for drives
            // that exist.
            const fake_disk& d = disks.at(r.dl);
            table[2] = 0x0b;  // information flags
            std::memcpy(table + DRIVE_PARAMETERS_SECTOR_BYTES, &d.sector_size, 2);
            r.eflags &= ~EFLAGS_CARRY;
        });
        pc.serve(0x13, 0x08, [this](bios_registers& r) {
            EXPECT_EQ(r.es, 0);
            EXPECT_EQ(r.di, 0);
            auto it = disks.find(r.dl);
            if (it == disks.end() || !it->second.legacy)
                return;
            r.ch = it->second.ch;
            r.cl = it->second.cl;
            r.dh = it->second.dh;
            r.eflags &= ~EFLAGS_CARRY;
        });
        pc.serve(0x13, 0x02, [this](bios_registers& r) {
            // One sector at cylinder 0, head 0, sector 1 is the MBR; sector numbers start at 1,
            // hence CX = 0x0001.
            ASSERT_EQ(r.al, 1);
            ASSERT_EQ(r.cx, 0x0001);
            ASSERT_EQ(r.dh, 0);
            auto it = disks.find(r.dl);
            if (it == disks.end() || it->second.read_fails)
                return;
            const fake_disk& d = it->second;
            read_buffers.push_back(pc.linear(r.es, r.bx));
            // The whole sector must land inside the heap, below the stack.
            ASSERT_GE(r.bx, setup_heap_cursor);
            // Equality is allowed: the sector may end exactly at the heap end.
            ASSERT_LE(u32(r.bx) + d.sector_size, setup_heap_end);
            u8* sector = pc.bytes(r.es, r.bx, d.sector_size);
            // The filler makes a signature taken from the wrong offset come out as 0xee bytes
            // instead of a plausible zero.
            std::memset(sector, 0xee, d.sector_size);
            std::memcpy(sector + MBR_DISK_SIGNATURE_OFFSET, &d.disk_signature, 4);
            const u16 boot = d.boot_signature ? 0xaa55 : 0x0000;
            std::memcpy(sector + MBR_BOOT_SIGNATURE_OFFSET, &boot, 2);
            r.eflags &= ~EFLAGS_CARRY;
        });
    }

    // Read requests, for drives present or not.
    u32 reads() const { return pc.calls_to(0x13, 0x02); }
};

TEST_F(DiskInfo, RecordsDrivesWithEnhancedServices) {
    give_cmdline("ro");
    disks[0x80] = {};
    disks[0x81] = {.edd_version = 0x21, .interface_support = 0x0001, .legacy = false};
    disks[0x82] = {.enhanced = false};
    disk_info_probe();

    // Drive 0x82 exists but lacks enhanced services, so it gets no record.
    ASSERT_EQ(record.disk_info_count, 2);
    const disk_info_record& first = record.disk_info_table[0];
    EXPECT_EQ(first.drive_number, 0x80);
    EXPECT_EQ(first.edd_version, 0x30);
    EXPECT_EQ(first.interface_support, 0x0007);
    // ((CL << 2) & 0x300) + CH, DH, CL & 0x3f.
    EXPECT_EQ(first.legacy_max_cylinder, 0x33f);
    EXPECT_EQ(first.legacy_max_head, 0x0f);
    EXPECT_EQ(first.legacy_sectors_per_track, 0x3f);
    // This is the low byte of the size word that the probe itself stored; the BIOS handler doesn't
    // write it.
    EXPECT_EQ(first.drive_parameters[0], 74);
    EXPECT_EQ(first.drive_parameters[2], 0x0b);

    // Function 0x08 failed: the record is kept without the legacy geometry.
    const disk_info_record& second = record.disk_info_table[1];
    EXPECT_EQ(second.drive_number, 0x81);
    EXPECT_EQ(second.edd_version, 0x21);
    EXPECT_EQ(second.legacy_max_cylinder, 0);
    EXPECT_EQ(second.legacy_sectors_per_track, 0);

    // Each drive number in the range is asked, since a missing drive doesn't end the probe.
    EXPECT_EQ(pc.calls_to(0x13, 0x41), HARD_DISKS_PROBED);
    EXPECT_EQ(pc.teletype, "Probing EDD (edd=off to disable)... ok\r\n");
}

TEST_F(DiskInfo, SeventhDriveIsProbedButNotKept) {
    // Seven drives, 0x80 to 0x86, against a table for six: the parameters of the seventh are still
    // requested, but its record is dropped.
    for (u8 d = 0x80; d < 0x87; ++d)
        disks[d] = {.edd_version = u8(d)};
    disk_info_probe();
    EXPECT_EQ(record.disk_info_count, DISK_INFO_CAPACITY);
    EXPECT_EQ(record.disk_info_table[5].drive_number, 0x85);
    EXPECT_EQ(pc.calls_to(0x13, 0x48), 7u);
}

TEST_F(DiskInfo, SignaturesBySlotAndCountByLastBootSignature) {
    disks[0x80] = {.disk_signature = 0x11223344};
    disks[0x82] = {.disk_signature = 0x55667788, .boot_signature = false};
    disks[0x83] = {.enhanced = false, .disk_signature = 0x99aabbcc};
    disks[0x84] = {.disk_signature = 0xdeadbeef, .read_fails = true};
    disk_info_probe();
    // The slot is the drive number less 0x80, so the absent drive 0x81 leaves slot 1 at zero.
    EXPECT_EQ(record.mbr_signatures[0], 0x11223344u);
    EXPECT_EQ(record.mbr_signatures[1], 0u);
    EXPECT_EQ(record.mbr_signatures[2], 0x55667788u);
    // A drive without enhanced services is read with 512-byte sectors.
    EXPECT_EQ(record.mbr_signatures[3], 0x99aabbccu);
    EXPECT_EQ(record.mbr_signatures[4], 0u);
    // The last valid boot signature is in slot 3, which makes the count 3 + 1 = 4, gaps included.
    // Drive 0x82 has no boot signature, yet its disk signature is stored.
    EXPECT_EQ(record.mbr_signature_count, 4);
    EXPECT_EQ(reads(), HARD_DISKS_PROBED);
    for (u32 linear : read_buffers)
        EXPECT_EQ(linear % 512, 0u);
}

TEST_F(DiskInfo, LargeSectorsAreAlignedInLinearMemory) {
    disks[0x80] = {.sector_size = 4096, .disk_signature = 0x01020304};
    disk_info_probe();
    ASSERT_FALSE(read_buffers.empty());
    // A buffer aligned to just 512 bytes wouldn't do for this drive; the alignment follows the
    // sector size.
    EXPECT_EQ(read_buffers[0] % 4096, 0u);
    EXPECT_EQ(record.mbr_signatures[0], 0x01020304u);
}

// The sector buffer is bounded by the stack-aware heap end, not by the
// loader's heap end offset, and only real sector sizes are read.
TEST_F(DiskInfo, SectorThatWouldReachTheStackIsNotRead) {
    struct Case {
        const char* what;
        u16 sector_size;
        u32 room;  // heap bytes between cursor and stack reserve
        bool read;
    };
    // Aligning the buffer can cost up to one byte less than a sector. For 4 KiB that is at most
    // 4095 + 4096 = 8191 bytes, which fits in 8 KiB from any cursor; 2 KiB can't hold the sector
    // at all.
    const Case cases[] = {
        {"512 bytes in 2 KiB", 512, 0x800, true},
        {"4 KiB sector in 2 KiB", 4096, 0x800, false},
        {"4 KiB sector in 8 KiB", 4096, 0x2000, true},
        {"odd size", 0x0300, 0x8000, false},
        {"below 512", 256, 0x8000, false},
        {"above 4 KiB", 0x8000, 0x9000, false},
    };
    for (const Case& c : cases) {
        // Must come before the heap is laid out, because the stack position is computed from the
        // fresh heap cursor.
        SetUp();
        // The loader's end offset is far up; the stack sits just above room.
        give_heap(0xfe00, setup_heap_cursor + c.room + SETUP_STACK_SIZE);
        disks[0x80] = {.sector_size = c.sector_size, .disk_signature = 0xcafe};
        disk_info_probe();
        EXPECT_EQ(!read_buffers.empty(), c.read) << c.what;
        EXPECT_EQ(record.mbr_signatures[0], c.read ? 0xcafeu : 0u) << c.what;
        // SetUp leaves these two members alone, so the next case would otherwise see this one's
        // reads.
        disks.clear();
        read_buffers.clear();
    }
}

TEST_F(DiskInfo, EddOptionsAndQuiet) {
    struct Case {
        const char* cmdline;  // nullptr: at 1 MiB, out of the setup's reach
        bool probed;
        bool signatures;
        const char* printed;
    };
    // The value is compared as a whole, so "offline" doesn't count as "off". In the last row the
    // command line can't be read: edd then counts as absent, which leaves probing on, while quiet
    // counts as present, which suppresses the message.
    const Case cases[] = {
        {"edd=off", false, false, ""},
        {"edd=skip", true, false, "Probing EDD (edd=off to disable)... ok\r\n"},
        {"edd=skipmbr quiet", true, false, ""},
        {"edd=on", true, true, "Probing EDD (edd=off to disable)... ok\r\n"},
        {"edd=whatever", true, true, "Probing EDD (edd=off to disable)... ok\r\n"},
        // Only 7 characters are read: "skipmbrx" reads as "skipmbr".
        {"edd=skipmbrx", true, false, "Probing EDD (edd=off to disable)... ok\r\n"},
        {"edd=offline", true, true, "Probing EDD (edd=off to disable)... ok\r\n"},
        {"ro", true, true, "Probing EDD (edd=off to disable)... ok\r\n"},
        {nullptr, true, true, ""},
    };
    for (const Case& c : cases) {
        SetUp();
        disks[0x80] = {.disk_signature = 7};
        if (c.cmdline != nullptr)
            give_cmdline(c.cmdline);
        else
            record.header.cmdline_low = 0x100000;
        disk_info_probe();
        const char* what = c.cmdline != nullptr ? c.cmdline : "at 1 MiB";
        EXPECT_EQ(record.disk_info_count, c.probed ? 1 : 0) << what;
        EXPECT_EQ(reads() != 0, c.signatures) << what;
        EXPECT_EQ(pc.teletype, c.printed) << what;
        if (!c.probed) {
            // With edd=off there must be no BIOS call of any kind, not even to print.
            EXPECT_TRUE(pc.calls.empty()) << what;
        }
    }
}

TEST_F(DiskInfo, NoHeapNoSignatures) {
    // Clearing the flags withdraws the heap that SetUp provided. Signatures need a sector buffer
    // there, while the drive records go straight into the boot record and are still made.
    record.header.loader_flags = 0;
    disks[0x80] = {.disk_signature = 7};
    disk_info_probe();
    EXPECT_EQ(record.disk_info_count, 1);
    EXPECT_EQ(reads(), 0u);
}

}  // namespace
