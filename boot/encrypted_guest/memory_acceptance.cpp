// Memory acceptance: the one routine every acceptance passes through, and
// the boot-loader path's discovery of an unaccepted-memory table left by
// the firmware or an earlier stage.
#include "boot/core/boot_record.h"
#include "boot/core/console.h"
#include "boot/core/firmware_tables.h"
#include "boot/core/physical_memory.h"
#include "boot/encrypted_guest/encrypted_guest.h"
#include "boot/encrypted_guest/page_state.h"
#include "boot/uefi/unaccepted_memory.h"

void accept_memory_range(u64 start, u64 end) {
    // SEV-SNP page validation is the only way of accepting memory known here.
    if (!is_snp_guest_now()) halt_with_error("Cannot accept memory: unknown platform\n");
    accept_range_snp(start, end);
}

bool find_unaccepted_memory_table() {
    const auto* record = static_cast<const boot_record*>(physical_bytes(boot_record_ptr, sizeof(boot_record)));
    if (firmware_kind(record) == FIRMWARE_NONE) return false;
    u64 config_table = 0;
    u32 count = 0;
    if (firmware_config_table(record, &config_table, &count) != 0) {
        report_warning("EFI config table not found.");
        return false;
    }
    u64 address = firmware_vendor_table(record, config_table, count, unaccepted_handoff_guid);
    if (address == 0) return false;
    const auto* table =
        static_cast<const unaccepted_memory_table*>(physical_bytes(address, sizeof(unaccepted_memory_table)));
    switch (check_unaccepted_table(table)) {
    case unaccepted_table_fault::unknown_version:
        halt_with_error("Unknown version of unaccepted memory table\n");
    case unaccepted_table_fault::bad_unit_size:
        halt_with_error("Invalid unit size in unaccepted memory table\n");
    case unaccepted_table_fault::none:
        break;
    }
    unaccepted_memory_table_ptr = address;
    return true;
}
