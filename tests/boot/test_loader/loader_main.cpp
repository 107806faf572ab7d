// Test loader: does what a boot loader that follows the image's boot
// protocol does, with the choices a test needs, and enters bootimage at its
// 32-bit or 64-bit entry.
//
// QEMU loads this program through its multiboot loader and the files to boot
// with its generic loader device at addresses the harness chooses. The
// multiboot command line holds the loader's options, then " -- " and the
// kernel command line (see the harness's --help for the options).
//
// For bootimage the loader copies the boot-protocol header out of the file
// into a fresh boot_record, places the protected-mode image at the load
// address and fills the record (command line, initrd moved to the top of low
// memory, address map, VGA text screen, optional setup nodes and EFI-style
// firmware tables). With "elf" the staged file is a kernel proper, placed
// directly (no decoding) and entered at its own entry; with "unpack" the
// loader decodes bootimage's payload and places its segments with the
// image's own unpacker, none of the image's code running, and enters the
// kernel proper the same way (the boot benchmark's decode-only case).
#include "boot/core/acpi.h"
#include "boot/core/arena.h"
#include "boot/core/boot_record.h"
#include "boot/core/cmdline.h"
#include "boot/core/cpu.h"
#include "boot/core/elf64.h"
#include "boot/core/firmware_tables.h"
#include "boot/core/guid.h"
#include "boot/core/string.h"
#include "boot/core/unpack.h"
#include "lib/xz/xz.h"
#include "boot/uefi/efi.h"
#include "boot/uefi/efi_tables.h"
#include "platform/kernel/kernel_layout.h"
#include "tests/boot/multiboot_info.h"

extern "C" {
[[noreturn]] void loader_main(u32 magic, u32 info);
[[noreturn]] void enter_long_mode_entry(u64 entry, u64 record, u64 cr3, u64 five_level);
[[noreturn]] void enter_protected_mode_entry(u64 entry, u64 record, u64 cr4);
}

