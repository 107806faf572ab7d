// Secure Boot state and the random seed (see seed_and_secure_boot.h).
#include "boot/uefi/seed_and_secure_boot.h"

#include "boot/core/boot_record.h"
#include "boot/core/string.h"
#include "boot/uefi/boot_services.h"
#include "boot/uefi/efi_platform_protocols.h"
#include "boot/uefi/held_allocations.h"
#include "boot/uefi/memory_services.h"
#include "boot/uefi/stub_log.h"

namespace {

constexpr char16_t SECURE_BOOT_NAME[] = u"SecureBoot";
constexpr char16_t SETUP_MODE_NAME[] = u"SetupMode";
constexpr char16_t MOK_STATE_NAME[] = u"MokSBStateRT";
constexpr char16_t RANDOM_SEED_NAME[] = u"RandomSeed";

// Seed tables of 2 GiB or more are refused before any allocation.
constexpr u64 SEED_SIZE_LIMIT = 0x80000000;

const u16* wide(const char16_t* text) { return reinterpret_cast<const u16*>(text); }

// A null algorithm selects the firmware's default; otherwise the GUID names the one wanted, and
// firmware lacking it answers EFI_UNSUPPORTED.
efi_status get_rng(u64 rng, const efi_guid* algorithm, u64 size, void* buffer)
{
    return fw_call<efi_rng_layout>(rng, [](auto& t) { return t.get_rng; }, rng, algorithm, size, buffer);
}

}  // namespace

efi_status read_variable(const u16* name, const efi_guid* vendor, u32* attributes, u64* data_size, void* data)
{
    return efi_get_variable(name, vendor, attributes, data_size, data);
}

efi_status rng_read(u64 size, void* buffer)
{
    u64 rng = 0;
    efi_status status = efi_locate_protocol(&EFI_RNG_PROTOCOL_GUID, &rng);
    if (efi_failed(status)) {
        return status;
    }
    return get_rng(rng, nullptr, size, buffer);
}

// Reads up to three variables, each able to end the query. Enabled is the answer only when
// SecureBoot is non-zero, SetupMode is not 1 and the shim's variable does not report validation
// off.
u8 query_secure_boot()
{
    u8 secure_boot = 0;
    u64 size = 1;
    efi_status status = read_variable(wide(SECURE_BOOT_NAME), &EFI_GLOBAL_VARIABLE_GUID, nullptr, &size, &secure_boot);
    if (status == EFI_NOT_FOUND) {
        return SECURE_BOOT_DISABLED;
    }
    if (efi_failed(status)) {
        stub_log("\0013ERROR: Could not determine UEFI Secure Boot status.\n");
        return SECURE_BOOT_UNDETERMINED;
    }
    u8 setup_mode = 0;
    size = 1;
    // The status is ignored: if the read writes nothing, setup_mode stays 0 and SecureBoot alone
    // decides here.
    read_variable(wide(SETUP_MODE_NAME), &EFI_GLOBAL_VARIABLE_GUID, nullptr, &size, &setup_mode);
    if (secure_boot == 0 || setup_mode == 1) {
        return SECURE_BOOT_DISABLED;
    }
    // A shim whose user turned validation off says so in a volatile
    // variable; a non-volatile one could have been planted by anyone.
    u8 mok_state = 0;
    u32 attributes = 0;
    size = 1;
    status = efi_get_variable(wide(MOK_STATE_NAME), &mok_vendor_guid, &attributes, &size, &mok_state);
    // All three must hold, so a missing variable or a non-volatile one leaves Secure Boot reported
    // as enabled.
    if (!efi_failed(status) && (attributes & EFI_VARIABLE_NON_VOLATILE) == 0 && mok_state == 1) {
        return SECURE_BOOT_DISABLED;
    }
    stub_log("\0016UEFI Secure Boot is enabled.\n");
    return SECURE_BOOT_ENABLED;
}

