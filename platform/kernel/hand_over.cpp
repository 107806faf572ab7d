/*
 * Prints the machine state, kernel image and boot record found at kernel entry as key lines, and
 * checks them against each other. Control runs from the entry registers to the image and then to
 * the record, whose address is the entry value of rsi. Within the record, the firmware step comes
 * before those that need its system-table view and firmware width: the initrd, ACPI and EFI map
 * reports. Failures go through one function that counts them in the shared verdict, and most
 * checks carry on afterwards so that one run shows as much as possible.
 */
#include "platform/kernel/hand_over.h"

#include "boot/core/boot_record.h"
#include "platform/kernel/acpi_root.h"
#include "platform/kernel/crc32.h"
#include "platform/kernel/efi_map_report.h"
#include "platform/kernel/efi_system_table.h"
#include "platform/kernel/kernel_layout.h"
#include "platform/kernel/page_tables.h"

namespace standin {

namespace {

constexpr u64 RFLAGS_IF = 1ull << 9;
constexpr u64 RFLAGS_DF = 1ull << 10;
constexpr u64 CMDLINE_SEARCH_LIMIT = 4096;  // a command line is at most 2047 bytes + NUL
// Bounds each walk of the setup-node list, so a list that loops back on itself still ends.
constexpr u32 SETUP_NODE_LIMIT = 64;
// The fields of a UEFI memory descriptor take 40 bytes with padding. Firmware may use a larger
// stride, so this is a minimum and not the expected size.
constexpr u32 EFI_MEMORY_DESCRIPTOR_MIN_SIZE = 40;
constexpr u64 PAGE_BYTES = 0x1000;
// Entries of an address-map extension node looked at; a firmware map has a
// few hundred at most, a corrupt length must not make the scan endless.
constexpr u32 EXTRA_ADDRESS_MAP_LIMIT = 4096;

// The ranges are half-open, so neighbours do not overlap: 0x1000 bytes at 0x1000 and 0x1000 bytes
// at 0x2000 give false, as 0x2000 < 0x2000 does not hold. An empty range overlaps nothing.
bool ranges_overlap(u64 a, u64 a_length, u64 b, u64 b_length)
{
    return a_length != 0 && b_length != 0 && a < b + b_length && b < a + a_length;
}

bool same_bytes(const u8* a, const u8* b, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        if (a[i] != b[i]) {
            return false;
        }
    }
    return true;
}

void key_selector(report_writer& out, const char* key, u16 value)
{
    out.key_hex(key, value);
}

// ---- kernel image -------------------------------------------------------

void check_segment_seals(report_writer& out, const physical_window& memory,
                         const kernel_self& self, verdict& result)
{
    // The manifest is validated before its segment count serves as a loop bound. An image that was
    // not sealed ends the check here, with no segment lines.
    const kernel_manifest& m = *self.manifest;
    if (!same_bytes(m.magic, MANIFEST_MAGIC, sizeof(MANIFEST_MAGIC)) ||
        m.sealed != MANIFEST_SEALED || m.segment_count == 0 ||
        m.segment_count > MANIFEST_MAX_SEGMENTS) {
        fail_check(out, result, "kernel-unsealed");
        return;
    }
    out.key_dec("kernel.segments", m.segment_count);
    bool all_good = true;
    for (u32 i = 0; i < m.segment_count; ++i) {
        const segment_seal& seal = m.segments[i];
        // Seals hold link addresses, so each is moved along with the image: a seal at LINK_BASE +
        // 0x1000 in an image loaded at 0x2000000 is read at 0x2001000.
        const u64 runtime = self.load_address + (seal.paddr - LINK_BASE);
        const u8* bytes = memory.bytes(runtime, seal.filesz);
        bool good = false;
        u32 crc = 0;
        // With a seal below LINK_BASE the subtraction above has wrapped, so its bytes are not used
        // even if they can be read. The segment then counts as bad and prints a checksum of 0.
        if (bytes != nullptr && seal.paddr >= LINK_BASE) {
            // The manifest contains the checksums, so its own bytes cannot be part of what they
            // cover. They are named as a hole, by their offset from the segment's start.
            crc = crc32_with_hole(bytes, seal.filesz, self.manifest_link_address - seal.paddr,
                                  sizeof(kernel_manifest));
            good = crc == seal.crc32;
        }
        out.text("kernel.segment.").dec(i).text("=").hex(seal.paddr).text(",").hex(seal.filesz);
        out.text(",").hex(crc).text(good ? ",ok" : ",bad").end_line();
        // A bad segment does not end the loop: the output gives the state of each one, and the
        // failure is raised once after it.
        all_good = all_good && good;
    }
    if (!all_good) {
        fail_check(out, result, "kernel-segment-crc");
    }
}

// Translates the address through the tables that cr3 named at entry, four or five levels deep as
// CR4.LA57 says, and requires it to map to itself. An unmapped address and a displaced one fail
// with the same reason; the printed value tells them apart. One address is probed, not the range
// that follows it.
void check_identity(report_writer& out, const physical_window& memory, const entry_state& entry,
                    const char* key, u64 address, verdict& result)
{
    const int levels = (entry.cr4 & CR4_LA57) != 0 ? 5 : 4;
    u64 physical = 0;
    const bool mapped = translate_address(memory, entry.cr3, levels, address, &physical);
    out.text(key).text("=");
    if (!mapped) {
        out.text("unmapped").end_line();
        fail_check(out, result, "entry-map-not-identity");
    } else if (physical != address) {
        out.hex(physical).end_line();
        fail_check(out, result, "entry-map-not-identity");
    } else {
        out.text("identity").end_line();
    }
}

// ---- boot record --------------------------------------------------------

void report_cmdline(report_writer& out, const physical_window& memory, const boot_record& record,
                    const kernel_self& self, verdict& result)
{
    // The upper half is widened before the shift, which would otherwise lose it: a high part of 1
    // and a low part of 0x2000 give 0x100002000.
    const u64 address = (u64(record.cmdline_high) << 32) | record.header.cmdline_low;
    out.key_hex("record.cmdline_address", address);
    if (address == 0) {
        out.key_word("record.cmdline", "none");
        return;
    }
    u64 length = 0;
    // Bytes are fetched one at a time, so a string that ends just before unreadable memory is
    // still accepted.
    while (length < CMDLINE_SEARCH_LIMIT) {
        const u8* byte = memory.bytes(address + length, 1);
        if (byte == nullptr) {
            fail_check(out, result, "cmdline-unreadable");
            return;
        }
        if (*byte == 0) {
            break;
        }
        ++length;
    }
    if (length == CMDLINE_SEARCH_LIMIT) {
        fail_check(out, result, "cmdline-unterminated");
        return;
    }
    out.key_quoted("record.cmdline", memory.bytes(address, length), length);
    out.key_dec("record.cmdline_length", length);
    // The extra byte is the NUL, so a terminator that lies in the kernel's memory counts as an
    // overlap too.
    if (ranges_overlap(address, length + 1, self.load_address, self.memory_size)) {
        fail_check(out, result, "cmdline-overlaps-kernel");
    }
}

void report_screen(report_writer& out, const screen_block& screen)
{
    out.key_hex("record.screen.display_kind", screen.display_kind);
    out.key_hex("record.screen.video_mode", screen.video_mode);
    out.key_dec("record.screen.text_columns", screen.text_columns);
    out.key_dec("record.screen.text_rows", screen.text_rows);
    out.text("record.screen.cursor=").dec(screen.cursor_column).text(",");
    out.dec(screen.cursor_row).end_line();
    out.key_dec("record.screen.video_page", screen.video_page);
    out.key_hex("record.screen.video_flags", screen.video_flags);
    out.key_hex("record.screen.ega_info", screen.ega_info);
    out.key_dec("record.screen.font_height", screen.font_height);
    // The fields from here on describe a linear framebuffer, so they are printed just for the two
    // display kinds that have one.
    if (screen.display_kind != DISPLAY_KIND_EFI_FB && screen.display_kind != DISPLAY_KIND_VESA_LFB) {
        return;
    }
    // The upper half counts only when the capability bit declares it valid. Without that bit the
    // field is ignored and the base stays below 4 GiB.
    u64 base = screen.fb_base_low;
    if ((screen.fb_caps & FB_CAP_BASE_HIGH_VALID) != 0) {
        base |= u64(screen.fb_base_high) << 32;
    }
    out.key_hex("record.screen.fb_base", base);
    out.key_hex("record.screen.fb_size", screen.fb_size);
    out.text("record.screen.fb_geometry=").dec(screen.fb_width).text("x").dec(screen.fb_height);
    out.text("x").dec(screen.fb_depth).end_line();
    out.key_dec("record.screen.fb_line_bytes", screen.fb_line_bytes);
    out.text("record.screen.fb_channels=r").dec(screen.red_bits).text("@").dec(screen.red_shift);
    out.text(",g").dec(screen.green_bits).text("@").dec(screen.green_shift);
    out.text(",b").dec(screen.blue_bits).text("@").dec(screen.blue_shift);
    out.text(",x").dec(screen.spare_bits).text("@").dec(screen.spare_shift).end_line();
    out.key_dec("record.screen.fb_pages", screen.fb_pages);
    out.key_hex("record.screen.fb_caps", screen.fb_caps);
}

// What the 16-bit setup's display step leaves beside the screen_block's
// geometry: the mode number it settled on, the VBE protected-mode interface
// and the display's EDID block (header, checksum and its preferred size).
void report_setup_video(report_writer& out, const boot_record& record)
{
    const screen_block& screen = record.screen;
    out.key_hex("record.video_mode_request", record.header.video_mode_request);
    if (screen.display_kind == DISPLAY_KIND_VESA_LFB) {
        out.key_hex("record.screen.vesa_mode_attributes", screen.vesa_mode_attributes);
        out.text("record.screen.vesa_pm=").hex(screen.vesa_pm_segment).text(":");
        out.hex(screen.vesa_pm_offset).end_line();
    }
    const u8* edid = record.edid_block;
    static constexpr u8 EDID_HEADER[8] = {0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00};
    // One pass settles both questions. A block with neither the header nor the fill value in every
    // byte, such as an all-zero one, is printed as "absent".
    bool has_header = true;
    bool unset = true;  // the setup's fill when the BIOS gives no EDID
    for (u32 i = 0; i < sizeof(record.edid_block); ++i) {
        has_header = has_header && (i >= sizeof(EDID_HEADER) || edid[i] == EDID_HEADER[i]);
        unset = unset && edid[i] == 0x13;
    }
    if (!has_header) {
        out.key_word("record.edid", unset ? "unset" : "absent");
        return;
    }
    out.key_word("record.edid", "present");
    // The bytes of an EDID block add up to 0 modulo 256, so the sum is kept in eight bits and the
    // carries are dropped.
    u8 sum = 0;
    for (u32 i = 0; i < sizeof(record.edid_block); ++i) {
        sum = u8(sum + edid[i]);
    }
    out.key_word("record.edid.checksum", sum == 0 ? "ok" : "bad");
    // The first detailed timing descriptor is the preferred mode.
    const u8* timing = edid + 54;
    // Each size has its low 8 bits in one byte and its top 4 bits in the high nibble of another.
    // For a width, 0x80 and 0x70 give 0x80 | 0x700 = 1920; for a height, 0x38 and 0x40 give 0x38 |
    // 0x400 = 1080.
    const u32 width = timing[2] | u32(timing[4] & 0xf0) << 4;
    const u32 height = timing[5] | u32(timing[7] & 0xf0) << 4;
    out.text("record.edid.preferred=").dec(width).text("x").dec(height).end_line();
}

bool efi_firmware(const firmware_info& info)
{
    return same_bytes(info.loader_signature, LOADER_SIGNATURE_EFI64, 4) ||
           same_bytes(info.loader_signature, LOADER_SIGNATURE_EFI32, 4);
}

// Returns the system table view (unreadable when there is no EFI firmware).
efi_system_table_view report_firmware(report_writer& out, const physical_window& memory,
                                      const firmware_info& info, bool* native64,
                                      verdict& result)
{
    out.key_quoted("record.firmware.signature", info.loader_signature, 4);
    *native64 = same_bytes(info.loader_signature, LOADER_SIGNATURE_EFI64, 4);
    // Without an EFI signature the remaining fields are not interpreted. The empty view has
    // signature_ok false, which makes the ACPI search skip the configuration table.
    if (!efi_firmware(info)) {
        out.key_word("record.firmware", "none");
        return efi_system_table_view{};
    }
    const u64 table = (u64(info.fw_table_high) << 32) | info.fw_table_low;
    out.key_hex("record.firmware.system_table", table);
    efi_system_table_view view = read_efi_system_table(memory, table, *native64);
    out.key_word("record.firmware.system_table_signature", view.signature_ok ? "ok" : "bad");
    // A bad signature fails but does not return, because the memory map below is located by the
    // record and can be checked without the system table.
    if (!view.signature_ok) {
        fail_check(out, result, "efi-system-table");
    } else {
        out.key_dec("record.firmware.config_tables", view.table_count);
    }

    const u64 map = (u64(info.map_addr_high) << 32) | info.map_addr_low;
    out.key_hex("record.firmware.memory_map", map);
    out.key_dec("record.firmware.memory_map_bytes", info.map_bytes);
    out.key_dec("record.firmware.descriptor_size", info.map_desc_size);
    out.key_dec("record.firmware.descriptor_version", info.map_desc_version);
    // The size test also protects the division in the other branch, since a descriptor size of 0
    // never gets there. The whole map must be readable, not just its start.
    if (info.map_desc_size < EFI_MEMORY_DESCRIPTOR_MIN_SIZE || info.map_bytes == 0 ||
        memory.bytes(map, info.map_bytes) == nullptr) {
        fail_check(out, result, "efi-memory-map");
    } else {
        out.key_dec("record.firmware.descriptors", info.map_bytes / info.map_desc_size);
    }
    return view;
}

// Every byte of [start, start + length) lies in a usable (type 1) range of
// the address map or of its extension nodes.
class usable_ranges {
public:
    usable_ranges(const physical_window& memory, const boot_record& record)
        : memory_(memory), record_(record) {}

