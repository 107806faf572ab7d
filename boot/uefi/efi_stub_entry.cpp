/*
 * Carries the boot from the firmware's call to the jump into the kernel proper. The entry routine
 * settles on a boot record, reads options from its command line, unpacks and protects the kernel,
 * and adds the initrd, screen and platform data to the hand-over. Steps that need firmware
 * services come before exit_boot; the paging switch and the jump come after it. Memory registered
 * as held is released when an earlier error returns to the firmware. Once ExitBootServices has
 * been called that way back is closed, and an error halts on the serial console.
 */
#include "boot/uefi/efi_stub_entry.h"

#include "boot/core/console.h"
#include "boot/core/cpu.h"
#include "boot/core/early_serial.h"
#include "boot/core/string.h"
#include "boot/core/unpack.h"
#include "boot/encrypted_guest/encrypted_guest.h"
#include "boot/uefi/boot_services.h"
#include "boot/uefi/exit_boot.h"
#include "boot/uefi/file_loading.h"
#include "boot/uefi/graphics_output.h"
#include "boot/uefi/held_allocations.h"
#include "boot/uefi/image_protection.h"
#include "boot/uefi/measurements.h"
#include "boot/uefi/memory_services.h"
#include "boot/uefi/paging_levels.h"
#include "boot/uefi/platform_quirks.h"
#include "boot/uefi/seed_and_secure_boot.h"
#include "boot/uefi/stub_log.h"
#include "boot/uefi/stub_options.h"

// Filled in by build_pe_record, which runs only when the entry was handed no record; fetch_initrd
// later receives whatever is here.
u64 loaded_image;

namespace {

// An octal escape takes at most three digits, so "\0013" is the byte 1 followed by the character
// '3', a severity prefix; warnings use '4'.
constexpr char COMMON_FAILURE[] = "\0013ERROR: efi_stub_entry() failed!\n";
constexpr char DECOMPRESS_FAILURE[] = "\0013ERROR: Failed to decompress kernel\n";
constexpr u16 VIDEO_MODE_ASK_FIRMWARE = 0xffff;
constexpr u32 PE_PATH_INITRD_LIMIT = 0x7fffffff;

// Both endings give the firmware back everything the boot took from it.
[[noreturn]] void leave(efi_handle image, efi_status status)
{
    // Releasing comes first because return_to_firmware does not come back.
    release_held_allocations();
    return_to_firmware(image, status);
}

[[noreturn]] void fail(efi_handle image, const char* message, efi_status status)
{
    stub_log(message);
    stub_log(COMMON_FAILURE);
    leave(image, status);
}

// The record of the PE entries: one zeroed page that the kernel proper
// keeps, with the command line from the load options.
boot_record* build_pe_record(efi_handle image)
{
    efi_status status = efi_handle_protocol(image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &loaded_image);
    if (efi_failed(status)) {
        stub_log("\0013ERROR: Failed to get handle for LOADED_IMAGE_PROTOCOL\n");
        leave(image, status);
    }
    u64 page = 0;
    status = alloc_pages_max(BOOT_RECORD_SIZE, &page, ~0ull);
    if (efi_failed(status)) {
        leave(image, status);
    }
    // Registered before the next step that can fail, so that leave() also frees this page when the
    // command line cannot be built.
    hold_pages(page, BOOT_RECORD_SIZE);
    auto* record = reinterpret_cast<boot_record*>(page);
    // Later steps read zero as "not provided": a zero secure_boot_state, for example, makes the
    // entry query the firmware.
    boot::memset(record, 0, BOOT_RECORD_SIZE);
    record->header.root_readonly = 1;
    record->header.video_mode_request = VIDEO_MODE_ASK_FIRMWARE;
    record->header.loader_id = LOADER_ID_UEFI_STUB;
    record->header.initrd_limit = PE_PATH_INITRD_LIMIT;
    u64 cmdline = load_options_to_cmdline(loaded_image);
    if (cmdline == 0) {
        leave(image, EFI_OUT_OF_RESOURCES);
    }
    hold_pool(cmdline);
    // The address is split into 32-bit halves: 0x123456000 is stored as low 0x23456000 and high
    // 0x1, and record_cmdline joins them again.
    record->header.cmdline_low = u32(cmdline);
    record->cmdline_high = u32(cmdline >> 32);
    return record;
}

// Leaves dxe_services zero both when the table is absent and when its signature is wrong, so users
// need a single test.
void find_dxe_services()
{
    dxe_services = find_config_table(DXE_SERVICES_TABLE_GUID);
    if (dxe_services != 0 && reinterpret_cast<const efi_table_header*>(dxe_services)->signature != DXE_SERVICES_SIGNATURE) {
        stub_log("\0014WARNING: Ignoring DXE services table: invalid signature\n");
        dxe_services = 0;
    }
}

u64 record_cmdline(const boot_record* record)
{
    // Widening before the shift matters: shifting a 32-bit value by 32 is undefined.
    return (u64(record->cmdline_high) << 32) | record->header.cmdline_low;
}

}  // namespace

// Only reports; the caller learns of the failure from the UNPACK_FAILED result.
void report_unpack_failure(const char* message)
{
    stub_log("\0014WARNING: Decompression failed: %s\n", message);
}

