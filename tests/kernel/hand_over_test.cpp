// The hand-over report on a synthetic machine: a placed and sealed kernel,
// identity page tables, a boot record with command line, address map,
// initrd, EFI system table, ACPI root pointer and setup nodes. One boot that
// passes with the expected report lines, then a table of broken hand-overs,
// each failing with its own reason.
#include <gtest/gtest.h>
#include <lzma.h>

#include <functional>
#include <random>
#include <string>

#include "boot/core/boot_record.h"
#include "boot/uefi/memory_services.h"
#include "platform/kernel/hand_over.h"
#include "platform/kernel/page_tables.h"
#include "tests/kernel/fake_physical_memory.h"

using namespace standin;

namespace {

// Each piece of the machine has its own physical range, and a new constant must keep clear of the
// others. The kernel covers 0x2000000 up to 0x2400000; the record page ends at 0x91000, where the
// command line's page begins, and that page ends at 0x92000, where the first setup node sits.
constexpr uint64_t LOAD = 0x2000000;       // kernel placed at 32 MiB
constexpr uint64_t SPAN = 0x400000;        // two segments and zero fill
constexpr uint64_t TABLES = 0x100000;      // entry page tables
constexpr uint64_t RECORD = 0x90000;
constexpr uint64_t CMDLINE = 0x91000;
constexpr uint64_t NODE1 = 0x92000, NODE2 = 0x93000;
constexpr uint64_t INITRD = 0x4000000;
constexpr uint64_t INITRD_SIZE = 5000;
constexpr uint64_t SYSTAB = 0x3f000000, CONFIG = 0x3f001000, MEMMAP = 0x3f002000;
constexpr uint64_t RSDP = 0x3f003000;
constexpr uint64_t STUB_MEMMAP = 0x3f004000;
// These are link addresses, not places in physical memory. Subtracting KERNEL_LOAD_BASE gives the
// offset into the placed image, so the bytes of a segment are found at LOAD plus that offset.
constexpr uint64_t SEG0 = 0x1000000, SEG0_SIZE = 0x3000;
constexpr uint64_t SEG1 = 0x1200000, SEG1_SIZE = 0x1000;
// The seal starts 0x100 bytes into segment 1, and the whole kernel_manifest has to end inside
// SEG1_SIZE, because seal() zeroes that many bytes in a copy of the segment.
constexpr uint64_t MANIFEST_LINK = SEG1 + 0x100;  // the seal sits inside segment 1
// The embedded quotes exercise the report's escaping, which prints each as \x22. The text is 31
// characters long; sizeof gives 32 with the terminator, hence the minus one where the length is
// expected.
constexpr char COMMAND_LINE[] = "console=ttyS0 root=/dev/sda \"x\"";

// A complete hand-over that passes as constructed. A test builds one, changes a single thing,
// calls run() and then looks at the verdict and at the lines kept in report. The member self
// points at the member manifest, so a machine has to stay where it was built: a copy would still
// refer to the first object's manifest.
struct machine {
    fake_physical_memory memory;
    kernel_manifest manifest{};
    entry_state entry{};
    kernel_self self{};
    std::string report;

