// What the boot paths ask of the encrypted-guest code: detection and set-up,
// the #VC handlers, the GHCB page's life, and memory acceptance with the
// unaccepted-memory table. The protected-mode head, the boot identity map,
// the unpacking driver and the UEFI stub call only these.
#pragma once

#include "boot/core/types.h"

struct boot_record;
struct boot_register_frame;
struct memmap_record;

// Reads CPUID, the SEV status MSR and the confidential-computing blob,
// negotiates the GHCB protocol and sets memory_encryption_mask; stops
// silently, as the 32-bit entry does, when the encryption bit lies below bit
// 32, where page-table entries have no room for it. Called by the
// 64-bit entry right after its first interrupt table is loaded (record may be
// null on the UEFI path before a record exists).
void detect_encrypted_guest(boot_record* record);

// Proves the encryption bit by a write and read-back through the table tree
// at top_table; returns top_table, halts on a mismatch.
u64 verify_encryption_bit(u64 top_table);

// In an SEV-SNP guest maps the confidential-computing blob and its CPUID
// page into the boot map, then proves the encryption bit through the tree at
// top_table; returns top_table.
u64 map_snp_blob_regions(u64 top_table);

// Stops the guest when the SEV status holds an SNP feature this stub does not
// support; returns otherwise.
void terminate_on_unsupported_snp_features();

// The SEV status MSR, or 0 when CPUID reports no SEV.
u64 current_sev_status_msr();

// The set bits of status that an SNP guest may not have; 0 unless status
// says SNP is active.
u64 unsupported_snp_features(u64 status);

// True once the SEV status says SNP is active (the answer is cached).
bool is_snp_guest_now();

// The stub's GHCB page: set up on the first #VC that needs it, torn down
// before the kernel proper is entered.
bool setup_boot_ghcb();
void teardown_boot_ghcb();
bool is_ghcb_page(u64 address);

// True when RDRAND exists; halts otherwise.
bool require_rdrand();

// #VC handler bodies, called by the boot exception entry stubs with the
// saved register frame and the exit code the processor pushed.
extern "C" void vc_handler_without_ghcb(boot_register_frame* frame, u64 exit_code);
extern "C" void vc_handler_with_ghcb(boot_register_frame* frame, u64 exit_code);

// Accepts physical [start, end); halts when the platform offers no way to.
void accept_memory_range(u64 start, u64 end);

// Boot-loader path: finds a version-1 unaccepted-memory table left by the
// firmware and makes it current.
bool find_unaccepted_memory_table();

// Accepts every still-unaccepted unit of the current table that overlaps
// [start, start + length); nothing when there is no table.
void accept_pending_range(u64 start, u64 length);

// UEFI path: builds or adopts the table from the first count descriptors of
// map (an EFI status, 0 on success), then records each type-15 range after
// boot services are gone.
u64 build_unaccepted_table(u32 count, memmap_record* map);
void record_unaccepted_range(u64 start, u64 end);

// 32-bit protected-mode routines of the 32-bit entry (plain cdecl: arguments
// on the stack, result in EAX, EBX/ESI/EDI/EBP preserved; position
// independent, in encryption_bit32.S):
//   install_idt_32()            the 32-bit table with its #VC gate, loaded
//   encryption_bit_position()   0-63, 0 when memory is not encrypted
//   verify_encryption_bit_32()  returns when the bit is proven or absent
