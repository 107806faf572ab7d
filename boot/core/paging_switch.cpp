// The paging-mode switch of the boot-loader path (see paging_switch.h).
#include "boot/core/paging_switch.h"

#include "boot/core/cmdline.h"
#include "boot/core/cpu.h"
#include "boot/core/ident_map.h"
#include "boot/core/physical_memory.h"
#include "boot/core/string.h"

u64 trampoline_placement BOOT_PRESERVED = 0;
u8 low_memory_save_area[BORROWED_AREA_BYTES];

namespace {

constexpr u32 CPUID_LEAF7_ECX_LA57 = 1u << 16;

void choose_five_levels()
{
    five_level_paging = 1;
    top_level_shift = 48;
    level4_entry_count = 512;
}

}  // namespace

bool five_level_paging_wanted()
{
    // -1 (no command line at all) keeps 4-level paging as well.
    if (cmdline_has_flag("no5lvl") != 0) {
        return false;
    }
    if (raw_cpuid(0, 0).eax < 7) {
        return false;
    }
    return (raw_cpuid(7, 0).ecx & CPUID_LEAF7_ECX_LA57) != 0;
}

void install_trampoline_copy(u64 code_address)
{
    boot::memcpy(physical_bytes(code_address, TRAMPOLINE_COPY_BYTES), paging_switch_trampoline,
                 TRAMPOLINE_COPY_BYTES);
    u64 operand = code_address + trampoline_patch_offset;
    write_physical<u32>(operand, read_physical<u32>(operand) + u32(code_address));
}

void build_switch_table(u64 table_address_out, u64 cr3, bool to_five_level)
{
    u64 current_top = switch_table_address(cr3);
    if (to_five_level) {
        // The current level-4 table becomes the only child of a new level-5
        // table, without the encryption bit.
        write_physical<u64>(table_address_out, current_top | LEVEL5_ENTRY_FLAGS);
        return;
    }
    u64 level4 = switch_table_address(read_physical<u64>(current_top));
    boot::memcpy(physical_bytes(table_address_out, PAGE_SIZE_4K), physical_bytes(level4, PAGE_SIZE_4K),
                 PAGE_SIZE_4K);
}

extern "C" void switch_paging_mode(boot_record* record, u64 top_page)
{
    if (record->stale_marker != 0) {
        scrub_boot_record(record);
    }
    boot_record_ptr = reinterpret_cast<u64>(record);

    bool wanted = five_level_paging_wanted();
    if (wanted) {
        choose_five_levels();
    }
    if (((read_cr4() & CR4_LA57) != 0) == wanted) {
        return;
    }

    low_page_set busy{};
    mark_switch_busy_pages(&busy, reinterpret_cast<u64>(record), reinterpret_cast<u64>(__builtin_frame_address(0)),
                           read_cr3(), (read_cr4() & CR4_LA57) != 0);
    u64 placement = choose_trampoline_placement(record, borrowed_area_limit(record), &busy);
    trampoline_placement = placement;

    void* area = physical_bytes(placement, BORROWED_AREA_BYTES);
    boot::memcpy(low_memory_save_area, area, BORROWED_AREA_BYTES);
    boot::memset(area, 0, BORROWED_AREA_BYTES);

    install_trampoline_copy(placement + BORROWED_CODE_OFFSET);
    build_switch_table(placement + BORROWED_TABLE_OFFSET, read_cr3(), wanted);
    run_paging_trampoline(placement + BORROWED_CODE_OFFSET, placement + BORROWED_TABLE_OFFSET);

    // The borrowed table goes back to its owner: move it to the page kept
    // for it before the area is restored.
    boot::memcpy(physical_bytes(top_page, PAGE_SIZE_4K), area, PAGE_SIZE_4K);
    write_cr3(top_page);
    boot::memcpy(area, low_memory_save_area, BORROWED_AREA_BYTES);
}