    // The order matters in two places: the segment bytes must be in place before seal() takes
    // their CRCs, and the record must exist before add_efi_firmware() fills its firmware fields.
    machine()
    {
        // A fixed seed gives the same kernel and initrd bytes on every run, so a failing CRC can
        // be reproduced.
        std::mt19937 rng(1);
        uint8_t* kernel = memory.add(LOAD, SPAN);
        for (uint64_t i = 0; i < SEG0_SIZE; ++i) {
            kernel[SEG0 - KERNEL_LOAD_BASE + i] = uint8_t(rng());
        }
        for (uint64_t i = 0; i < SEG1_SIZE; ++i) {
            kernel[SEG1 - KERNEL_LOAD_BASE + i] = uint8_t(rng());
        }
        // From here on, a change to any segment byte outside the manifest breaks the stored CRC.
        // The rest of SPAN belongs to the kernel's range but to neither segment, so tests may
        // write there without a CRC failure.
        seal(kernel);

        // Six pages are what 4 GiB takes with 2 MiB mappings: one top-level table, one
        // second-level table and four directories of 1 GiB each. A larger map would need more
        // pages both here and in the table_pages argument.
        auto* pages = reinterpret_cast<uint64_t(*)[TABLE_ENTRIES]>(memory.add(TABLES, 6 * 4096));
        entry.cr3 = build_identity_map(table_pages{pages, 6, TABLES}, 4ull << 30, 4);
        // The register values describe long mode with four-level paging and a clear interrupt
        // flag, which the report has to turn into entry.paging_levels=4 and entry.interrupts=off.
        entry.cr0 = 0x80050033;
        entry.cr4 = 0x20;
        entry.efer = 0x500;
        entry.rflags = 0x2;
        entry.cs = 0x10;
        entry.rsi = RECORD;
        // The last field is a link address, like those in the segment table, while the first is
        // the physical load address.
        self = kernel_self{LOAD, SPAN, &manifest, MANIFEST_LINK};

        memory.add(RECORD, sizeof(boot_record));
        // The reference is used across the later memory.add calls, so it relies on a region's
        // bytes staying in place when further regions are added.
        boot_record& r = record();
        r.header.loader_id = 0x21;
        r.header.protocol_version = 0x20f;
        r.header.cmdline_low = uint32_t(CMDLINE);
        memory.add(CMDLINE, 4096);
        // The terminator is copied along with the text, since the reader finds the end of the
        // command line by it.
        memory.put_bytes(CMDLINE, COMMAND_LINE, sizeof(COMMAND_LINE));
        const address_range_entry map[] = {
            {0, 0x9fc00, ADDRESS_RANGE_USABLE},
            {0xf0000, 0x10000, ADDRESS_RANGE_RESERVED},
            {0x100000, 0x2000000 - 0x100000, ADDRESS_RANGE_USABLE},
            {0x2000000, 0x3000000, ADDRESS_RANGE_USABLE},  // adjacent: the kernel spans both
        };
        for (size_t i = 0; i < 4; ++i) {
            r.address_map[i] = map[i];
        }
        r.address_map_count = 4;

        uint8_t* initrd = memory.add(INITRD, INITRD_SIZE);
        for (uint64_t i = 0; i < INITRD_SIZE; ++i) {
            initrd[i] = uint8_t(rng());
        }
        // Only the low halves of the addresses and sizes are set, so everything the record points
        // to has to lie below 4 GiB.
        r.header.initrd_base_low = uint32_t(INITRD);
        r.header.initrd_size_low = uint32_t(INITRD_SIZE);

        add_efi_firmware();
        memory.add(NODE1, 64);
        memory.add(NODE2, 64);
        // The list runs from NODE1 to NODE2 and ends there, because a next address of 0 is the
        // terminator. NODE1 announces 8 bytes of payload, too few for a PCI ROM header; NODE2
        // announces 20, exactly one address range entry of two 64-bit fields and a 32-bit type.
        r.header.setup_node_list = NODE1;
        memory.put(NODE1, setup_node{NODE2, SETUP_NODE_PCI_ROM, 8});
        memory.put(NODE2, setup_node{0, SETUP_NODE_EXTRA_ADDRESS_MAP, 20});
    }

    // Gives direct access to the record in the fake memory, so changes made through it are what
    // the next run() reads.
    boot_record& record() { return *reinterpret_cast<boot_record*>(memory.at(RECORD)); }

