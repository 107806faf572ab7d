// Detection state of the encrypted-guest code beyond the SEV status.
#pragma once

#include "boot/core/types.h"

// 1 once is_snp_guest_now has seen SEV-SNP active.
extern u8 snp_active_cache;

// CPUID leaf 0x8000001F: EAX bit 1 SEV, bit 28 SVSM present; EBX bits 5:0
// the encryption-bit position, bit 31 coherent eviction of encrypted pages.
constexpr u32 CPUID_SEV_LEAF = 0x8000001f;
constexpr u32 CPUID_SEV_SUPPORTED = 1u << 1;
constexpr u32 CPUID_SVSM_PRESENT = 1u << 28;
constexpr u32 CPUID_ENCRYPTION_BIT_MASK = 0x3f;
constexpr u32 CPUID_COHERENT_EVICTION = 1u << 31;

// True when CPUID offers leaf 0x8000001F and reports SEV there.
bool sev_reported_by_cpuid();