    // Moves a cursor from range to range, so several adjoining entries, in whatever order they are
    // listed, can cover the span together. With usable ranges 0x100000-0x200000 and
    // 0x200000-0x400000, a span from 0x1c0000 to 0x240000 takes the cursor to 0x200000, then to
    // 0x400000, which is past the end. An empty span counts as covered.
    bool covers(u64 start, u64 length) const
    {
        u64 cursor = start;
        const u64 end = start + length;
        while (cursor < end) {
            u64 next = range_end_containing(cursor);
            // A result of 0 means that no usable range holds the cursor. Insisting on progress
            // also catches a range whose end wrapped around, and it is what guarantees that the
            // loop ends.
            if (next <= cursor) {
                return false;
            }
            cursor = next;
        }
        return true;
    }

private:
    static u64 end_if_contains(const address_range_entry& e, u64 address)
    {
        // The offset into the range is compared with its size, because a sum of address and size
        // could wrap for a range at the top of the address space.
        if (e.type == ADDRESS_RANGE_USABLE && address >= e.address && address - e.address < e.size) {
            return e.address + e.size;
        }
        return 0;
    }

    u64 range_end_containing(u64 address) const
    {
        // The count comes from the record, so it is clamped to keep the scan inside the fixed
        // array.
        const u32 count = record_.address_map_count <= ADDRESS_MAP_CAPACITY
                              ? record_.address_map_count : ADDRESS_MAP_CAPACITY;
        for (u32 i = 0; i < count; ++i) {
            if (u64 end = end_if_contains(record_.address_map[i], address); end != 0) {
                return end;
            }
        }
        u64 node_address = record_.header.setup_node_list;
        for (u32 n = 0; node_address != 0 && n < SETUP_NODE_LIMIT; ++n) {
            setup_node node{};
            // A node that cannot be read ends the search with "not found", so the span is reported
            // as uncovered rather than assumed to be usable.
            if (!memory_.read(node_address, &node)) {
                return 0;
            }
            if (node.type == SETUP_NODE_EXTRA_ADDRESS_MAP) {
                // The division drops a partial entry at the end of the node.
                const u32 entries = node.length / sizeof(address_range_entry);
                for (u32 i = 0; i < entries && i < EXTRA_ADDRESS_MAP_LIMIT; ++i) {
                    address_range_entry e{};
                    if (!memory_.read(node_address + sizeof(setup_node) + i * sizeof(e), &e)) {
                        return 0;
                    }
                    if (u64 end = end_if_contains(e, address); end != 0) {
                        return end;
                    }
                }
            }
            node_address = node.next;
        }
        return 0;
    }