    // The seal as kernel_seal writes it: CRC of each segment's bytes with the
    // manifest's own bytes read as zero.
    void seal(uint8_t* kernel)
    {
        std::memcpy(manifest.magic, MANIFEST_MAGIC, 8);
        manifest.sealed = MANIFEST_SEALED;
        manifest.segment_count = 2;
        manifest.segments[0] = {SEG0, SEG0_SIZE, 0, 0};
        manifest.segments[1] = {SEG1, SEG1_SIZE, 0, 0};
        // The CRCs are taken over copies, so that the manifest's range can be zeroed for the sum
        // without disturbing the placed image.
        std::vector<uint8_t> seg0(kernel + (SEG0 - KERNEL_LOAD_BASE), kernel + (SEG0 - KERNEL_LOAD_BASE) + SEG0_SIZE);
        std::vector<uint8_t> seg1(kernel + (SEG1 - KERNEL_LOAD_BASE), kernel + (SEG1 - KERNEL_LOAD_BASE) + SEG1_SIZE);
        // The manifest holds the CRC of the segment it lies in, so its own bytes cannot be part of
        // that sum. Anyone checking the segment has to blank the same range, or segment 1 would
        // never match.
        std::fill_n(seg1.begin() + (MANIFEST_LINK - SEG1), sizeof(kernel_manifest), 0);
        manifest.segments[0].crc32 = lzma_crc32(seg0.data(), seg0.size(), 0);
        manifest.segments[1].crc32 = lzma_crc32(seg1.data(), seg1.size(), 0);
        // The finished manifest goes into the image last, once both CRCs are in it. Two copies
        // exist afterwards: self points at the member, and that is the one the kernel-unsealed
        // rows change.
        std::memcpy(kernel + (MANIFEST_LINK - KERNEL_LOAD_BASE), &manifest, sizeof(manifest));
    }

    // "EL64" firmware: system table with the ACPI 2.0 configuration table and
    // a three-descriptor memory map.
    void add_efi_firmware()
    {
        boot_record& r = record();
        std::memcpy(r.firmware.loader_signature, "EL64", 4);
        r.firmware.fw_table_low = uint32_t(SYSTAB);
        r.firmware.map_addr_low = uint32_t(MEMMAP);
        r.firmware.map_desc_size = 48;
        r.firmware.map_desc_version = 1;
        // Three descriptors of 48 bytes make 144 bytes, which fit the 0x100 bytes added at MEMMAP.
        // The size must stay a whole number of descriptors for the report to count 3.
        r.firmware.map_bytes = 3 * 48;
        memory.add(SYSTAB, 0x100);
        memory.add(CONFIG, 0x100);
        memory.add(MEMMAP, 0x100);
        memory.put<uint64_t>(SYSTAB, 0x5453595320494249ull);
        // Offsets 104 and 112 of a 64-bit EFI system table hold the number of configuration tables
        // and the address of their array. Each array entry takes 24 bytes: a 16-byte GUID, then
        // the table's address.
        memory.put<uint64_t>(SYSTAB + 104, 1);
        memory.put<uint64_t>(SYSTAB + 112, CONFIG);
        const uint8_t acpi20[16] = {0x71, 0xe8, 0x68, 0x88, 0xf1, 0xe4, 0xd3, 0x11,
                                    0xbc, 0x22, 0x00, 0x80, 0xc7, 0x3c, 0x88, 0x81};
        memory.put_bytes(CONFIG, acpi20, 16);
        memory.put<uint64_t>(CONFIG + 16, RSDP);
        memory.add(RSDP, 64);
        uint8_t rsdp[20] = {'R', 'S', 'D', ' ', 'P', 'T', 'R', ' ', 0, 'B', 'O', 'C', 'H', 'S', ' ', 0};
        // The checksum byte is still 0 while the sum is taken, and is then set so that all 20
        // bytes add up to 0 modulo 256. Here they add up to 942, which is 174 in a byte, so the
        // checksum becomes 82 and the total 256.
        uint8_t sum = 0;
        for (uint8_t b : rsdp) {
            sum = uint8_t(sum + b);
        }
        rsdp[8] = uint8_t(-sum);
        memory.put_bytes(RSDP, rsdp, sizeof(rsdp));
    }

