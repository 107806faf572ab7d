// The stand-in kernel proper: takes over the machine from whoever started it,
// reports the hand-over on the first serial port and leaves QEMU with a pass
// or fail code.
#include "platform/kernel/descriptor_tables.h"
#include "platform/kernel/efi_handover_report.h"
#include "platform/kernel/framebuffer.h"
#include "platform/kernel/hand_over.h"
#include "platform/kernel/kernel_layout.h"
#include "platform/kernel/machine.h"
#include "platform/kernel/page_tables.h"
#include "platform/kernel/pci_scan.h"

using namespace standin;

extern "C" {
extern u8 __kernel_start[];
extern u8 __kernel_end[];
extern const u8 exception_entries[];
extern const kernel_manifest kernel_manifest_block;

// Zero-fill data of the kernel (entry.S clears it before kernel_main).
entry_state kernel_entry_state;

[[noreturn]] void kernel_main();
[[noreturn]] void kernel_exception(const u64* frame);

// The compiler may emit calls to these for structure copies and clears.
void* memset(void* dest, int value, size_t count);
void* memcpy(void* dest, const void* src, size_t count);
}

namespace {

constexpr int LEVEL5_EXTRA = 1;
constexpr u64 TABLE_PAGE_COUNT = identity_table_pages(IDENTITY_MAP_LIMIT, 4) + LEVEL5_EXTRA;
alignas(4096) u64 identity_tables[TABLE_PAGE_COUNT][TABLE_ENTRIES];
alignas(16) u64 kernel_gdt[3];
alignas(16) idt_gate kernel_idt[EXCEPTION_VECTORS];

// ---- 16550 UART on COM1 -------------------------------------------------

constexpr u16 UART_DATA = 0;
constexpr u16 UART_INTERRUPT_ENABLE = 1;
constexpr u16 UART_FIFO_CONTROL = 2;
constexpr u16 UART_LINE_CONTROL = 3;
constexpr u16 UART_MODEM_CONTROL = 4;
constexpr u16 UART_LINE_STATUS = 5;
constexpr u8 LINE_STATUS_TRANSMIT_EMPTY = 0x20;

// The divisor the boot image (or the firmware) left in COM1's latch; the
// line control register is restored.
u16 read_com1_divisor()
{
    const u8 line = machine::in8(COM1_PORT + UART_LINE_CONTROL);
    machine::out8(COM1_PORT + UART_LINE_CONTROL, line | 0x80);
    const u8 low = machine::in8(COM1_PORT + UART_DATA);
    const u8 high = machine::in8(COM1_PORT + UART_INTERRUPT_ENABLE);
    machine::out8(COM1_PORT + UART_LINE_CONTROL, line);
    return u16((high << 8) | low);
}

void serial_setup()
{
    machine::out8(COM1_PORT + UART_INTERRUPT_ENABLE, 0x00);
    machine::out8(COM1_PORT + UART_LINE_CONTROL, 0x80);  // divisor latch
    machine::out8(COM1_PORT + UART_DATA, 0x01);          // 115200 baud
    machine::out8(COM1_PORT + UART_INTERRUPT_ENABLE, 0x00);
    machine::out8(COM1_PORT + UART_LINE_CONTROL, 0x03);  // 8 bits, no parity, 1 stop
    machine::out8(COM1_PORT + UART_FIFO_CONTROL, 0xc7);
    machine::out8(COM1_PORT + UART_MODEM_CONTROL, 0x03);
}

void serial_byte(u8 byte)
{
    // A missing port reads 0xff and counts as ready; a stuck one is given
    // up on so the verdict still reaches the debug-exit device.
    for (u32 spin = 0; spin < 100000; ++spin) {
        if ((machine::in8(COM1_PORT + UART_LINE_STATUS) & LINE_STATUS_TRANSMIT_EMPTY) != 0) {
            break;
        }
    }
    machine::out8(COM1_PORT + UART_DATA, byte);
}

void serial_write(void*, const char* text, size_t length)
{
    for (size_t i = 0; i < length; ++i) {
        if (text[i] == '\n') {
            serial_byte('\r');
        }
        serial_byte(u8(text[i]));
    }
}

report_writer serial_report()
{
    return report_writer(text_sink{serial_write, nullptr});
}

void report_verdict(const verdict& result)
{
    report_writer out = serial_report();
    if (result.passed()) {
        out.text("verdict=pass").end_line();
    } else {
        out.text("verdict=fail reason=").text(result.reason).end_line();
    }
}

[[noreturn]] void finish(const verdict& result)
{
    report_verdict(result);
    machine::out8(DEBUG_EXIT_PORT, result.passed() ? DEBUG_EXIT_PASS : DEBUG_EXIT_FAIL);
    // Without the debug-exit device the machine just stops here.
    machine::halt_forever();
}

// The verdict, then the machine stays as the boot left it (screen, text
// memory) until the harness has looked at it and ends QEMU itself.
[[noreturn]] void hold(const verdict& result)
{
    report_verdict(result);
    serial_report().text("standin: holding").end_line();
    machine::halt_forever();
}

// ---- descriptor tables and paging --------------------------------------

void load_descriptor_tables()
{
    for (u32 i = 0; i < 3; ++i) {
        kernel_gdt[i] = KERNEL_GDT[i];
    }
    const descriptor_table_register gdtr{u16(sizeof(kernel_gdt) - 1), u64(kernel_gdt)};
    asm volatile(
        "lgdt %0\n\t"
        "pushq %1\n\t"
        "leaq 1f(%%rip), %%rax\n\t"
        "pushq %%rax\n\t"
        "lretq\n"
        "1:\n\t"
        "movl %2, %%eax\n\t"
        "movl %%eax, %%ds\n\t"
        "movl %%eax, %%es\n\t"
        "movl %%eax, %%ss\n\t"
        "xorl %%eax, %%eax\n\t"
        "movl %%eax, %%fs\n\t"
        "movl %%eax, %%gs"
        :
        : "m"(gdtr), "i"(KERNEL_CODE_SELECTOR), "i"(KERNEL_DATA_SELECTOR)
        : "rax", "memory");

    for (u32 v = 0; v < EXCEPTION_VECTORS; ++v) {
        kernel_idt[v] = make_interrupt_gate(u64(exception_entries) + 16 * v, KERNEL_CODE_SELECTOR);
    }
    const descriptor_table_register idtr{u16(sizeof(kernel_idt) - 1), u64(kernel_idt)};
    asm volatile("lidt %0" : : "m"(idtr) : "memory");
}

void switch_to_own_page_tables(const entry_state& entry)
{
    const int levels = (entry.cr4 & CR4_LA57) != 0 ? 5 : 4;
    const table_pages tables{identity_tables, TABLE_PAGE_COUNT, u64(identity_tables)};
    const u64 root = build_identity_map(tables, IDENTITY_MAP_LIMIT, levels);
    machine::write_cr3(root);
    // A CR3 load keeps global translations of the previous map; toggling
    // CR4.PGE drops them too.
    constexpr u64 CR4_PGE = 1ull << 7;
    if ((entry.cr4 & CR4_PGE) != 0) {
        machine::write_cr4(entry.cr4 & ~CR4_PGE);
        machine::write_cr4(entry.cr4);
    }
    // Own tables map everything writable; CR0 goes back to what it was.
    machine::write_cr0(entry.cr0);
}

// Physical memory as the kernel sees it on its own identity map. Address 0
// doubles as "absent": nothing the kernel reads lives there.
const u8* identity_memory(const void* limit, u64 address, u64 length)
{
    const u64 end = *static_cast<const u64*>(limit);
    if (address == 0 || address > end || length > end - address) {
        return nullptr;
    }
    return reinterpret_cast<const u8*>(address);
}

// ---- devices a UEFI hand-over is checked against ----------------------

u8 tis_read8(void*, u32 offset) { return *reinterpret_cast<volatile u8*>(TPM_TIS_BASE + offset); }
void tis_write8(void*, u32 offset, u8 value) { *reinterpret_cast<volatile u8*>(TPM_TIS_BASE + offset) = value; }
u32 tis_read32(void*, u32 offset) { return *reinterpret_cast<volatile u32*>(TPM_TIS_BASE + offset); }

// Configuration mechanism 1: address through port 0xcf8, data at 0xcfc.
constexpr u16 PCI_CONFIG_ADDRESS = 0xcf8;
constexpr u16 PCI_CONFIG_DATA = 0xcfc;

u32 pci_read32(void*, u32 bus, u32 device, u32 function, u32 offset)
{
    machine::out32(PCI_CONFIG_ADDRESS, 0x80000000u | bus << 16 | device << 11 | function << 8 | (offset & 0xfc));
    return machine::in32(PCI_CONFIG_DATA);
}

// The keyboard controller: a harness presses a key once it has what it
// wanted of the screen.
constexpr u16 KBC_DATA = 0x60;
constexpr u16 KBC_STATUS = 0x64;
constexpr u8 KBC_OUTPUT_FULL = 0x01;
// About a minute of polling under emulation.
constexpr u64 KEY_POLL_LIMIT = 1000000000;

bool wait_for_key()
{
    for (u64 spin = 0; spin < KEY_POLL_LIMIT; ++spin) {
        if ((machine::in8(KBC_STATUS) & KBC_OUTPUT_FULL) != 0) {
            machine::in8(KBC_DATA);
            return true;
        }
    }
    return false;
}

// QEMU's firmware configuration device, I/O-port form: a 16-bit item
// selector at port 0x510, then the item's bytes in order from port 0x511.
// Item 0x19 is the file directory: a big-endian count, then per file a
// big-endian size and selector, two reserved bytes and a NUL-padded name.
// Item 0 reads "QEMU" where the device is there; without it the data port
// reads all ones, which as a file count would mean billions of entries.
constexpr u16 FW_CFG_SELECTOR = 0x510;
constexpr u16 FW_CFG_DATA = 0x511;
constexpr u16 FW_CFG_SIGNATURE = 0x00;
constexpr u32 FW_CFG_SIGNATURE_VALUE = 0x51454d55;  // "QEMU", read in order
constexpr u16 FW_CFG_FILE_DIRECTORY = 0x19;
constexpr u32 FW_CFG_NAME_BYTES = 56;

u32 fw_cfg_read_be(u32 bytes)
{
    u32 value = 0;
    for (u32 i = 0; i < bytes; ++i) {
        value = value << 8 | machine::in8(FW_CFG_DATA);
    }
    return value;
}

// The first four bytes (little-endian) of the file `name`; 0 without it.
u32 fw_cfg_file_u32(const char* name)
{
    machine::out16(FW_CFG_SELECTOR, FW_CFG_SIGNATURE);
    if (fw_cfg_read_be(4) != FW_CFG_SIGNATURE_VALUE) {
        return 0;
    }
    machine::out16(FW_CFG_SELECTOR, FW_CFG_FILE_DIRECTORY);
    const u32 count = fw_cfg_read_be(4);
    for (u32 file = 0; file < count; ++file) {
        fw_cfg_read_be(4);  // size
        const u16 selector = u16(fw_cfg_read_be(2));
        fw_cfg_read_be(2);  // reserved
        bool same = true;
        bool ended = false;
        for (u32 i = 0; i < FW_CFG_NAME_BYTES; ++i) {
            const u8 byte = machine::in8(FW_CFG_DATA);
            same = same && byte == (ended ? 0 : u8(name[i]));
            ended = ended || name[i] == '\0';
        }
        if (same) {
            machine::out16(FW_CFG_SELECTOR, selector);
            u32 value = 0;
            for (u32 i = 0; i < 4; ++i) {
                value |= u32(machine::in8(FW_CFG_DATA)) << 8 * i;
            }
            return value;
        }
    }
    return 0;
}

// Draws the bars into an EFI framebuffer; with "standin.wait_key" on the
// command line it then says so and waits for a key, so that a harness can
// take a screen dump before the machine goes.
void show_on_screen(report_writer& out, const physical_window& memory, u64 record_address, verdict& result)
{
    screen_block screen{};
    if (record_address == 0 || !memory.read(record_address, &screen) || screen.display_kind != DISPLAY_KIND_EFI_FB) {
        return;
    }
    u64 base = screen.fb_base_low;
    if ((screen.fb_caps & FB_CAP_BASE_HIGH_VALID) != 0) {
        base |= u64(screen.fb_base_high) << 32;
    }
    const u64 span = u64(screen.fb_line_bytes) * screen.fb_height;
    if (base == 0 || base >= IDENTITY_MAP_LIMIT || span > IDENTITY_MAP_LIMIT - base ||
        !draw_screen_bars(screen, reinterpret_cast<u8*>(base))) {
        fail_check(out, result, "framebuffer-not-drawable");
        return;
    }
    out.key_word("record.screen.drawn", "bars");
    if (cmdline_has_word(memory, record_address, "standin.wait_key")) {
        // A key pressed before now is not the answer.
        for (u32 i = 0; i < 16 && (machine::in8(KBC_STATUS) & KBC_OUTPUT_FULL) != 0; ++i) {
            machine::in8(KBC_DATA);
        }
        out.text("standin: framebuffer drawn").end_line();
        out.key_word("standin.key", wait_for_key() ? "pressed" : "timeout");
    }
}

}  // namespace