    const physical_window& memory_;
    const boot_record& record_;
};

void report_address_map(report_writer& out, const physical_window& memory,
                        const boot_record& record, const kernel_self& self, verdict& result)
{
    out.key_dec("record.address_map_count", record.address_map_count);
    // The loop below indexes the record's array by this count, so a count beyond its capacity has
    // to stop here.
    if (record.address_map_count > ADDRESS_MAP_CAPACITY) {
        fail_check(out, result, "address-map-count");
        return;
    }
    // This total takes in the record's own entries alone, while the coverage check further down
    // also consults the extension nodes.
    u64 usable = 0;
    for (u32 i = 0; i < record.address_map_count; ++i) {
        const address_range_entry& e = record.address_map[i];
        out.text("record.address_map.").dec(i).text("=").hex(e.address).text(",").hex(e.size);
        out.text(",").dec(e.type).end_line();
        if (e.type == ADDRESS_RANGE_USABLE) {
            usable += e.size;
        }
    }
    out.key_hex("record.address_map.usable_bytes", usable);
    const bool placed = usable_ranges(memory, record).covers(self.load_address, self.memory_size);
    out.key_word("kernel.in_usable_memory", placed ? "yes" : "no");
    if (!placed) {
        fail_check(out, result, "kernel-outside-usable-memory");
    }
}

// The unpack area the protected-mode entries used from the output, taken
// as they take it: the record's unpack_area_size in whole pages, or the
// image's own area when that is larger.
u64 unpack_area_in_use(const boot_record& record, const kernel_self& self)
{
    // The mask rounds down: a request of 0x12345 becomes 0x12000. A field of 0 therefore falls
    // back to the image's own area.
    const u64 asked = record.header.unpack_area_size & ~u64(PAGE_BYTES - 1);
    return asked > self.image_unpack_area ? asked : self.image_unpack_area;
}

void report_initrd(report_writer& out, const physical_window& memory, const boot_record& record,
                   const kernel_self& self, bool uefi_stub_unpack, verdict& result)
{
    const u64 address = (u64(record.initrd_base_high) << 32) | record.header.initrd_base_low;
    const u64 size = (u64(record.initrd_size_high) << 32) | record.header.initrd_size_low;
    out.key_hex("record.initrd_address", address);
    out.key_dec("record.initrd_size", size);
    // The size alone decides whether there is an initrd; an address without a size is not looked
    // at.
    if (size == 0) {
        return;
    }
    const u8* bytes = memory.bytes(address, size);
    if (bytes == nullptr) {
        fail_check(out, result, "initrd-unreadable");
        return;
    }
    out.key_hex("record.initrd_crc32", crc32_update(0, bytes, size));
    // This range and the unpack area tested below start at the same address but have their own
    // lengths, so one initrd can fail both checks and leave two fail lines.
    if (ranges_overlap(address, size, self.load_address, self.memory_size)) {
        fail_check(out, result, "initrd-overlaps-kernel");
    }
    // A loader that enters the protected-mode entries owes the image the
    // whole unpack area from the load address: the image unpacks there and
    // copies itself to the area's end, so an initrd anywhere in it is
    // overwritten. That holds whatever firmware the record names; only the
    // UEFI stub's own unpack goes into a buffer the firmware allocated for
    // it, where the area reserves nothing.
    if (!uefi_stub_unpack &&
        ranges_overlap(address, size, self.load_address, unpack_area_in_use(record, self))) {
        fail_check(out, result, "initrd-inside-unpack-area");
    }
}

void report_acpi_root(report_writer& out, const physical_window& memory, const boot_record& record,
                      const efi_system_table_view& efi, bool native64, verdict& result)
{
    // The sources are tried in order of precedence: the record's field, the firmware's
    // configuration table, then a scan of the BIOS areas. Each later one is used only when those
    // before it gave 0, and source keeps the name of the one that answered.
    u64 address = record.rsdp_address;
    const char* source = "record";
    if (address == 0 && efi.signature_ok) {
        source = "efi";
        // The ACPI 2.0 entry is preferred because its root pointer can carry the 64-bit XSDT
        // address; the older GUID is the fallback.
        address = efi_config_table_lookup(memory, efi, native64, EFI_ACPI_20_TABLE_GUID);
        if (address == 0) {
            address = efi_config_table_lookup(memory, efi, native64, ACPI_TABLE_GUID);
        }
    }
    if (address == 0) {
        source = "bios";
        address = scan_bios_areas_for_rsdp(memory);
    }
    // Finding no root pointer at all is reported without a failure. One that was found but does
    // not hold up fails below.
    if (address == 0) {
        out.key_word("record.acpi_rsdp", "none");
        return;
    }
    out.key_hex("record.acpi_rsdp", address);
    out.key_word("record.acpi_rsdp_source", source);
    const rsdp_check check = check_rsdp(memory, address);
    switch (check.state) {
    case rsdp_state::valid:
        out.key_dec("record.acpi_rsdp_revision", check.revision);
        out.key_quoted("record.acpi_rsdp_oem", check.oem_id, sizeof(check.oem_id));
        out.key_word("record.acpi_rsdp_checksum", "ok");
        return;
    case rsdp_state::unreadable:
        fail_check(out, result, "acpi-rsdp-unreadable");
        return;
    case rsdp_state::no_signature:
        fail_check(out, result, "acpi-rsdp-signature");
        return;
    case rsdp_state::bad_checksum:
    case rsdp_state::bad_extended:
        out.key_word("record.acpi_rsdp_checksum", "bad");
        fail_check(out, result, "acpi-rsdp-checksum");
        return;
    }
}

// A PCI option ROM the UEFI stub copied: the device it belongs to, the
// ROM's size and the CRC-32 of its bytes. A node of this type in another
// shape (a loader's own) is only said to be one.
void report_pci_rom_node(report_writer& out, const physical_window& memory, u64 address, u32 index)
{
    pci_rom_node rom{};
    const u8* image = nullptr;
    // The node's length counts what follows its setup_node header, so it must equal the rest of
    // pci_rom_node plus the ROM bytes. On a mismatch, or when the ROM cannot be read, image stays
    // null and the node is printed as "other".
    if (memory.read(address, &rom) && rom.node.length == rom.rom_size + sizeof(pci_rom_node) - sizeof(setup_node)) {
        image = memory.bytes(address + sizeof(pci_rom_node), rom.rom_size);
    }
    out.text("record.setup_node.").dec(index).text(".pci_rom=");
    if (image == nullptr) {
        out.text("other").end_line();
        return;
    }
    out.hex(rom.vendor).text(",").hex(rom.devid).text(",");
    // The digit counts give the usual PCI notation, such as 0000:03:00.0 for segment, bus, device
    // and function.
    out.hex_digits(rom.segment, 4).text(":").hex_digits(rom.bus, 2).text(":").hex_digits(rom.device, 2);
    out.text(".").hex_digits(rom.function, 1).text(",").dec(rom.rom_size).text(",");
    out.hex(crc32_update(0, image, rom.rom_size)).end_line();
}

void report_setup_nodes(report_writer& out, const physical_window& memory,
                        const boot_record& record, verdict& result)
{
    u64 address = record.header.setup_node_list;
    u32 count = 0;
    while (address != 0) {
        setup_node node{};
        // Tested before the node is read: 64 nodes are accepted, and a 65th fails, as does a list
        // that runs in a circle.
        if (count == SETUP_NODE_LIMIT) {
            fail_check(out, result, "setup-node-list-too-long");
            return;
        }
        // The header has to be read first, because its length sizes the payload test. Once both
        // pass, the Apple branch below can use the payload pointer without testing it again.
        if (!memory.read(address, &node) ||
            memory.bytes(address + sizeof(node), node.length) == nullptr) {
            fail_check(out, result, "setup-node-unreadable");
            return;
        }
        out.text("record.setup_node.").dec(count).text("=").hex(address).text(",");
        out.dec(node.type).text(",").dec(node.length).end_line();
        if (node.type == SETUP_NODE_PCI_ROM) {
            report_pci_rom_node(out, memory, address, count);
        }
        if (node.type == SETUP_NODE_APPLE_PROPERTIES) {
            out.text("record.setup_node.").dec(count).text(".apple_properties=").dec(node.length).text(",");
            out.hex(crc32_update(0, memory.bytes(address + sizeof(node), node.length), node.length)).end_line();
        }
        address = node.next;
        ++count;
    }
    // Reached only when the list was walked to its end, so a list that failed has no count line.
    out.key_dec("record.setup_nodes", count);
}

// What the 16-bit setup program asked the BIOS for: memory sizes, keyboard,
// SpeedStep, enhanced disk records and MBR signatures. Other paths leave
// these zero.
void report_bios_queries(report_writer& out, const boot_record& record)
{
    out.key_dec("record.extended_memory_kib", record.screen.extended_memory_kib);
    out.key_hex("record.keyboard_status", record.keyboard_status);
    out.text("record.speedstep=").hex(record.speedstep_info[0]).text(",").hex(record.speedstep_info[1]);
    out.text(",").hex(record.speedstep_info[2]).text(",").hex(record.speedstep_info[3]).end_line();

    out.key_dec("record.disk_info_count", record.disk_info_count);
    // The count is printed as found, but the loop is held to the capacity of the table.
    const u32 disks = record.disk_info_count < DISK_INFO_CAPACITY ? record.disk_info_count : DISK_INFO_CAPACITY;
    for (u32 i = 0; i < disks; ++i) {
        const disk_info_record& d = record.disk_info_table[i];
        // Drive parameters: bytes 16-23 the sector count, 24-25 the sector size.
        u64 sectors = 0;
        // The number is stored low byte first, so the loop goes from byte 23 down to byte 16: the
        // bytes 00 08 followed by six zeros give 0x800, or 2048 sectors.
        for (int b = 7; b >= 0; --b) {
            sectors = (sectors << 8) | d.drive_parameters[16 + b];
        }
        // The sector size is low byte first as well: 0x00 and 0x02 give 512.
        const u32 sector_bytes = u32(d.drive_parameters[24]) | u32(d.drive_parameters[25]) << 8;
        out.text("record.disk_info.").dec(i).text("=").hex(d.drive_number).text(",").hex(d.edd_version);
        out.text(",").hex(d.interface_support).text(",").dec(d.legacy_max_cylinder).text(",");
        out.dec(d.legacy_max_head).text(",").dec(d.legacy_sectors_per_track).text(",").dec(sectors);
        out.text(",").dec(sector_bytes).end_line();
    }

    out.key_dec("record.mbr_signature_count", record.mbr_signature_count);
    // All slots are scanned, whatever the count says, so a signature still shows up with its index
    // when slots before it are zero.
    for (u32 i = 0; i < MBR_SIGNATURE_CAPACITY; ++i) {
        if (record.mbr_signatures[i] != 0) {
            out.text("record.mbr_signature.").dec(i).text("=").hex(record.mbr_signatures[i]).end_line();
        }
    }
}

// ---- additions for the boot-loader path's contract ----------------------

// The interrupt table and the serial divisor found at entry: the boot image
// retires its table before the jump and programs the port its options ask for.
void report_entry_tables(report_writer& out, const entry_state& entry)
{
    out.key_hex("entry.idt_limit", entry.idt_limit);
    out.key_hex("entry.idt_base", entry.idt_base);
    out.key_hex("entry.com1_divisor", entry.com1_divisor);
}

// Header flags and fields the image writes or keeps for the kernel.
void report_loader_fields(report_writer& out, const boot_record& record)
{
    out.key_hex("record.loader_flags", record.header.loader_flags);
    out.key_hex("record.loader_flags_ext", record.header.loader_flags_ext);
    out.key_hex("record.cc_blob_pointer", record.cc_blob_pointer);
}

}  // namespace

