#include "boot/uefi/paging_levels.h"

#include "boot/core/cpu.h"
#include "boot/core/paging_switch.h"
#include "boot/core/physical_memory.h"
#include "boot/core/string.h"
#include "boot/uefi/held_allocations.h"
#include "boot/uefi/image_protection.h"
#include "boot/uefi/memory_services.h"
#include "boot/uefi/stub_options.h"

u64 paging_trampoline;

const u64 switch_gdt[3] = {
    0,
    0x00cf9b000000ffff,  // 0x08: flat 32-bit code
    0x00af9b000000ffff,  // 0x10: 64-bit code
};

namespace {

constexpr u32 CPUID_LEAF7_ECX_LA57 = 1u << 16;
constexpr u16 SWITCH_GDT_LIMIT = sizeof(switch_gdt) - 1;

bool processor_has_la57()
{
    return raw_cpuid(0, 0).eax >= 7 && (raw_cpuid(7, 0).ecx & CPUID_LEAF7_ECX_LA57) != 0;
}

struct [[gnu::packed]] descriptor_table_image {
    u16 limit;
    u64 base;
};

}  // namespace

efi_status efi_setup_5level_paging()
{
    if (!fw_native64 || !processor_has_la57()) {
        return EFI_SUCCESS;
    }
    u64 area = 0;
    efi_status status = alloc_pages_max(PAGING_TRAMPOLINE_AREA_BYTES, &area, 0xffffffff);
    if (efi_failed(status)) {
        return status;
    }
    hold_pages(area, PAGING_TRAMPOLINE_AREA_BYTES);
    // The copy with its far jump made absolute; the rest of the page is
    // NOPs.
    install_trampoline_copy(area);
    paging_trampoline = area;
    boot::memset(physical_bytes(area + TRAMPOLINE_CODE_BYTES, EFI_PAGE_SIZE - TRAMPOLINE_CODE_BYTES), NOP_OPCODE,
                 EFI_PAGE_SIZE - TRAMPOLINE_CODE_BYTES);
    protect_range_rx(area, EFI_PAGE_SIZE);
    return EFI_SUCCESS;
}

void apply_paging_levels()
{
    bool wanted5 = no5lvl_requested == 0;
    bool current5 = (read_cr4() & CR4_LA57) != 0;
    if (wanted5 == current5 || paging_trampoline == 0) {
        return;
    }
    const u64 code_page = paging_trampoline;
    const u64 table_page = paging_trampoline + EFI_PAGE_SIZE;
    u64 top = switch_table_address(read_cr3());
    u64 root;
    if (wanted5) {
        // A new level-5 table whose only entry is the current top table.
        boot::memset(physical_bytes(table_page, EFI_PAGE_SIZE), 0, EFI_PAGE_SIZE);
        write_physical<u64>(table_page, top | LEVEL5_ENTRY_FLAGS);
        root = table_page;
    } else {
        // The level-4 table of the low half; CR3 must name it below 4 GiB.
        root = switch_table_address(read_physical<u64>(top));
        if (root > 0xffffffff) {
            boot::memcpy(physical_bytes(table_page, EFI_PAGE_SIZE), physical_bytes(root, EFI_PAGE_SIZE), EFI_PAGE_SIZE);
            root = table_page;
        }
    }
    const descriptor_table_image gdt{SWITCH_GDT_LIMIT, reinterpret_cast<uintptr_t>(switch_gdt)};
    load_gdt(&gdt);
    run_paging_trampoline(code_page, root);
}