    // The memory-map table the UEFI stub installs as it leaves boot
    // services: one descriptor as large as the address map's usable bytes,
    // which come in whole pages then. `named` makes firmware_info name it,
    // as the stub does; else it is a table an earlier boot left behind.
    void add_stub_memory_map_table(bool named)
    {
        // Call this after construction: it adds a second configuration table behind the ACPI one
        // and takes the addresses set up by add_efi_firmware().
        boot_record& r = record();
        // The constructor's 0x9fc00 is no multiple of a page and could not be expressed in a
        // descriptor's page count.
        r.address_map[0].size = 0x9f000;
        uint64_t usable = 0;
        for (uint32_t i = 0; i < r.address_map_count; ++i) {
            // The reserved range is left out. The sum is 0x9f000 + 0x1f00000 + 0x3000000 =
            // 0x4f9f000 bytes, so the descriptor below gets 0x4f9f pages.
            usable += r.address_map[i].type == ADDRESS_RANGE_USABLE ? r.address_map[i].size : 0;
        }
        memory.add(STUB_MEMMAP, 0x100);
        memory.put(STUB_MEMMAP, memmap_record{48, 48, 1, 0, 0, 48});
        // The descriptor directly follows the table's header, and that address, not the start of
        // the table, is what firmware_info must hold to name it.
        memory.put(STUB_MEMMAP + sizeof(memmap_record),
                   efi_memory_descriptor{EfiConventionalMemory, 0, 0, 0, usable / 4096, 0});
        // When not named, the record keeps pointing at MEMMAP while the table is still installed.
        // That is the only difference between a stub that ran in this boot and one that ran
        // earlier.
        if (named) {
            r.firmware.map_addr_low = uint32_t(STUB_MEMMAP + sizeof(memmap_record));
            r.firmware.map_bytes = 48;
        }
        // Entry 1 of the configuration array starts at offset 24, with its address 16 bytes later
        // at 40. The count has to rise to 2 as well, or the new entry would lie beyond the array's
        // stated end.
        memory.put(CONFIG + 24, memmap_handoff_guid);
        memory.put<uint64_t>(CONFIG + 40, STUB_MEMMAP);
        memory.put<uint64_t>(SYSTAB + 104, 2);
    }

    // May be called again after further changes: verdict and report both start empty, so
    // has_line() speaks of the latest run only.
    verdict run()
    {
        verdict result;
        report.clear();
        report_writer out(text_sink{
            [](void* c, const char* t, size_t n) { static_cast<std::string*>(c)->append(t, n); },
            &report});
        report_hand_over(out, memory.window(), entry, self, result);
        return result;
    }

