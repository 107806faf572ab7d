// Paging-switch machine test: the stub's own switch and trampoline objects
// run on a processor (QEMU, -cpu max, which has 5-level paging).
//
// 1. 4 to 5 levels on a low stack, with the loader's page tables and the
//    boot record in low memory: the borrowed area must miss all three and
//    the borrowed bytes come back.
// 2. 5 to 4 levels ("no5lvl") on a stack above 4 GiB.
// 3. The trampoline alone, both ways, with the callee-saved registers and a
//    stack above 4 GiB checked around each call.
//
// Results go to the serial port as key=value lines and a verdict; the exit
// goes through QEMU's isa-debug-exit device (0x10 pass, 0x11 fail).
#include "boot/core/boot_record.h"
#include "boot/core/cpu.h"
#include "boot/core/ident_map.h"
#include "boot/core/paging_switch.h"
#include "boot/core/physical_memory.h"
#include "boot/core/string.h"

extern "C" {
void machine_main();
void run_on_stack(void (*fn)(), u64 stack_top);
u32 call_trampoline_checked(u64 code, u64 table);
}

namespace {

// The loader's tables and stack as machine_entry.S sets them up.
constexpr u64 loader_tables_start = 0x99000;
constexpr u64 loader_tables_end = 0x9f000;
constexpr u64 loader_top_table = 0x9e000;
constexpr u64 low_stack_top = 0x94f00;
// Virtual 512 GiB + x is physical x (level-4 entry 1 of the loader's map).
constexpr u64 high_alias = 1ull << 39;

constexpr u64 record_address = 0x96800;  // across two pages
// Low memory that must read the same before and after each switch.
constexpr u64 pattern_start = 0x80000;
constexpr u64 pattern_end = 0x93000;
// Room for the trampoline copies of the third part.
constexpr u64 spare_low_area = 0x70000;

alignas(4096) u8 top_pages[2][4096];
u8 record_copy[sizeof(boot_record)];  // not on the stack: the stack stays in one page
alignas(16) u8 high_stack[16384];
char cmdline_default[] = "console=ttyS0";
char cmdline_no5lvl[] = "console=ttyS0 no5lvl";
bool passed = true;

struct switch_outcome {
    u64 cr3, cr4, placement, frame;
    u32 words[3];
};
switch_outcome outcome;
u32 register_masks[2];
u64 trampoline_cr3[2], trampoline_cr4[2];

void serial_write(const char* text)
{
    for (; *text != '\0'; ++text) {
        port_out8(0x3f8, u8(*text));
    }
}

void serial_hex(u64 value)
{
    char text[19] = "0x";
    int digits = 1;
    while (digits < 16 && (value >> (4 * digits)) != 0) {
        ++digits;
    }
    for (int i = 0; i < digits; ++i) {
        text[2 + i] = "0123456789abcdef"[(value >> (4 * (digits - 1 - i))) & 0xf];
    }
    text[2 + digits] = '\0';
    serial_write(text);
}

void report(const char* key, u64 value)
{
    serial_write(key);
    serial_write("=");
    serial_hex(value);
    serial_write("\n");
}

void expect(bool condition, const char* name)
{
    if (!condition) {
        serial_write("fail.");
        serial_write(name);
        serial_write("\n");
        passed = false;
    }
}

bool overlaps(u64 start, u64 end, u64 other_start, u64 other_end)
{
    return start < other_end && other_start < end;
}

u64 pattern_hash()
{
    u64 hash = 0xcbf29ce484222325ull;  // FNV-1a
    for (u64 address = pattern_start; address < pattern_end; ++address) {
        hash = (hash ^ read_physical<u8>(address)) * 0x100000001b3ull;
    }
    return hash;
}

boot_record* record()
{
    return static_cast<boot_record*>(physical_bytes(record_address, sizeof(boot_record)));
}

void set_cmdline(char* text)
{
    u64 address = reinterpret_cast<u64>(text);
    record()->header.cmdline_low = u32(address);
    record()->cmdline_high = u32(address >> 32);
}

void reset_paging_words()
{
    five_level_paging = 0;
    top_level_shift = 39;
    level4_entry_count = 1;
}

void run_switch(u64 top_page)
{
    outcome.frame = reinterpret_cast<u64>(__builtin_frame_address(0));
    switch_paging_mode(record(), top_page);
    outcome = {read_cr3(), read_cr4(), trampoline_placement, outcome.frame,
               {five_level_paging, top_level_shift, level4_entry_count}};
}

void second_switch()
{
    run_switch(reinterpret_cast<u64>(top_pages[1]));
}

void trampoline_round_trip()
{
    const u64 tables[2] = {spare_low_area, spare_low_area + 0x4000};
    for (int i = 0; i < 2; ++i) {
        u64 code = tables[i] + 0x1000;
        boot::memset(physical_bytes(tables[i], 0x2000), 0, 0x2000);
        install_trampoline_copy(code);
        build_switch_table(tables[i], read_cr3(), i == 0);
        register_masks[i] = call_trampoline_checked(code, tables[i]);
        trampoline_cr3[i] = read_cr3();
        trampoline_cr4[i] = read_cr4();
    }
    // Back onto a table outside the scratch area.
    write_cr3(reinterpret_cast<u64>(top_pages[1]));
}

int levels(u64 cr4)
{
    return (cr4 & CR4_LA57) != 0 ? 5 : 4;
}

}  // namespace

