// The Secure Boot state for the boot record and the random seed handed over
// as a configuration table.
#pragma once

#include "boot/uefi/efi.h"

// The seed table of this image's hand-over; the one-time "RandomSeed"
// variable has the same vendor GUID.
constexpr efi_guid seed_handoff_guid = make_guid("1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b");
// Vendor of "MokSBStateRT", which a shim sets when its user turned
// validation off.
constexpr efi_guid mok_vendor_guid = make_guid("605dab50-e046-4300-abb6-3dd810dd8b23");

// The seed table: this count, then that many seed bytes.
struct [[gnu::packed]] seed_table {
    u32 size;
};
static_assert(sizeof(seed_table) == 4);
constexpr u32 SEED_RNG_BYTES = 32;
// A previous table is taken into the new one only up to this many bytes.
constexpr u32 PREVIOUS_SEED_LIMIT = 512;

constexpr u32 EFI_VARIABLE_NON_VOLATILE = 0x1;

// 1 undetermined, 2 disabled, 3 enabled (boot_record secure_boot_state).
u8 query_secure_boot();

// Collects random bytes and installs them as the seed table; the status is
// for the log only.
efi_status install_seed_table();

// GetVariable with the arguments unchanged.
efi_status read_variable(const u16* name, const efi_guid* vendor, u32* attributes, u64* data_size, void* data);
// size bytes from the firmware's RNG protocol with its default algorithm.
efi_status rng_read(u64 size, void* buffer);