    bool has_line(const std::string& line) const
    {
        // Compares whole lines. The newline put in front lets the first line match, and the one
        // behind keeps "kernel.segments=2" from matching "kernel.segments=20".
        return ("\n" + report).find("\n" + line + "\n") != std::string::npos;
    }
};

std::string hex(uint64_t v)
{
    // The longest result is 18 characters, the prefix and 16 digits, plus the terminator. There
    // are no leading zeros, as in the report, so the text can be pasted straight into an expected
    // line.
    char text[24];
    std::snprintf(text, sizeof(text), "0x%llx", (unsigned long long)v);
    return text;
}

TEST(HandOver, SoundHandOverPassesWithTheFullReport)
{
    machine m;
    const verdict result = m.run();
    EXPECT_TRUE(result.passed()) << m.report;
    const uint8_t* initrd = m.memory.at(INITRD);
    // CRCs are taken from the manifest or computed from the bytes in memory, so this list survives
    // a change of the random contents. Lines are looked up one by one; their order in the report
    // is not checked.
    const std::string expected[] = {
        "entry.rsi=" + hex(RECORD),
        "entry.cr0=0x80050033",
        "entry.paging_levels=4",
        "entry.interrupts=off",
        "entry.cs=0x10",
        "kernel.load_address=" + hex(LOAD),
        "kernel.segments=2",
        "kernel.segment.0=0x1000000,0x3000," + hex(m.manifest.segments[0].crc32) + ",ok",
        "kernel.segment.1=0x1200000,0x1000," + hex(m.manifest.segments[1].crc32) + ",ok",
        "kernel.entry_map.kernel=identity",
        "kernel.entry_map.record=identity",
        "kernel.in_usable_memory=yes",
        "record.loader_id=0x21",
        "record.cmdline=\"console=ttyS0 root=/dev/sda \\x22x\\x22\"",
        "record.cmdline_length=" + std::to_string(sizeof(COMMAND_LINE) - 1),
        "record.firmware.signature=\"EL64\"",
        "record.firmware.system_table=" + hex(SYSTAB),
        "record.firmware.system_table_signature=ok",
        "record.firmware.descriptors=3",
        "record.address_map_count=4",
        "record.address_map.2=0x100000,0x1f00000,1",
        "record.initrd_address=" + hex(INITRD),
        "record.initrd_size=5000",
        "record.initrd_crc32=" + hex(lzma_crc32(initrd, INITRD_SIZE, 0)),
        "record.acpi_rsdp=" + hex(RSDP),
        "record.acpi_rsdp_source=efi",
        "record.acpi_rsdp_checksum=ok",
        "record.acpi_rsdp_oem=\"BOCHS \"",
        "record.setup_node.0=" + hex(NODE1) + ",3,8",
        "record.setup_node.1=" + hex(NODE2) + ",1,20",
        "record.setup_nodes=2",
    };
    for (const std::string& line : expected) {
        EXPECT_TRUE(m.has_line(line)) << "missing " << line << "\n" << m.report;
    }
}

TEST(HandOver, RecordRootPointerWinsOverFirmwareTables)
{
    machine m;
    m.memory.add(0x70000, 64);
    // The copy is a valid root pointer too and the firmware table still names the first one. Both
    // candidates would pass, so only the address and source lines can tell which was chosen.
    m.memory.put_bytes(0x70000, m.memory.at(RSDP), 20);
    m.record().rsdp_address = 0x70000;
    EXPECT_TRUE(m.run().passed()) << m.report;
    EXPECT_TRUE(m.has_line("record.acpi_rsdp=0x70000"));
    EXPECT_TRUE(m.has_line("record.acpi_rsdp_source=record"));
}

// The unpack area the protected-mode entries used from the load address is
// owed to the image: the record's size in whole pages, or the image's own
// area when that is larger. An initrd with a byte in it fails, whatever
// firmware the record names; only when the UEFI stub unpacked the kernel
// itself (its memory-map table names the record's map) does the area
// reserve nothing. A table an earlier boot left does not count.
TEST(HandOver, InitrdInsideTheOwedUnpackAreaFails)
{
    // The first two kinds differ in the EFI signature alone; the last two both have the stub's
    // memory-map table and differ in whether the record names it. The number printed in a failing
    // row is the position in this list.
    enum class source { no_firmware, loader_efi, uefi_stub, earlier_stub_table };
    struct Case {
        source firmware;
        uint64_t record_area;
        uint64_t image_area;
        bool passes;
    };
    // The area starts at the load address, so a size of 0x2000000 ends exactly where the initrd
    // begins and passes, while 0x2001000 covers its first page. One byte less, 0x2000fff, counts
    // as 0x2000000 in whole pages and passes again.
    constexpr uint64_t REACHES = INITRD - LOAD + 0x1000;  // one page into the initrd
    const Case cases[] = {
        {source::no_firmware, REACHES, 0, false},
        {source::no_firmware, INITRD - LOAD, 0, true},
        {source::no_firmware, REACHES - 1, 0, true},  // whole pages: ends where the initrd starts
        {source::no_firmware, 0, 0, true},
        {source::no_firmware, 0x1000, REACHES, false},
        {source::no_firmware, REACHES, 0x1000, false},
        {source::loader_efi, REACHES, 0, false},
        {source::uefi_stub, REACHES, REACHES, true},
        {source::earlier_stub_table, REACHES, 0, false},
    };
    for (const Case& c : cases) {
        machine m;
        if (c.firmware == source::no_firmware) {
            // Without the "EL64" mark the firmware fields, though still filled, do not count as an
            // EFI hand-over.
            std::memset(m.record().firmware.loader_signature, 0, 4);
        }
        if (c.firmware == source::uefi_stub || c.firmware == source::earlier_stub_table) {
            m.add_stub_memory_map_table(c.firmware == source::uefi_stub);
        }
        m.record().header.unpack_area_size = uint32_t(c.record_area);
        m.self.image_unpack_area = c.image_area;
        const std::string row = hex(c.record_area) + "," + hex(c.image_area) + " firmware " +
                                std::to_string(int(c.firmware));
        EXPECT_EQ(m.run().passed(), c.passes) << row << "\n" << m.report;
        // Checks the reason as well as the result, so a row cannot fail for something unrelated
        // and still look right.
        EXPECT_EQ(m.has_line("fail=initrd-inside-unpack-area"), !c.passes) << row << "\n" << m.report;
    }
}

// The setup program's BIOS answers: memory sizes, keyboard, SpeedStep, the
// enhanced disk records (a count above the table's six shows six) and the
// MBR signatures that are set.
TEST(HandOver, ReportsWhatTheSetupAskedTheBios)
{
    machine m;
    boot_record& r = m.record();
    r.header.loader_flags = 0x81;
    r.screen.extended_memory_kib = 0xfc00;
    r.keyboard_status = 0x20;
    r.speedstep_info[0] = 1;
    r.speedstep_info[3] = 0x47534943;
    // Nine is above the six entries the table holds. The count line must show the raw 9, while the
    // entries stop at index 5, the one filled in below.
    r.disk_info_count = 9;
    disk_info_record d{};
    d.drive_number = 0x81;
    d.edd_version = 0x30;
    d.interface_support = 7;
    d.legacy_max_cylinder = 0x3ff;
    d.legacy_max_head = 15;
    d.legacy_sectors_per_track = 63;
    const uint64_t sectors = 0x1234567;
    // The report takes the 64-bit sector count from offset 16 of the drive parameters and the
    // sector size from offset 24, low byte first: 0x00, 0x02 is 512. The count 0x1234567 is
    // printed in decimal as 19088743.
    std::memcpy(d.drive_parameters + 16, &sectors, 8);
    d.drive_parameters[24] = 0x00;
    d.drive_parameters[25] = 0x02;
    r.disk_info_table[5] = d;
    r.mbr_signature_count = 3;
    r.mbr_signatures[2] = 0xcafef00d;
    EXPECT_TRUE(m.run().passed()) << m.report;
    const std::string expected[] = {
        "record.loader_flags=0x81",
        "record.extended_memory_kib=64512",
        "record.keyboard_status=0x20",
        "record.speedstep=0x1,0x0,0x0,0x47534943",
        "record.disk_info_count=9",
        "record.disk_info.5=0x81,0x30,0x7,1023,15,63,19088743,512",
        "record.mbr_signature_count=3",
        "record.mbr_signature.2=0xcafef00d",
    };
    for (const std::string& line : expected) {
        EXPECT_TRUE(m.has_line(line)) << "missing " << line << "\n" << m.report;
    }
    EXPECT_FALSE(m.has_line("record.disk_info.6=0x0,0x0,0x0,0,0,0,0,0"));
    // Only the prefix is searched, so no line for this index may appear with whatever value.
    // Signature 0 is below the count of 3 but was never set.
    EXPECT_EQ(m.report.find("record.mbr_signature.0="), std::string::npos);
}

TEST(HandOver, KernelCoveredOnlyThroughAnExtensionNodeStillCounts)
{
    machine m;
    // Entries 2 and 3 are still in the array but now lie past the count, so they must be ignored.
    // What remains is low memory and a reserved range, neither of which reaches the kernel.
    m.record().address_map_count = 2;  // the kernel's range is only in the node
    // Runs from 0x1000000 to 0x5000000 and so covers the kernel at 0x2000000 to 0x2400000. It fits
    // the 20 bytes of payload NODE2 already announces.
    const address_range_entry extra{0x1000000, 0x4000000, ADDRESS_RANGE_USABLE};
    m.memory.put(NODE2 + sizeof(setup_node), extra);
    EXPECT_TRUE(m.run().passed()) << m.report;
}

// An option ROM the UEFI stub copied is reported with its device and the
// CRC-32 of its bytes; a node of that type in another shape is only named.
TEST(HandOver, PciRomNodesShowTheirDeviceAndBytes)
{
    machine m;
    EXPECT_TRUE(m.run().passed());
    // The constructor's ROM node has just 8 bytes of payload, so no device can be read from it. It
    // is named as "other" and the hand-over still passes.
    EXPECT_TRUE(m.has_line("record.setup_node.0.pci_rom=other")) << m.report;

    constexpr uint64_t ROM_NODE = 0x94000;
    const size_t rom_size = 3000;
    uint8_t* node = m.memory.add(ROM_NODE, sizeof(pci_rom_node) + rom_size);
    pci_rom_node header{};
    // The node's length counts what follows the generic node header: 0x30 bytes of device fields,
    // then the ROM image. It must agree with rom_size for the node to be taken as a copied ROM.
    header.node = setup_node{NODE2, SETUP_NODE_PCI_ROM, uint32_t(rom_size + 0x30)};
    header.vendor = 0x1af4;
    header.devid = 0x1041;
    header.rom_size = rom_size;
    header.segment = 1;
    header.bus = 0x2c;
    header.device = 0x1f;
    header.function = 7;
    std::memcpy(node, &header, sizeof(header));
    for (size_t i = 0; i < rom_size; ++i) node[sizeof(header) + i] = uint8_t(i * 13);
    // The new node becomes the head of the list and continues at NODE2, which leaves NODE1 out of
    // this run.
    m.record().header.setup_node_list = ROM_NODE;
    EXPECT_TRUE(m.run().passed()) << m.report;
    EXPECT_TRUE(m.has_line("record.setup_node.0.pci_rom=0x1af4,0x1041,0001:2c:1f.7,3000," +
                           hex(lzma_crc32(node + sizeof(header), rom_size, 0))))
        << m.report;

    // Apple device properties: their length and CRC-32.
    m.memory.put(NODE1, setup_node{NODE2, SETUP_NODE_APPLE_PROPERTIES, 8});
    m.memory.put_bytes(NODE1 + sizeof(setup_node), "property", 8);
    m.record().header.setup_node_list = NODE1;
    EXPECT_TRUE(m.run().passed()) << m.report;
    EXPECT_TRUE(m.has_line("record.setup_node.0.apple_properties=8," +
                           hex(lzma_crc32(reinterpret_cast<const uint8_t*>("property"), 8, 0))))
        << m.report;
}

TEST(HandOver, FindsWholeWordsOfTheCommandLine)
{
    struct Case { const char* line; const char* word; bool found; };
    // Words are separated by blanks, tabs or newlines and must match in full, in both directions:
    // neither "ab" in "abc" nor "abc" in "ab" counts. An option with a value is one word, so "x"
    // is not found in "x=1".
    const Case cases[] = {
        {"a b c", "b", true}, {"a b c", "a", true}, {"a b c", "c", true},
        {"abc", "b", false}, {"abc", "ab", false}, {"ab", "abc", false},
        {"  x\t\ny  ", "y", true}, {"", "x", false}, {"x=1", "x", false},
    };
    for (const Case& c : cases) {
        machine m;
        // The terminator is copied as well, because the longer default command line is still
        // behind it and would otherwise be searched too.
        m.memory.put_bytes(CMDLINE, c.line, std::strlen(c.line) + 1);
        EXPECT_EQ(cmdline_has_word(m.memory.window(), RECORD, c.word), c.found)
            << "'" << c.line << "' / " << c.word;
    }
    machine m;
    // A command line address of 0 means there is none. The last check passes a record address of
    // 0, and both must answer false instead of reading from there.
    m.record().header.cmdline_low = 0;
    EXPECT_FALSE(cmdline_has_word(m.memory.window(), RECORD, "console=ttyS0"));
    EXPECT_FALSE(cmdline_has_word(m.memory.window(), 0, "x"));
}

TEST(HandOver, BrokenHandOversFailWithTheirReason)
{
    // A row names the expected reason and the one change that causes it. Each row gets a new
    // machine, so changes do not add up.
    struct Case {
        const char* reason;
        std::function<void(machine&)> breakage;
    };
    // Several rows sit on a limit: the second CRC row flips a bit in the last byte of segment 1,
    // and the manifest row has one segment too many. The directory entry row redirects entry 16,
    // which at 2 MiB per entry maps 32 MiB, the load address. Shrinking the last usable range to 1
    // MiB leaves it short of the kernel's 4 MiB. Pointing NODE2 back to NODE1 makes a cycle, which
    // only a limit on the number of nodes can end.
    const Case cases[] = {
        {"no-boot-record", [](machine& m) { m.entry.rsi = 0; }},
        {"no-boot-record", [](machine& m) { m.entry.rsi = 0x50000000; }},
        {"kernel-load-address", [](machine& m) { m.self.load_address = LOAD + 0x1000; }},
        {"kernel-load-address", [](machine& m) { m.self.load_address = 0x800000; }},
        {"kernel-segment-crc", [](machine& m) { m.memory.at(LOAD + 0x10)[0] ^= 1; }},
        {"kernel-segment-crc", [](machine& m) { m.memory.at(LOAD + 0x200000 + 0xfff)[0] ^= 1; }},
        {"kernel-unsealed", [](machine& m) { m.manifest.sealed = 0; }},
        {"kernel-unsealed", [](machine& m) { m.manifest.segment_count = MANIFEST_MAX_SEGMENTS + 1; }},
        {"entry-map-not-identity",
         [](machine& m) {
             // Directory entry for 32 MiB points elsewhere.
             m.memory.put<uint64_t>(TABLES + 2 * 4096 + 16 * 8, 0x6000000 | 0x83);
         }},
        {"entry-map-not-identity", [](machine& m) { m.entry.cr3 = 0x700000; }},
        {"cmdline-unterminated",
         [](machine& m) { std::memset(m.memory.at(CMDLINE), 'a', 4096); m.memory.add(CMDLINE + 4096, 4096);
                          // The second page keeps the memory readable past the first, so the scan
                          // runs into its length limit and not into unmapped memory, which would
                          // be a different reason. The page shares its address with NODE1, so this
                          // row says nothing about setup nodes.
                          std::memset(m.memory.at(CMDLINE + 4096), 'a', 4096); }},
        {"cmdline-unreadable", [](machine& m) { m.record().cmdline_high = 1; }},
        {"cmdline-overlaps-kernel", [](machine& m) {
             // The last 8 bytes of SPAN lie beyond both segments, so the string overlaps the
             // kernel without breaking a CRC.
             m.memory.put_bytes(LOAD + SPAN - 8, "hi\0", 3);
             m.record().header.cmdline_low = uint32_t(LOAD + SPAN - 8); }},
        {"address-map-count", [](machine& m) { m.record().address_map_count = 129; }},
        {"kernel-outside-usable-memory", [](machine& m) { m.record().address_map[3].type = 2; }},
        {"kernel-outside-usable-memory", [](machine& m) { m.record().address_map[3].size = 0x100000; }},
        {"initrd-unreadable", [](machine& m) { m.record().header.initrd_size_low = 0x100000; }},
        {"initrd-overlaps-kernel", [](machine& m) {
             // This is the first byte after segment 0. The range is readable and no byte changes,
             // which leaves the overlap as the thing to find.
             m.record().header.initrd_base_low = uint32_t(LOAD + 0x3000);
             m.record().header.initrd_size_low = 16; }},
        {"record-overlaps-kernel", [](machine& m) {
             // Offset 0x300000 is past the end of segment 1 at 0x201000, so the copied record
             // damages no sealed byte. It is complete and valid; only its place is wrong.
             m.memory.put_bytes(LOAD + 0x300000, m.memory.at(RECORD), sizeof(boot_record));
             m.entry.rsi = LOAD + 0x300000; }},
        {"efi-system-table", [](machine& m) { m.memory.put<uint64_t>(SYSTAB, 0); }},
        {"efi-memory-map", [](machine& m) { m.record().firmware.map_desc_size = 24; }},
        {"efi-memory-map", [](machine& m) { m.record().firmware.map_bytes = 0x10000; }},
        {"acpi-rsdp-checksum", [](machine& m) { m.memory.at(RSDP + 10)[0] ^= 1; }},
        {"acpi-rsdp-signature", [](machine& m) { m.memory.at(RSDP)[0] = 'X'; }},
        {"acpi-rsdp-unreadable", [](machine& m) { m.record().rsdp_address = 0x60000000; }},
        {"setup-node-unreadable", [](machine& m) { m.memory.put<uint64_t>(NODE2, 0x70000000); }},
        {"setup-node-unreadable", [](machine& m) { m.memory.put<uint32_t>(NODE2 + 12, 4096); }},
        {"setup-node-list-too-long", [](machine& m) { m.memory.put<uint64_t>(NODE2, NODE1); }},
    };
    for (const Case& c : cases) {
        machine m;
        c.breakage(m);
        const verdict result = m.run();
        EXPECT_FALSE(result.passed()) << c.reason;
        // Looks for the row's reason among the report's lines, so other failures caused by the
        // same change may stand beside it.
        EXPECT_TRUE(m.has_line(std::string("fail=") + c.reason)) << c.reason << "\n" << m.report;
    }
}

}  // namespace