extern "C" void machine_main()
{
    serial_write("paging switch machine test\n");
    expect((raw_cpuid(7, 0).ecx & (1u << 16)) != 0, "processor_without_la57");
    expect(levels(read_cr4()) == 4, "not_started_in_4_levels");

    for (u64 address = pattern_start; address < pattern_end; ++address) {
        write_physical<u8>(address, u8(address * 7 + (address >> 12)));
    }
    const u64 hash = pattern_hash();
    boot::memset(record(), 0, sizeof(boot_record));
    record()->address_map[0] = {0x1000, 0x9ec00, ADDRESS_RANGE_USABLE};
    record()->address_map_count = 1;
    set_cmdline(cmdline_default);
    boot::memcpy(record_copy, record(), sizeof record_copy);

    // 1. Up to five levels on the low stack.
    run_switch(reinterpret_cast<u64>(top_pages[0]));
    report("first.paging_levels", levels(outcome.cr4));
    report("first.placement", outcome.placement);
    expect(outcome.cr3 == reinterpret_cast<u64>(top_pages[0]), "first.cr3_not_top_page");
    expect(outcome.words[0] == 1 && outcome.words[1] == 48 && outcome.words[2] == 512, "first.paging_words");
    const u64 area_end = outcome.placement + BORROWED_AREA_BYTES;
    expect(!overlaps(outcome.placement, area_end, loader_tables_start, loader_tables_end), "first.area_on_tables");
    expect(!overlaps(outcome.placement, area_end, record_address, record_address + sizeof(boot_record)),
           "first.area_on_record");
    expect(!overlaps(outcome.placement, area_end, (outcome.frame & ~0xfffull) - 0x1000, low_stack_top),
           "first.area_on_stack");
    expect(pattern_hash() == hash, "first.low_memory_not_restored");
    expect(bytes_differ(record_copy, record(), sizeof record_copy) == 0, "first.record_changed");
    expect(read_physical<u64>(high_alias + loader_top_table) == read_physical<u64>(loader_top_table),
           "first.high_alias_lost");

    // 2. Back to four levels, on a stack above 4 GiB.
    set_cmdline(cmdline_no5lvl);
    reset_paging_words();
    run_on_stack(second_switch, high_alias + reinterpret_cast<u64>(high_stack + sizeof high_stack));
    report("second.paging_levels", levels(outcome.cr4));
    report("second.placement", outcome.placement);
    expect(outcome.frame >= high_alias, "second.stack_not_high");
    expect(outcome.cr3 == reinterpret_cast<u64>(top_pages[1]), "second.cr3_not_top_page");
    expect(outcome.words[0] == 0 && outcome.words[1] == 39 && outcome.words[2] == 1, "second.paging_words");
    expect(pattern_hash() == hash, "second.low_memory_not_restored");
    expect(bytes_differ(top_pages[1], physical_bytes(loader_top_table, 4096), 4096) == 0,
           "second.top_page_not_the_loaders_level4_table");

    // 3. The trampoline alone: up and down again, on the high stack.
    run_on_stack(trampoline_round_trip, high_alias + reinterpret_cast<u64>(high_stack + sizeof high_stack));
    report("trampoline.register_changes", register_masks[0] | register_masks[1]);
    report("trampoline.levels_up", levels(trampoline_cr4[0]));
    report("trampoline.levels_down", levels(trampoline_cr4[1]));
    expect(trampoline_cr3[0] == spare_low_area && trampoline_cr3[1] == spare_low_area + 0x4000,
           "trampoline.cr3_not_rdi");

    serial_write(passed ? "verdict=pass\n" : "verdict=fail\n");
    port_out8(0xf4, passed ? 0x10 : 0x11);
    for (;;) {
        cpu_halt();
    }
}