// Prints a line for each failure but keeps only the first reason, so the verdict names the
// earliest one. It does not stop anything: a caller that cannot go on has to return by itself.
void fail_check(report_writer& out, verdict& result, const char* reason)
{
    out.key_word("fail", reason);
    if (result.failures++ == 0) {
        result.reason = reason;
    }
}

// Only prints the captured registers and judges none of them, which is why result is unused. The
// entry mapping is checked in check_kernel_image.
void report_entry_state(report_writer& out, const entry_state& entry, verdict& result)
{
    (void)result;
    out.key_hex("entry.rsi", entry.rsi);
    out.key_hex("entry.rsp", entry.rsp);
    out.key_hex("entry.rflags", entry.rflags);
    out.key_word("entry.interrupts", (entry.rflags & RFLAGS_IF) != 0 ? "on" : "off");
    out.key_word("entry.direction_flag", (entry.rflags & RFLAGS_DF) != 0 ? "set" : "clear");
    out.key_hex("entry.cr0", entry.cr0);
    out.key_hex("entry.cr3", entry.cr3);
    out.key_hex("entry.cr4", entry.cr4);
    out.key_hex("entry.efer", entry.efer);
    out.key_dec("entry.paging_levels", (entry.cr4 & CR4_LA57) != 0 ? 5 : 4);
    key_selector(out, "entry.cs", entry.cs);
    key_selector(out, "entry.ds", entry.ds);
    key_selector(out, "entry.es", entry.es);
    key_selector(out, "entry.fs", entry.fs);
    key_selector(out, "entry.gs", entry.gs);
    key_selector(out, "entry.ss", entry.ss);
    report_entry_tables(out, entry);
}

