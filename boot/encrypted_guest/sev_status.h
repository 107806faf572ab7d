// Encryption state of the guest, shared by the encrypted-guest code and the
// page-table code.
#pragma once

#include "boot/core/types.h"

// The SEV status MSR (0xC0010131) as detection read it; bit 0 SEV, bit 1
// SEV-ES, bit 2 SEV-SNP, bit 11 Secure TSC. The 32-bit entry writes it
// before the image's self-copy, so it has C linkage and lives in
// initialised data.
extern "C" u64 memory_encryption_status;

// Scratch word of the encryption-bit read-back proofs (32- and 64-bit).
extern "C" u64 cbit_check_scratch;

constexpr u64 SEV_STATUS_SEV = 1ull << 0;
constexpr u64 SEV_STATUS_SEV_ES = 1ull << 1;
constexpr u64 SEV_STATUS_SEV_SNP = 1ull << 2;
constexpr u64 SEV_STATUS_SECURE_TSC = 1ull << 11;

// SEV status bits an SEV-SNP guest may have set (bits 0, 1, 2, 7, 8, 9, 11,
// 14, 17 and 23): the features this stub and the kernel it starts can run
// under. Any other set bit, bits 32-63 included, is an unsupported feature.
constexpr u64 SNP_ACCEPTED_FEATURES = 0x824b87;
