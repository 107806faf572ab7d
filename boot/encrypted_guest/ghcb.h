// The Guest-Hypervisor Communication Block and the GHCB MSR protocol words
// (AMD GHCB specification layout), shared by the guest code, the simulated
// hypervisor of the host tests and the tests themselves.
#pragma once

#include "boot/core/types.h"

constexpr u32 MSR_GHCB = 0xc0010130;
constexpr u32 MSR_SEV_STATUS = 0xc0010131;

// MSR protocol: request or response code in bits 11:0, data in bits 63:12.
constexpr u64 GHCB_MSR_CODE_MASK = 0xfff;
constexpr u64 GHCB_MSR_SEV_INFO_RESPONSE = 0x001;
constexpr u64 GHCB_MSR_SEV_INFO_REQUEST = 0x002;
constexpr u64 GHCB_MSR_CPUID_REQUEST = 0x004;
constexpr u64 GHCB_MSR_CPUID_RESPONSE = 0x005;
constexpr u64 GHCB_MSR_REGISTER_GPA_REQUEST = 0x012;
constexpr u64 GHCB_MSR_REGISTER_GPA_RESPONSE = 0x013;
constexpr u64 GHCB_MSR_PAGE_STATE_REQUEST = 0x014;
constexpr u64 GHCB_MSR_PAGE_STATE_RESPONSE = 0x015;
constexpr u64 GHCB_MSR_RUN_VMPL_REQUEST = 0x016;
constexpr u64 GHCB_MSR_RUN_VMPL_RESPONSE = 0x017;
constexpr u64 GHCB_MSR_FEATURES_REQUEST = 0x080;
constexpr u64 GHCB_MSR_FEATURES_RESPONSE = 0x081;
constexpr u64 GHCB_MSR_TERMINATE_REQUEST = 0x100;

// Page-state operations of request 0x014 (bits 55:52).
constexpr u32 PAGE_STATE_PRIVATE = 1;
constexpr u32 PAGE_STATE_SHARED = 2;

// Hypervisor feature bits (response 0x081 shifted right by 12).
constexpr u64 HV_FEATURE_SNP = 1ull << 0;
constexpr u64 HV_FEATURE_SNP_RESTRICTED_INJECTION = 1ull << 2;
constexpr u64 HV_FEATURE_SNP_MULTI_VMPL = 1ull << 5;

// The protocol versions this guest speaks.
constexpr u16 GHCB_PROTOCOL_MIN = 1;
constexpr u16 GHCB_PROTOCOL_MAX = 2;

// Guest termination reason sets: 0 is the GHCB specification's, 1 ours.
constexpr u32 SEV_TERM_SET_GEN = 0;
constexpr u32 SEV_TERM_SET_BOOT = 1;
// Set 0 codes.
constexpr u32 GHCB_TERM_GENERAL = 0;
constexpr u32 GHCB_TERM_UNSUPPORTED_PROTOCOL = 1;
constexpr u32 GHCB_TERM_SNP_UNSUPPORTED = 2;
// Set 1 codes.
constexpr u32 BOOT_TERM_REGISTER = 0;
constexpr u32 BOOT_TERM_PAGE_STATE = 1;
constexpr u32 BOOT_TERM_PVALIDATE = 2;
constexpr u32 BOOT_TERM_SVSM_FEATURE = 3;
constexpr u32 BOOT_TERM_CPUID_PAGE = 4;
constexpr u32 BOOT_TERM_CPUID_HYPERVISOR = 5;
constexpr u32 BOOT_TERM_SECRETS_PAGE = 6;
constexpr u32 BOOT_TERM_NO_SVSM = 7;
constexpr u32 BOOT_TERM_SVSM_VMPL0 = 8;
constexpr u32 BOOT_TERM_SVSM_CAA = 9;

// Software exit codes of page-based calls (SVM exit codes as the GHCB
// specification passes them, plus its own).
constexpr u64 SVM_EXIT_EXCEPTION_BASE = 0x40;
constexpr u64 SVM_EXIT_RDTSC = 0x6e;
constexpr u64 SVM_EXIT_CPUID = 0x72;
constexpr u64 SVM_EXIT_IOIO = 0x7b;
constexpr u64 SVM_EXIT_RDTSCP = 0x87;
constexpr u64 SVM_VMGEXIT_TERM_REQUEST = 0x8000fffe;