void check_kernel_image(report_writer& out, const physical_window& memory,
                        const entry_state& entry, const kernel_self& self, verdict& result)
{
    out.key_hex("kernel.load_address", self.load_address);
    out.key_hex("kernel.memory_size", self.memory_size);
    // The address must be aligned and must not lie below the link base. A violation is recorded,
    // and the seals and the mapping are still checked.
    if (self.load_address % SEGMENT_ALIGN != 0 || self.load_address < LINK_BASE) {
        fail_check(out, result, "kernel-load-address");
    }
    check_segment_seals(out, memory, self, result);
    check_identity(out, memory, entry, "kernel.entry_map.kernel", self.load_address, result);
    // A zero rsi is skipped here because report_boot_record fails it as a missing record.
    if (entry.rsi != 0) {
        check_identity(out, memory, entry, "kernel.entry_map.record", entry.rsi, result);
    }
}

void report_boot_record(report_writer& out, const physical_window& memory, u64 record_address,
                        const kernel_self& self, verdict& result)
{
    out.key_hex("record.address", record_address);
    // Address 0 means that there is no record, even where that memory could be read. The record
    // must be readable in full before it is viewed through its type.
    const u8* bytes = record_address == 0 ? nullptr : memory.bytes(record_address, sizeof(boot_record));
    if (bytes == nullptr) {
        fail_check(out, result, "no-boot-record");
        return;
    }
    if (ranges_overlap(record_address, sizeof(boot_record), self.load_address, self.memory_size)) {
        fail_check(out, result, "record-overlaps-kernel");
    }
    // The cast makes no copy: the reports below read the record where it lies in physical memory.
    const boot_record& record = *reinterpret_cast<const boot_record*>(bytes);
    out.key_hex("record.loader_id", record.header.loader_id);
    out.key_hex("record.protocol_version", record.header.protocol_version);
    report_loader_fields(out, record);
    out.key_dec("record.secure_boot_state", record.secure_boot_state);
    out.key_dec("record.alt_memory_kib", record.alt_memory_kib);
    report_cmdline(out, memory, record, self, result);
    report_screen(out, record.screen);
    report_setup_video(out, record);
    bool native64 = false;
    // This has to run before the reports that take efi and native64. Both also decide, through
    // uefi_stub_unpacked, whether the initrd is held to the unpack area.
    const efi_system_table_view efi = report_firmware(out, memory, record.firmware, &native64, result);
    report_address_map(out, memory, record, self, result);
    report_initrd(out, memory, record, self, uefi_stub_unpacked(memory, record, efi, native64), result);
    report_acpi_root(out, memory, record, efi, native64, result);
    report_setup_nodes(out, memory, record, result);
    report_bios_queries(out, record);
    report_efi_map_tables(out, memory, record, efi, native64, result);
}