namespace {

constexpr u8 LOADER_ID_UNDEFINED = 0xff;
constexpr u64 GiB = 1ull << 30;
constexpr u64 MiB = 1ull << 20;
constexpr u64 HIGH_AREA = 4 * GiB;                 // record, command line, tables above 4 GiB
constexpr u64 HIGH_RECORD = HIGH_AREA + 0x1000;
constexpr u64 HIGH_CMDLINE = HIGH_AREA + 0x2000;
constexpr u64 HIGH_TABLES = HIGH_AREA + 0x10000;
constexpr u64 HIGH_NODE = HIGH_AREA + 256 * MiB;   // outside the loader's map
constexpr u64 DEFAULT_LOAD_ADDRESS = 0x100000;
constexpr u32 TEST_NODE_TYPE = 0x8000;             // a type nothing interprets
constexpr u16 HEADER_END_BYTE = 0x201;             // the header ends at 0x202 + this byte
constexpr u16 COM1 = 0x3f8;
constexpr int OWED_MEMORY_PATTERN = 0xa5;

using efi_system_table = efi_system_table_layout<efi_width64>;
using efi_config_entry = efi_configuration_table_layout<efi_width64>;

constexpr efi_guid UNACCEPTED_TABLE_GUID = make_guid("d5d1de3c-105c-44f9-9ea9-bcef98120031");

// ---- the loader's own memory (below 1 MiB) --------------------------------

alignas(4096) boot_record low_record;
alignas(4096) char low_cmdline[4096];
char options[2048];
alignas(4096) u64 low_tables[12][512];           // [level 5], level 4, level 3, 8 directories
alignas(4096) u8 efi_area[3 * 4096];             // system table, configuration table, memory map
alignas(4096) u8 unaccepted_area[4096];
alignas(16) setup_node low_nodes[4][2];          // each node followed by 16 bytes of data

// ---- console and failure ----------------------------------------------------

void serial_text(const char* text)
{
    for (; *text != '\0'; ++text) {
        if (*text == '\n') {
            port_out8(COM1, '\r');
        }
        port_out8(COM1, u8(*text));
    }
}

void serial_hex(u64 value)
{
    char digits[19] = "0x";
    int n = 0;
    u64 v = value;
    do {
        ++n;
        v >>= 4;
    } while (v != 0);
    for (int i = n - 1; i >= 0; --i) {
        const u32 d = u32(value & 0xf);
        digits[2 + i] = char(d < 10 ? '0' + d : 'a' + d - 10);
        value >>= 4;
    }
    digits[2 + n] = '\0';
    serial_text(digits);
}

[[noreturn]] void stop(const char* why)
{
    serial_text("loader: ");
    serial_text(why);
    serial_text("\nverdict=fail reason=loader\n");
    port_out8(standin::DEBUG_EXIT_PORT, standin::DEBUG_EXIT_FAIL);
    for (;;) {
        cpu_halt();
    }
}

template <typename T>
T* at(u64 address)
{
    return reinterpret_cast<T*>(address);
}

u64 address_of(const void* p) { return reinterpret_cast<u64>(p); }

// ---- a timed NMI -------------------------------------------------------------

// Arms an NMI that arrives `ticks` periods of the 1.193182 MHz timer from
// now, whatever the processor is doing then: the interval timer counts down
// once (mode 0: its output goes low now and high at zero) and the I/O APIC
// pin that ISA interrupt 0 drives is set to deliver an NMI to the boot
// processor on that edge. Timer first, so the pin is low when unmasked.
void arm_nmi_timer(u16 ticks)
{
    constexpr u16 PIT_CHANNEL0 = 0x40;
    constexpr u16 PIT_COMMAND = 0x43;
    constexpr u8 CHANNEL0_LOW_HIGH_MODE0 = 0x30;
    constexpr u64 IOAPIC_BASE = 0xfec00000;
    constexpr u32 REDIRECTION_PIN2 = 0x10 + 2 * 2;  // ISA interrupt 0 arrives on pin 2
    constexpr u32 DELIVERY_NMI = 4u << 8;            // edge, active high, unmasked
    port_out8(PIT_COMMAND, CHANNEL0_LOW_HIGH_MODE0);
    port_out8(PIT_CHANNEL0, u8(ticks));
    port_out8(PIT_CHANNEL0, u8(ticks >> 8));
    volatile u32* select = at<volatile u32>(IOAPIC_BASE);
    volatile u32* window = at<volatile u32>(IOAPIC_BASE + 0x10);
    *select = REDIRECTION_PIN2 + 1;
    *window = 0;  // destination: APIC 0
    *select = REDIRECTION_PIN2;
    *window = DELIVERY_NMI;
}

// ---- options ----------------------------------------------------------------

bool flag(const char* name) { return cmdline_flag_at(address_of(options), name) > 0; }

// Value of "name=NUMBER[,NUMBER...]": the index-th number, or fallback.
u64 number(const char* name, u64 fallback, int index = 0)
{
    char value[128];
    if (cmdline_value_at(address_of(options), name, value, sizeof(value)) <= 0) {
        return fallback;
    }
    const char* p = value;
    for (int i = 0; i < index; ++i) {
        p = boot::strchr(p, ',');
        if (p == nullptr) {
            return fallback;
        }
        ++p;
    }
    char* end = nullptr;
    const u64 v = parse_unsigned(p, &end, 0);
    if (end == p || (*end != '\0' && *end != ',')) {
        stop("an option's value is not a number");
    }
    return v;
}

bool word_is(const char* name, const char* expected)
{
    char value[32];
    return cmdline_value_at(address_of(options), name, value, sizeof(value)) > 0 &&
           boot::strcmp(value, expected) == 0;
}

// Splits "FILE options -- kernel command line": options into `options`,
// the kernel's part into the record's command line buffer.
void split_cmdline(const multiboot_info& info, char* kernel_cmdline, u64 room)
{
    if ((info.flags & MULTIBOOT_INFO_CMDLINE) == 0 || info.cmdline == 0) {
        return;
    }
    const char* p = at<const char>(info.cmdline);
    while (*p != '\0' && *p != ' ') {
        ++p;  // QEMU puts the program's file name first
    }
    u64 n = 0;
    while (*p != '\0') {
        if (p[0] == ' ' && p[1] == '-' && p[2] == '-' && (p[3] == ' ' || p[3] == '\0')) {
            p += p[3] == ' ' ? 4 : 3;
            u64 k = 0;
            while (p[k] != '\0' && k + 1 < room) {
                kernel_cmdline[k] = p[k];
                ++k;
            }
            kernel_cmdline[k] = '\0';
            break;
        }
        if (n + 1 < sizeof(options)) {
            options[n++] = *p;
        }
        ++p;
    }
    options[n] = '\0';
}

// ---- memory -----------------------------------------------------------------

struct memory_map {
    u32 count;
    address_range_entry entries[ADDRESS_MAP_CAPACITY];
};
memory_map ram;

void read_memory_map(const multiboot_info& info)
{
    if ((info.flags & MULTIBOOT_INFO_MEMORY_MAP) == 0) {
        stop("no memory map");
    }
    for (u32 p = info.mmap_addr; p < info.mmap_addr + info.mmap_length && ram.count < ADDRESS_MAP_CAPACITY;) {
        const auto* e = at<const multiboot_mmap_entry>(p);
        ram.entries[ram.count++] = {e->address, e->length, e->type};
        p += e->size + 4;
    }
}

bool is_ram(u64 start, u64 length)
{
    for (u32 i = 0; i < ram.count; ++i) {
        const address_range_entry& e = ram.entries[i];
        if (e.type == ADDRESS_RANGE_USABLE && start >= e.address && start - e.address <= e.size &&
            length <= e.size - (start - e.address)) {
            return true;
        }
    }
    return false;
}

void need_ram(u64 start, u64 length, const char* what)
{
    if (!is_ram(start, length)) {
        serial_text("loader: no RAM for ");
        serial_text(what);
        serial_text(" at ");
        serial_hex(start);
        stop("(give the machine more memory)");
    }
}

u64 round_up(u64 value, u64 align) { return (value + align - 1) & ~(align - 1); }

// ---- page tables ------------------------------------------------------------

bool processor_has_la57()
{
    u32 eax = 7, ebx, ecx = 0, edx;
    asm volatile("cpuid" : "+a"(eax), "=b"(ebx), "+c"(ecx), "=d"(edx));
    return (ecx & (1u << 16)) != 0;
}

// What the loader's map covers beyond the first 4 GiB: its own structures
// above 4 GiB and an image and unpack area placed there.
struct mapped_range {
    u64 start, end;
};

// An identity map of [0, 4 GiB) and of the extra ranges (below 8 GiB), in
// 2 MiB pages; tables from `pages` (zeroed here). Returns the top-level
// table.
u64 build_tables(u64* pages, bool five_level, const mapped_range* extra, u32 extra_count)
{
    boot::memset(pages, 0, 12 * 4096);
    const auto page = [&](u32 index) { return address_of(pages + 512 * index); };
    u64* level5 = pages;
    u64* level4 = pages + 512;
    u64* level3 = pages + 2 * 512;
    if (five_level) {
        level5[0] = page(1) | 3;
    }
    level4[0] = page(2) | 3;
    for (u64 gib = 0; gib < 8; ++gib) {
        u64* directory = pages + (3 + gib) * 512;
        for (u64 e = 0; e < 512; ++e) {
            const u64 address = gib * GiB + e * 0x200000;
            bool wanted = address < 4 * GiB;
            for (u32 i = 0; i < extra_count; ++i) {
                wanted = wanted || (address + 0x200000 > extra[i].start && address < extra[i].end);
            }
            if (wanted) {
                directory[e] = address | 0x83;
            }
        }
        level3[gib] = page(3 + gib) | 3;
    }
    return five_level ? page(0) : page(1);
}

// ---- the record -------------------------------------------------------------

struct staged_file {
    u64 address;
    u64 size;
};

staged_file staged(const char* name)
{
    return {number(name, 0, 0), number(name, 0, 1)};
}

void place_initrd(boot_record& record, const staged_file& initrd, u64 address)
{
    boot::memmove(at<void>(address), at<void>(initrd.address), initrd.size);
    record.header.initrd_base_low = u32(address);
    record.initrd_base_high = u32(address >> 32);
    record.header.initrd_size_low = u32(initrd.size);
    record.initrd_size_high = u32(initrd.size >> 32);
}

void move_initrd(boot_record& record, const staged_file& initrd, u64 keep_out_start, u64 keep_out_end)
{
    if (initrd.size == 0) {
        return;
    }
    const u64 limit = u64(record.header.initrd_limit) + 1;
    // The top of the highest usable range below the limit, clear of the
    // unpack area, as a boot loader places it.
    u64 best = 0;
    for (u32 i = 0; i < ram.count; ++i) {
        const address_range_entry& e = ram.entries[i];
        if (e.type != ADDRESS_RANGE_USABLE) {
            continue;
        }
        u64 end = e.address + e.size;
        end = end > limit ? limit : end;
        end = end > 4 * GiB ? 4 * GiB : end;
        if (end < initrd.size + e.address) {
            continue;
        }
        u64 start = (end - initrd.size) & ~0xfffull;
        if (start < keep_out_end && start + initrd.size > keep_out_start) {
            start = (keep_out_start - initrd.size) & ~0xfffull;
        }
        if (start >= e.address && start + initrd.size <= end && start >= MiB && start > best) {
            best = start;
        }
    }
    if (best == 0) {
        stop("no room for the initrd");
    }
    place_initrd(record, initrd, best);
}

void fill_screen(boot_record& record)
{
    record.screen.video_mode = 3;
    record.screen.text_columns = 80;
    record.screen.text_rows = 25;
    record.screen.display_kind = DISPLAY_KIND_VGA_TEXT;
}

void fill_address_map(boot_record& record)
{
    record.address_map_count = u8(ram.count);
    for (u32 i = 0; i < ram.count; ++i) {
        record.address_map[i] = ram.entries[i];
    }
}

void set_cmdline(boot_record& record, const char* cmdline)
{
    record.header.cmdline_low = u32(address_of(cmdline));
    record.cmdline_high = u32(address_of(cmdline) >> 32);
}

// The real ACPI root pointer, found where the BIOS keeps it.
u64 bios_acpi_root_pointer()
{
    for (u64 address = 0xe0000; address < 0x100000; address += 16) {
        if (boot::bcmp(at<void>(address), RSDP_SIGNATURE, sizeof(RSDP_SIGNATURE)) == 0) {
            return address;
        }
    }
    return 0;
}

// An EFI-style system table ("EL64") whose configuration table lists the
// ACPI root pointer (and the unaccepted-memory table when asked), and a
// memory map made from the address map.
void fill_efi_tables(boot_record& record)
{
    auto* system_table = reinterpret_cast<efi_system_table*>(efi_area);
    auto* config = reinterpret_cast<efi_config_entry*>(efi_area + 4096);
    auto* map = reinterpret_cast<efi_memory_descriptor*>(efi_area + 2 * 4096);
    system_table->hdr.signature = EFI_SYSTEM_TABLE_SIGNATURE;
    u32 count = 0;
    if (const u64 rsdp = bios_acpi_root_pointer(); rsdp != 0) {
        config[count++] = {EFI_ACPI_20_TABLE_GUID, rsdp};
    }
    if (cmdline_value_at(address_of(options), "unaccepted", nullptr, 0) > 0) {
        // VERSION,UNIT,BASE,BYTES,FILL: a table whose bitmap bytes all hold FILL.
        const u64 bytes = number("unaccepted", 8, 3);
        if (bytes > sizeof(unaccepted_area) - 24) {
            stop("unaccepted: the bitmap does not fit");
        }
        u8* table = unaccepted_area;
        *reinterpret_cast<u32*>(table) = u32(number("unaccepted", 1, 0));
        *reinterpret_cast<u32*>(table + 4) = u32(number("unaccepted", 0x200000, 1));
        *reinterpret_cast<u64*>(table + 8) = number("unaccepted", 0, 2);
        *reinterpret_cast<u64*>(table + 16) = bytes;
        boot::memset(table + 24, int(number("unaccepted", 0xff, 4)), bytes);
        config[count++] = {UNACCEPTED_TABLE_GUID, address_of(table)};
    }
    system_table->number_of_table_entries = count;
    system_table->configuration_table = address_of(config);

    u32 descriptors = 0;
    for (u32 i = 0; i < ram.count && descriptors < 4096 / sizeof(efi_memory_descriptor); ++i) {
        const address_range_entry& e = ram.entries[i];
        map[descriptors++] = {e.type == ADDRESS_RANGE_USABLE ? EfiConventionalMemory : EfiReservedMemoryType, 0,
                              e.address, 0, e.size / EFI_PAGE_SIZE, 0};
    }
    firmware_info& fw = record.firmware;
    boot::memcpy(fw.loader_signature, LOADER_SIGNATURE_EFI64, 4);
    fw.fw_table_low = u32(address_of(system_table));
    fw.fw_table_high = u32(address_of(system_table) >> 32);
    fw.map_addr_low = u32(address_of(map));
    fw.map_addr_high = u32(address_of(map) >> 32);
    fw.map_desc_size = sizeof(efi_memory_descriptor);
    fw.map_desc_version = 1;
    fw.map_bytes = u32(descriptors * sizeof(efi_memory_descriptor));
}

// Setup nodes: a test node above 4 GiB (outside the loader's map), a
// confidential-computing blob node, a list that loops.
void add_node(boot_record& record, setup_node* node, u32 type, u32 length)
{
    node->next = record.header.setup_node_list;
    node->type = type;
    node->length = length;
    record.header.setup_node_list = address_of(node);
}

void fill_setup_nodes(boot_record& record)
{
    if (const u64 blob = number("cc_blob_node", 0); blob != 0) {
        setup_node* node = low_nodes[0];
        *reinterpret_cast<u32*>(node->data()) = u32(blob);
        add_node(record, node, SETUP_NODE_CC_BLOB, 4);
    }
    if (flag("node_high")) {
        need_ram(HIGH_NODE, 4096, "the setup node above 4 GiB");
        auto* node = at<setup_node>(HIGH_NODE);
        boot::memcpy(node->data(), "above 4 GiB", 12);
        add_node(record, node, TEST_NODE_TYPE, 12);
    }
    if (flag("node_loop")) {
        setup_node* first = low_nodes[1];
        setup_node* second = low_nodes[2];
        add_node(record, second, TEST_NODE_TYPE, 0);
        add_node(record, first, TEST_NODE_TYPE, 0);
        second->next = address_of(first);
    }
}

// A loader that reuses a record marks it stale; the fields outside the kept
// ranges then hold leftovers that the image must clear.
void make_stale(boot_record& record)
{
    record.stale_marker = 1;
    record.rsdp_address = 0xdeadbeef000;
    record.cmdline_high = 0xdead;
    record.initrd_size_high = 0xdead;
    record.edid_block[0] = 0x5a;
}

// ---- kernel placement -------------------------------------------------------

u64 place_elf(const staged_file& file, u64 output)
{
    const u8* elf = at<const u8>(file.address);
    const auto* h = reinterpret_cast<const elf64_header*>(elf);
    if (h->ident[0] != 0x7f || h->ident[1] != 'E' || h->ident[2] != 'L' || h->ident[3] != 'F') {
        stop("the staged file is not an ELF file");
    }
    const auto* p = reinterpret_cast<const elf64_program_header*>(elf + h->phoff);
    for (u32 i = 0; i < h->phnum; ++i) {
        if (p[i].type == PT_LOAD) {
            boot::memmove(at<void>(output + p[i].paddr - KERNEL_LOAD_BASE), elf + p[i].offset, p[i].filesz);
        }
    }
    return output + h->entry - KERNEL_LOAD_BASE;
}

void unpack_failed(const char* message) { stop(message); }

// bootimage's payload decoded and placed at output by the image's unpacker.
u64 unpack_payload(const staged_file& file_at, u64 output)
{
    const u8* file = at<const u8>(file_at.address);
    const auto* header = reinterpret_cast<const loader_header*>(file + LOADER_HEADER_OFFSET);
    const u32 setup_sectors = header->setup_sector_count == 0 ? 4 : header->setup_sector_count;
    const u8* payload = file + u64(setup_sectors + 1) * SECTOR_SIZE + header->payload_start;
    u32 unpacked = 0;
    boot::memcpy(&unpacked, payload + header->payload_bytes - 4, 4);
    arena_setup();
    crc32_build_table();
    const kernel_unpack_request request{payload, header->payload_bytes, at<u8>(output), unpacked,
                                        KERNEL_MAP_LIMIT - KERNEL_LOAD_BASE};
    return output + unpack_kernel(request, unpack_failed);
}

}  // namespace