// The GHCB page. Only the fields the stub uses are named; the gaps keep the
// published offsets. The hypervisor takes its address as a page frame.
struct alignas(4096) ghcb {
    u8 reserved_0[0x1f8];
    u64 rax;  // 0x1f8
    u8 reserved_200[0x108];
    u64 rcx;  // 0x308
    u64 rdx;  // 0x310
    u64 rbx;  // 0x318
    u8 reserved_320[0x70];
    u64 sw_exit_code;    // 0x390
    u64 sw_exit_info_1;  // 0x398
    u64 sw_exit_info_2;  // 0x3a0
    u64 sw_scratch;      // 0x3a8
    u8 reserved_3b0[0x38];
    u64 xcr0;             // 0x3e8
    u64 valid_bitmap[2];  // 0x3f0: bit n = the field at offset 8n holds a value
    u8 reserved_400[0x400];
    u8 shared_buffer[0x7f0];  // 0x800
    u8 reserved_ff0[0xa];
    u16 protocol_version;  // 0xffa
    u32 ghcb_usage;        // 0xffc
};
static_assert(sizeof(ghcb) == 4096);
static_assert(offsetof(ghcb, rax) == 0x1f8);
static_assert(offsetof(ghcb, rcx) == 0x308);
static_assert(offsetof(ghcb, rdx) == 0x310);
static_assert(offsetof(ghcb, rbx) == 0x318);
static_assert(offsetof(ghcb, sw_exit_code) == 0x390);
static_assert(offsetof(ghcb, sw_exit_info_1) == 0x398);
static_assert(offsetof(ghcb, sw_exit_info_2) == 0x3a0);
static_assert(offsetof(ghcb, sw_scratch) == 0x3a8);
static_assert(offsetof(ghcb, xcr0) == 0x3e8);
static_assert(offsetof(ghcb, valid_bitmap) == 0x3f0);
static_assert(offsetof(ghcb, shared_buffer) == 0x800);
static_assert(offsetof(ghcb, protocol_version) == 0xffa);
static_assert(offsetof(ghcb, ghcb_usage) == 0xffc);

constexpr u32 GHCB_SHARED_BUFFER_SIZE = sizeof(ghcb::shared_buffer);
constexpr u32 GHCB_USAGE_STANDARD = 0;

// Valid-bitmap bit of a save-area field: its offset divided by 8.
constexpr u32 ghcb_valid_bit(size_t field_offset) { return u32(field_offset / 8); }
constexpr u32 GHCB_VALID_RAX = ghcb_valid_bit(offsetof(ghcb, rax));
constexpr u32 GHCB_VALID_RCX = ghcb_valid_bit(offsetof(ghcb, rcx));
constexpr u32 GHCB_VALID_RDX = ghcb_valid_bit(offsetof(ghcb, rdx));
constexpr u32 GHCB_VALID_RBX = ghcb_valid_bit(offsetof(ghcb, rbx));
constexpr u32 GHCB_VALID_EXIT_CODE = ghcb_valid_bit(offsetof(ghcb, sw_exit_code));
constexpr u32 GHCB_VALID_EXIT_INFO_1 = ghcb_valid_bit(offsetof(ghcb, sw_exit_info_1));
constexpr u32 GHCB_VALID_EXIT_INFO_2 = ghcb_valid_bit(offsetof(ghcb, sw_exit_info_2));
constexpr u32 GHCB_VALID_SCRATCH = ghcb_valid_bit(offsetof(ghcb, sw_scratch));
constexpr u32 GHCB_VALID_XCR0 = ghcb_valid_bit(offsetof(ghcb, xcr0));
static_assert(GHCB_VALID_RAX == 63 && GHCB_VALID_RCX == 97 && GHCB_VALID_RDX == 98 &&
              GHCB_VALID_RBX == 99 && GHCB_VALID_EXIT_CODE == 114 && GHCB_VALID_EXIT_INFO_1 == 115 &&
              GHCB_VALID_EXIT_INFO_2 == 116 && GHCB_VALID_SCRATCH == 117 && GHCB_VALID_XCR0 == 125);

inline void ghcb_mark_valid(ghcb* page, u32 bit) { page->valid_bitmap[bit / 64] |= 1ull << (bit % 64); }
inline bool ghcb_is_valid(const ghcb* page, u32 bit) { return (page->valid_bitmap[bit / 64] >> (bit % 64)) & 1; }

// Results of a page-based hypervisor call and of the #VC handling steps.
constexpr int VC_DONE = 0;
constexpr int VC_HYPERVISOR_ERROR = 2;
constexpr int VC_DECODE_FAILED = 3;
constexpr int VC_FORWARD_EXCEPTION = 4;

// One CPUID question and its answer, passed between every CPUID routine of
// the encrypted-guest code.
struct cpuid_query {
    u32 leaf;
    u32 subleaf;
    u32 eax;
    u32 ebx;
    u32 ecx;
    u32 edx;
};

// Leaves whose answer depends on ECX (the subleaf): 0x4, 0x7, 0xB, 0xD, 0xF,
// 0x10, 0x12, 0x14, 0x17, 0x18, 0x1D, 0x1E, 0x1F, 0x24 and 0x8000001D.
constexpr u64 CPUID_SUBLEAF_LEAVES_MASK = 0x10e195a890ull;
constexpr bool cpuid_leaf_takes_subleaf(u32 leaf) {
    if (leaf >= 4 && leaf <= 0x24) return (CPUID_SUBLEAF_LEAVES_MASK >> leaf) & 1;
    return leaf == 0x8000001d;
}