// Builds one table from up to three sources in a fixed order: RNG bytes, the RandomSeed variable,
// then the seed of an earlier table. With 32 RNG bytes, a 64-byte variable and a 512-byte earlier
// seed, seed_room is 608 and table_size 612. The earlier table is wiped only after the new one is
// installed, so a failure on the way leaves it intact.
efi_status install_seed_table()
{
    u64 rng = 0;
    efi_status status = efi_locate_protocol(&EFI_RNG_PROTOCOL_GUID, &rng);
    u64 rng_bytes = !efi_failed(status) && rng != 0 ? SEED_RNG_BYTES : 0;
    u64 variable_size = 0;
    // With size 0 and no buffer this call only asks for the variable's length.
    efi_get_variable(wide(RANDOM_SEED_NAME), &seed_handoff_guid, nullptr, &variable_size, nullptr);
    if (rng_bytes == 0 && variable_size == 0) {
        return efi_failed(status) ? status : EFI_NOT_FOUND;
    }
    u64 previous = find_config_table(seed_handoff_guid);
    u32 previous_size = 0;
    // A larger earlier seed counts as size 0: it is not copied, and its table is neither wiped nor
    // freed here.
    if (previous != 0 && reinterpret_cast<const seed_table*>(previous)->size <= PREVIOUS_SEED_LIMIT) {
        previous_size = reinterpret_cast<const seed_table*>(previous)->size;
    }

    // Summed in 64 bits: a variable size near 4 GiB must not wrap the sum
    // into a small allocation that the seed bytes then overrun.
    u64 seed_room = rng_bytes + variable_size + previous_size;
    u64 table_size = sizeof(seed_table) + seed_room;
    u64 table = 0;
    // The limit also keeps the total within the table's u32 size field. ACPI reclaim memory stays
    // reserved after boot services end, until the operating system releases it.
    status = seed_room >= SEED_SIZE_LIMIT ? EFI_OUT_OF_RESOURCES
                                          : efi_allocate_pool(EfiACPIReclaimMemory, table_size, &table);
    if (efi_failed(status)) {
        stub_log("\0014WARNING: Failed to allocate memory for RNG seed.\n");
    } else {
        // Pool memory is not cleared by the firmware; nothing of it may
        // reach the kernel proper as seed.
        boot::memset(reinterpret_cast<void*>(table), 0, table_size);
        u8* seed = reinterpret_cast<u8*>(table) + sizeof(seed_table);
        u64 filled = 0;
        if (rng_bytes != 0) {
            status = get_rng(rng, &EFI_RNG_ALGORITHM_RAW, SEED_RNG_BYTES, seed);
            // Firmware without the raw algorithm gets a second request for its default one; other
            // failures go straight on to the variable.
            if (status == EFI_UNSUPPORTED) {
                status = get_rng(rng, nullptr, SEED_RNG_BYTES, seed);
            }
            if (!efi_failed(status)) {
                filled = SEED_RNG_BYTES;
            }
        }
        if (variable_size != 0) {
            u64 size = variable_size;
            status = efi_get_variable(wide(RANDOM_SEED_NAME), &seed_handoff_guid, nullptr, &size, seed + filled);
            // The variable is used only once it is gone, so the same bytes
            // are never offered to a later boot.
            if (!efi_failed(status)) {
                // Attributes 0 with size 0 delete the variable.
                status = efi_set_variable(wide(RANDOM_SEED_NAME), &seed_handoff_guid, 0, 0, nullptr);
            }
            if (!efi_failed(status)) {
                filled += variable_size;
            } else {
                // filled has not moved, so the earlier seed, if there is one, is copied to this
                // same place; clearing keeps the rejected bytes from lingering behind it.
                boot::memset(seed + filled, 0, variable_size);
            }
        }
        // An earlier seed alone does not justify a new table: without fresh bytes the old one
        // stays in place.
        if (filled != 0) {
            if (previous_size != 0) {
                boot::memcpy(seed + filled, reinterpret_cast<const u8*>(previous) + sizeof(seed_table),
                             previous_size);
                filled += previous_size;
            }
            // Only the bytes gathered are counted, so room reserved for a source that failed stays
            // outside the seed.
            reinterpret_cast<seed_table*>(table)->size = u32(filled);
            status = efi_install_configuration_table(&seed_handoff_guid, table);
            if (!efi_failed(status)) {
                hold_table(seed_handoff_guid, table, {.wipe_bytes = table_size});
                if (previous_size != 0) {
                    boot::memset(reinterpret_cast<u8*>(previous) + sizeof(seed_table), 0, previous_size);
                    free_pool_ref(&previous);
                }
                return EFI_SUCCESS;
            }
        }
        // The buffer may already hold seed bytes, so it is wiped before the pool gets it back.
        boot::memset(reinterpret_cast<void*>(table), 0, table_size);
        free_pool_ref(&table);
        stub_log("\0014WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\n");
    }
    if (previous != 0) {
        stub_log("\0014WARNING: Retaining bootloader-supplied seed only");
    }
    return status;
}