extern "C" void loader_main(u32 magic, u32 info_address)
{
    if (magic != MULTIBOOT_LOADER_MAGIC) {
        stop("not started by a multiboot loader");
    }
    const auto& info = *at<const multiboot_info>(info_address);
    read_memory_map(info);

    // The options first, to know where the record and command line go.
    char* cmdline = low_cmdline;
    split_cmdline(info, low_cmdline, sizeof(low_cmdline));
    const bool record_high = word_is("record", "high");
    const bool tables_high = word_is("tables", "high");
    boot_record* record = &low_record;
    if (record_high || tables_high) {
        need_ram(HIGH_AREA, 2 * MiB, "the loader's structures above 4 GiB");
    }
    if (record_high) {
        record = at<boot_record>(HIGH_RECORD);
        cmdline = at<char>(HIGH_CMDLINE);
        boot::memcpy(cmdline, low_cmdline, sizeof(low_cmdline));
    }
    boot::memset(record, 0, sizeof(*record));

    const bool entry32 = number("entry", 64) == 32;
    const bool five_level = number("paging", 4) == 5;
    if (five_level && !processor_has_la57()) {
        stop("paging=5 on a processor without 5-level paging");
    }
    const staged_file image = staged("image");
    if (image.size == 0) {
        stop("no image=ADDRESS,SIZE");
    }
    const staged_file initrd = staged("initrd");
    const u64 load = number("load", DEFAULT_LOAD_ADDRESS);

    u64 entry = 0;
    u64 area_start = 0, area_end = 0;
    // What the image is owed past its file bytes: its own memory-only part
    // and the unpack area. Writable, not zeroed.
    u64 owed_start = 0, owed_end = 0;
    const bool direct = flag("elf") || flag("unpack");
    if (direct) {
        // The kernel proper placed directly, as the image would place it.
        const u64 output = number("load", KERNEL_LOAD_BASE);
        entry = flag("elf") ? place_elf(image, output) : unpack_payload(image, output);
        area_start = output;
        area_end = output + 512 * MiB;
        record->header.protocol_version = BOOT_PROTOCOL_VERSION;
        record->header.initrd_limit = 0x7fffffff;
    } else {
        const u8* file = at<const u8>(image.address);
        if (boot::bcmp(file + LOADER_HEADER_OFFSET + offsetof(loader_header, header_magic), HEADER_MAGIC, 4) != 0) {
            stop("the staged file has no boot-protocol header");
        }
        u32 setup_sectors = file[LOADER_HEADER_OFFSET];
        setup_sectors = setup_sectors == 0 ? 4 : setup_sectors;
        const u64 protected_offset = u64(setup_sectors + 1) * SECTOR_SIZE;
        // The header as the file has it, up to the length its jump gives.
        const u64 header_end = 0x202 + file[HEADER_END_BYTE];
        boot::memcpy(reinterpret_cast<u8*>(record) + LOADER_HEADER_OFFSET, file + LOADER_HEADER_OFFSET,
                     header_end - LOADER_HEADER_OFFSET);
        boot::memmove(at<void>(load), file + protected_offset, image.size - protected_offset);
        if (const u64 flip = number("flip", 0); flip != 0) {
            at<u8>(load)[flip] ^= 0xff;
        }
        entry = entry32 ? load : load + LONG_MODE_ENTRY_OFFSET;
        const u64 alignment = record->header.placement_alignment;
        area_start = round_up(load > KERNEL_LOAD_BASE ? load : KERNEL_LOAD_BASE, alignment ? alignment : 1);
        area_end = area_start + record->header.unpack_area_size;
        owed_start = load + (image.size - protected_offset);
        owed_end = area_end;
        if (const u64 value = number("alignment", ~0ull); value != ~0ull) {
            record->header.placement_alignment = u32(value);
        }
        if (const u64 value = number("unpack_area", ~0ull); value != ~0ull) {
            record->header.unpack_area_size = u32(value);
        }
        record->header.unpack_area_size += u32(number("unpack_area_extra", 0));
    }

    record->header.loader_id = LOADER_ID_UNDEFINED;
    record->header.loader_flags |= LOADER_FLAG_LOADED_HIGH | u8(number("flags", 0));
    set_cmdline(*record, cmdline);
    fill_screen(*record);
    fill_address_map(*record);
    move_initrd(*record, initrd, owed_start != 0 ? load : area_start, area_end);
    // With "initrd_in_area" the initrd lies at the top of the unpack area
    // instead, where a loader that ignores the area may put it.
    if (flag("initrd_in_area") && initrd.size != 0) {
        place_initrd(*record, initrd, (area_end - initrd.size) & ~0xfffull);
    }
    // A loader hands over memory as it finds it: with "fill_owed" a pattern
    // there shows up any read of the image's zero-fill data, page-table area
    // or unpack area before the image has set it.
    if (flag("fill_owed") && owed_end > owed_start) {
        boot::memset(at<void>(owed_start), OWED_MEMORY_PATTERN, owed_end - owed_start);
    }
    if (flag("efi") || cmdline_value_at(address_of(options), "unaccepted", nullptr, 0) > 0) {
        fill_efi_tables(*record);
    }
    if (const u64 blob = number("cc_blob", 0); blob != 0) {
        record->cc_blob_pointer = u32(blob);
    }
    fill_setup_nodes(*record);
    if (flag("stale")) {
        make_stale(*record);
    }

    serial_text("loader: entering ");
    if (entry32) {
        serial_text("the 32-bit entry at ");
        serial_hex(entry);
        serial_text(", record ");
        serial_hex(address_of(record));
        serial_text("\n");
        if (record_high || tables_high) {
            stop("the 32-bit entry takes no structures above 4 GiB");
        }
        enter_protected_mode_entry(entry, address_of(record), number("cr4", 0));
    }
    u64* tables = tables_high ? at<u64>(HIGH_TABLES) : low_tables[0];
    const mapped_range extra[] = {
        {record_high || tables_high ? HIGH_AREA : 0, record_high || tables_high ? HIGH_AREA + 2 * MiB : 0},
        {load, load + (area_end > load ? area_end - load : 0) + image.size},
    };
    const u64 top = build_tables(tables, five_level, extra, 2);
    serial_text(direct ? "the kernel directly at " : "the 64-bit entry at ");
    serial_hex(entry);
    serial_text(", record ");
    serial_hex(address_of(record));
    serial_text(", tables ");
    serial_hex(top);
    serial_text(five_level ? " (5-level)\n" : " (4-level)\n");
    if (const u64 ticks = number("nmi_after", 0); ticks != 0) {
        arm_nmi_timer(u16(ticks));
    }
    enter_long_mode_entry(entry, address_of(record), top, five_level ? 1 : 0);
}
