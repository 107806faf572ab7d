// A boot flow that only probes the 32-bit call gate: linked into a test
// image in place of the real one, it runs right after a 32-bit entry has put
// the processor in long mode. It reports on COM1, one key=value line per
// check, what the gate delivered from the real firmware, then calls Exit
// with EFI_ACCESS_DENIED, so the caller sees that status and the firmware's
// state as it was.
#include "boot/core/cpu.h"
#include "boot/uefi/boot_services.h"
#include "boot/uefi/memory_services.h"
#include "boot/uefi/stub_log.h"
#include "tests/mixed_mode/serial_report.h"

extern "C" u8 fw32_call_landing[];
extern "C" u32 call_fw32_with_marked_registers(u64 function, u64 argument);

namespace {

constexpr serial_report::reporter probe{"probe"};

void report(const char* key, const char* value) { probe.line(key, value); }
void report_hex(const char* key, u64 value) { probe.hex(key, value, 16); }

}  // namespace

extern "C" void efi_stub_entry(u64 handle, u64 system_table, u64 record)
{
    fw_systab = system_table;
    serial_report::put_text("\n");
    report("native64", fw_native64 == 0 ? "0" : "1");
    report("gate", fw32_gate.offset == u32(reinterpret_cast<uintptr_t>(fw32_call_landing)) ? "landing" : "wrong");
    report("arguments", (handle >> 32) == 0 && (system_table >> 32) == 0 && (record >> 32) == 0
                            ? "zero-extended" : "upper-bits-set");
    report("record", record == 0 ? "none" : "given");

    // A 32-bit status with bit 31 comes back as the 64-bit error.
    u64 size = 0;
    u64 key = 0;
    u64 descriptor_size = 0;
    u32 version = 0;
    report_hex("memory_map_status", efi_get_memory_map(&size, nullptr, &key, &descriptor_size, &version));

    // EFI_PHYSICAL_ADDRESS takes two slots: only the right address frees
    // the page, and a second release finds nothing to free.
    u64 page = 0xffffffff;
    efi_status status = efi_allocate_pages(AllocateMaxAddress, EfiLoaderData, 1, &page);
    report("page_below_4g", status == EFI_SUCCESS && page < 0x100000000ull ? "yes" : "no");
    report_hex("free_status", efi_free_pages(page, 1));
    report_hex("free_again_status", efi_free_pages(page, 1));

    u64 stall = fw_member<efi_boot_services_layout>(efi_boot_services(), [](auto& t) { return t.stall; });
    u32 lost = call_fw32_with_marked_registers(stall, 10);
    if (lost == 0) {
        report("callee_saved", "intact");
    } else {
        report_hex("callee_saved_lost", lost);
    }
    con_out_utf8("probe.console=ok\n");

    // A loader that started the image itself takes the Exit back; one that
    // did not answers with a status, which is reported before the halt.
    report_hex("exit_returned", efi_exit(handle, EFI_ACCESS_DENIED));
    report("halted", "yes");
    for (;;) {
        cpu_halt();
    }
}