extern "C" void* memset(void* dest, int value, size_t count)
{
    u8* d = static_cast<u8*>(dest);
    for (size_t i = 0; i < count; ++i) {
        d[i] = u8(value);
    }
    return dest;
}

extern "C" void* memcpy(void* dest, const void* src, size_t count)
{
    u8* d = static_cast<u8*>(dest);
    const u8* s = static_cast<const u8*>(src);
    for (size_t i = 0; i < count; ++i) {
        d[i] = s[i];
    }
    return dest;
}

extern "C" [[noreturn]] void kernel_exception(const u64* frame)
{
    report_writer out = serial_report();
    out.end_line();
    out.key_dec("exception.vector", frame[0]);
    out.key_hex("exception.error_code", frame[1]);
    out.key_hex("exception.rip", frame[2]);
    out.key_hex("exception.cs", frame[3]);
    out.key_hex("exception.rflags", frame[4]);
    out.key_hex("exception.rsp", frame[5]);
    out.key_hex("exception.cr2", machine::read_cr2());
    verdict result;
    fail_check(out, result, "exception");
    finish(result);
}

extern "C" [[noreturn]] void kernel_main()
{
    kernel_entry_state.com1_divisor = read_com1_divisor();
    const entry_state& entry = kernel_entry_state;
    serial_setup();
    report_writer out = serial_report();
    out.end_line().text("standin: kernel proper entered").end_line();
    load_descriptor_tables();
    const u64 load = u64(__kernel_start);
    if (u64(__kernel_end) > IDENTITY_MAP_LIMIT) {
        // The kernel's own map would not cover its code: stay on the entry map.
        verdict result;
        out.key_hex("kernel.load_address", load);
        fail_check(out, result, "kernel-beyond-identity-map");
        finish(result);
    }
    switch_to_own_page_tables(entry);

    const kernel_self self{load, u64(__kernel_end - __kernel_start), &kernel_manifest_block,
                           u64(reinterpret_cast<const u8*>(&kernel_manifest_block) - __kernel_start) +
                               LINK_BASE,
                           fw_cfg_file_u32(IMAGE_UNPACK_AREA_FILE)};
    const u64 limit = IDENTITY_MAP_LIMIT;
    const physical_window memory{identity_memory, &limit};
    verdict result;
    report_hand_over(out, memory, entry, self, result);
    const event_log_replay replay = report_efi_handover_tables(out, memory, entry.rsi, result);
    report_tpm_pcr9(out, tis_access{tis_read8, tis_write8, tis_read32, nullptr}, replay, result);
    report_pci_bridges(out, pci_config_access{pci_read32, nullptr});
    show_on_screen(out, memory, entry.rsi, result);
    // Proves the exception path end to end: the fault must come back as a
    // report of vector 6 and a failed verdict.
    if (cmdline_has_word(memory, entry.rsi, "standin.raise_invalid_opcode")) {
        asm volatile("ud2");
    }
    if (cmdline_has_word(memory, entry.rsi, "standin.hold")) {
        hold(result);
    }
    finish(result);
}
