// The confidential-computing blob that the firmware or the boot loader hands
// an SEV-SNP guest, with the secrets page and the CPUID page it points to
// (AMD SEV-SNP firmware ABI layouts).
#pragma once

#include "boot/core/guid.h"
#include "boot/core/types.h"

struct boot_record;

struct cc_blob {
    u32 magic;
    u16 version;
    u16 reserved_6;
    u64 secrets_page_address;
    u32 secrets_page_length;
    u32 reserved_20;
    u64 cpuid_page_address;
    u32 cpuid_page_length;
    u32 reserved_36;
};
static_assert(sizeof(cc_blob) == 40);
static_assert(offsetof(cc_blob, magic) == 0);
static_assert(offsetof(cc_blob, version) == 4);
static_assert(offsetof(cc_blob, secrets_page_address) == 8);
static_assert(offsetof(cc_blob, secrets_page_length) == 16);
static_assert(offsetof(cc_blob, cpuid_page_address) == 24);
static_assert(offsetof(cc_blob, cpuid_page_length) == 32);

constexpr u32 CC_BLOB_MAGIC = 0x45444d41;  // "AMDE"
constexpr efi_guid cc_blob_guid = make_guid("067b1f5f-cf26-44c5-8554-93d777912d42");

// Fields of the secrets page that describe an SVSM.
constexpr u32 SECRETS_PAGE_SIZE = 4096;
constexpr u64 SECRETS_SVSM_SIZE = 0x148;          // u64
constexpr u64 SECRETS_SVSM_CALLING_AREA = 0x150;  // u64 physical address
constexpr u64 SECRETS_SVSM_GUEST_VMPL = 0x15c;    // u8

// The blob's full physical address as detection found it, 0 without one.
// The boot record's cc_blob_pointer has only 32 bits; the blob mapping
// after the self-copy needs the whole address, so it travels in
// initialised data.
extern u64 cc_blob_address;

// The blob of the record: the EFI configuration table under cc_blob_guid,
// else the first setup node of type 7 (its first 32-bit word; 0 = none).
// 0 when there is none.
u64 find_cc_blob(const boot_record* record);

// Takes the blob of an SEV-SNP guest into use: checks its magic, copies
// the CPUID page and, when the stub does not run at VMPL 0, reads the SVSM
// from the secrets page. Terminates the guest on a blob it cannot use.
void install_cc_blob(u64 blob_address);
