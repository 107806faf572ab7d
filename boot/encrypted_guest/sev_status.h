// Encryption state of the guest, shared by the encrypted-guest code and the
// page-table code.
#pragma once

#include "boot/core/types.h"

// The SEV status MSR (0xC0010131) as detection read it; bit 0 SEV, bit 1
// SEV-ES, bit 2 SEV-SNP, bit 11 Secure TSC. The 32-bit entry writes it
// before the image's self-copy, so it has C linkage and lives in
// initialised data.
extern "C" u64 memory_encryption_status;

constexpr u64 SEV_STATUS_SEV = 1ull << 0;
constexpr u64 SEV_STATUS_SEV_ES = 1ull << 1;
constexpr u64 SEV_STATUS_SEV_SNP = 1ull << 2;
constexpr u64 SEV_STATUS_SECURE_TSC = 1ull << 11;