// Finds word only as a whole, blank-separated word: "quiet" matches in "ro quiet" but not in
// "quieter" or "quiet=1". It reads the record itself, so it depends on none of the reports, and a
// missing record or command line gives false.
bool cmdline_has_word(const physical_window& memory, u64 record_address, const char* word)
{
    boot_record record{};
    if (record_address == 0 || !memory.read(record_address, &record)) {
        return false;
    }
    const u64 address = (u64(record.cmdline_high) << 32) | record.header.cmdline_low;
    u64 word_start = 0;
    bool in_word = false;
    for (u64 i = 0; address != 0 && i < CMDLINE_SEARCH_LIMIT; ++i) {
        const u8* byte = memory.bytes(address + i, 1);
        // Control characters, the NUL and an unreadable byte all count as blanks, so the last word
        // is closed and compared before the loop breaks.
        const bool blank = byte == nullptr || *byte <= ' ';
        if (!blank && !in_word) {
            word_start = i;
        }
        if (blank && in_word) {
            u64 n = 0;
            while (word[n] != '\0' && n < i - word_start &&
                   *memory.bytes(address + word_start + n, 1) == u8(word[n])) {
                ++n;
            }
            // Both must end together. If only word has ended, the text is longer, as with "quiet"
            // against "quieter"; if only the text has ended, it is a shorter piece such as "qui".
            // An empty word never matches, since a run has at least one byte.
            if (word[n] == '\0' && n == i - word_start) {
                return true;
            }
        }
        in_word = !blank;
        if (byte == nullptr || *byte == 0) {
            break;
        }
    }
    return false;
}

// Runs the three stages in turn, whatever the earlier ones found. A bad image therefore does not
// hide the state of the boot record, and result gathers the failures of all of them.
void report_hand_over(report_writer& out, const physical_window& memory,
                      const entry_state& entry, const kernel_self& self, verdict& result)
{
    report_entry_state(out, entry, result);
    check_kernel_image(out, memory, entry, self, result);
    report_boot_record(out, memory, entry.rsi, self, result);
}

}  // namespace standin