void halt_on_boot_console(const char* step, efi_status status)
{
    interrupts_disable();
    // The firmware's console is gone by now, so output goes through direct port access, which must
    // be in place before the serial setup.
    port_access_table = port_access_slots{port_read8, port_write8, port_write16};
    setup_early_serial_from_cmdline();
    // With no port chosen by the command line, the first serial port is used so that the message
    // still has an outlet.
    if (text_console.serial_base_port == 0) {
        text_console.serial_base_port = SERIAL_PORT_FIRST;
    }
    halt_with_formatted_error("EFI stub: ERROR: %s failed after ExitBootServices was called: 0x%lx\n", step, status);
}

extern "C" void efi_stub_entry(efi_handle image, u64 system_table, boot_record* record)
{
    // Set before anything else because the service routines find the firmware's tables through it.
    fw_systab = system_table;
    if (system_table == 0) {
        // No table: there is no firmware left to return to.
        for (;;) {
            cpu_halt();
        }
    }
    if (reinterpret_cast<const efi_table_header*>(system_table)->signature != EFI_SYSTEM_TABLE_SIGNATURE) {
        leave(image, EFI_INVALID_PARAMETER);
    }
    if (record == nullptr) {
        record = build_pe_record(image);
    }

    u64 unsupported = unsupported_snp_features(current_sev_status_msr());
    if (unsupported != 0) {
        stub_log("\0013ERROR: Unsupported SEV-SNP features detected: 0x%llx\n", unsupported);
        leave(image, EFI_UNSUPPORTED);
    }
    find_dxe_services();
    // The status is dropped on purpose: the out-variable is cleared before the call, so a missing
    // protocol leaves mem_attr_proto zero.
    efi_locate_protocol(&EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID, &mem_attr_proto);

    efi_status status = efi_setup_5level_paging();
    if (efi_failed(status)) {
        fail(image, "\0013ERROR: efi_setup_5level_paging() failed!\n", status);
    }
    u64 cmdline = record_cmdline(record);
    status = parse_stub_options(cmdline == 0 ? nullptr : reinterpret_cast<const char*>(cmdline));
    if (efi_failed(status)) {
        fail(image, "\0013ERROR: Failed to parse options\n", status);
    }
    if (mem_encrypt_request > 0) {
        record->header.loader_flags_ext |= LOADER_FLAG_EXT_MEM_ENCRYPT;
    }
    boot_record_ptr = reinterpret_cast<uintptr_t>(record);

    // The kernel buffer: the first fitting 2 MiB-aligned slot at or above
    // 16 MiB in memory-map order.
    const u64 buffer_size = kernel_buffer_size(unpacked_size, KERNEL_RUNTIME_SIZE);
    u64 buffer = 0;
    // On 32-bit firmware the buffer must end up below 4 GiB, hence the 0xffffffff limit.
    status = alloc_at_random_slot(buffer_size, PLACEMENT_ALIGN, &buffer, 0, EfiLoaderCode, KERNEL_LOAD_BASE,
                                  fw_native64 ? ~0ull : 0xffffffff);
    if (efi_failed(status)) {
        fail(image, DECOMPRESS_FAILURE, status);
    }
    hold_pages(buffer, buffer_size);
    u64 offset = inflate_and_load_elf(buffer, report_unpack_failure);
    if (offset == UNPACK_FAILED) {
        fail(image, DECOMPRESS_FAILURE, EFI_LOAD_ERROR);
    }
    // Has to follow unpacking, which still writes to these pages. The second span is tried only if
    // the first succeeded, so one check covers both.
    status = protect_range_rx(buffer, UNPACKED_TEXT_SPAN);
    if (!efi_failed(status)) {
        status = protect_range_rx(buffer + UNPACKED_INIT_CODE_OFFSET, UNPACKED_INIT_CODE_SPAN);
    }
    if (efi_failed(status)) {
        fail(image, DECOMPRESS_FAILURE, status);
    }

    u64 table = 0;
    status = fetch_initrd(loaded_image, record->header.initrd_limit, ~0ull, &table);
    if (efi_failed(status)) {
        stub_log(COMMON_FAILURE);
        leave(image, status);
    }
    // No table or an empty initrd is not an error; the record's initrd fields then keep their
    // earlier values.
    if (table != 0 && reinterpret_cast<const initrd_table*>(table)->size != 0) {
        const auto* initrd = reinterpret_cast<const initrd_table*>(table);
        record->header.initrd_base_low = u32(initrd->base);
        record->initrd_base_high = u32(initrd->base >> 32);
        record->header.initrd_size_low = u32(initrd->size);
        record->initrd_size_high = u32(initrd->size >> 32);
    }
    // A state already supplied with the record is kept.
    if (record->secure_boot_state == 0) {
        record->secure_boot_state = query_secure_boot();
    }
    install_seed_table();
    install_event_log_table();
    boot::memset(&record->screen, 0, sizeof(record->screen));
    select_graphics_output(&record->screen);
    add_pci_rom_nodes(record);
    apply_apple_quirks(record);
    call_memory_acceptance_protocol();

    status = exit_boot(image, record);
    if (efi_failed(status)) {
        // The flag, not the status, decides the ending: returning to the firmware is possible only
        // while ExitBootServices has not been called.
        if (exit_boot_services_called) {
            halt_on_boot_console("exit_boot()", status);
        }
        fail(image, "\0013ERROR: exit_boot() failed!\n", status);
    }

    detect_encrypted_guest(record);
    // The kernel proper is entered with interrupts off, and the paging
    // switch must not be interrupted half way.
    interrupts_disable();
    apply_paging_levels();
    // The offset returned by unpacking is relative to the buffer, so the sum is the kernel's entry
    // address.
    enter_kernel(buffer + offset, reinterpret_cast<uintptr_t>(record));
}
