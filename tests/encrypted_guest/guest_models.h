// The machines that the detection tests run on: the guest kinds an AMD host
// offers (none, SEV, SEV-ES, SEV-SNP, SEV-SNP under an SVSM) set up on the
// fake processor and the simulated hypervisor as AMD's SEV documentation
// describes them, and a boot record carrying what a loader or the firmware
// hands over (EFI configuration table, setup nodes, confidential-computing
// blob with its CPUID and secrets pages) in stand-in physical memory.
#pragma once

#include <cstring>
#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

#include "boot/core/boot_record.h"
#include "boot/encrypted_guest/cc_blob.h"
#include "boot/encrypted_guest/ghcb.h"
#include "boot/encrypted_guest/sev_status.h"
#include "platform/fake_cpu/fake_cpu.h"
#include "platform/sev_hypervisor/sev_hypervisor.h"
#include "tests/paging/fake_physical_memory.h"

namespace guest_models {

enum class guest_kind { not_encrypted, sev, sev_es, snp, snp_under_svsm };

constexpr u32 ENCRYPTION_BIT = 51;
constexpr u32 MSR_SVSM_CALLING_AREA = 0xc001f000;
// CPUID 0x8000001F EAX of an SEV-SNP capable processor: SME, SEV, page
// flush MSR, SEV-ES, SEV-SNP, VMPL.
constexpr u32 SEV_CAPABLE_EAX = 0x3b;
constexpr u32 SVSM_PRESENT = 1u << 28;
constexpr u32 COHERENT_EVICTION = 1u << 31;
constexpr u32 RDRAND = 1u << 30;
constexpr u8 SVSM_GUEST_VMPL = 2;
constexpr u64 SVSM_CALLING_AREA = 0x7e000000;

inline u64 status_of(guest_kind kind) {
    switch (kind) {
    case guest_kind::not_encrypted: return 0;
    case guest_kind::sev: return SEV_STATUS_SEV;
    case guest_kind::sev_es: return SEV_STATUS_SEV | SEV_STATUS_SEV_ES;
    default: return SEV_STATUS_SEV | SEV_STATUS_SEV_ES | SEV_STATUS_SEV_SNP;
    }
}

// The processor and hypervisor of one guest kind. A guest without SEV-ES
// has no GHCB MSR, and only a guest under an SVSM has its calling-area MSR:
// the hypervisor answers both with #GP otherwise.
inline void make_guest(guest_kind kind, sev_sim::hypervisor& hv) {
    auto& p = fake_cpu::cpu();
    p.set_cpuid(0, {0x10, 0x68747541, 0x444d4163, 0x69746e65});
    p.set_cpuid(1, {0x00a00f11, 0, RDRAND, 0});
    p.set_cpuid(0x80000000, {0x80000021, 0, 0, 0});
    u32 svsm_bit = kind == guest_kind::snp_under_svsm ? SVSM_PRESENT : 0;
    p.set_cpuid(0x8000001f, {SEV_CAPABLE_EAX | svsm_bit, ENCRYPTION_BIT | COHERENT_EVICTION, 0, 0});
    p.msrs[MSR_SEV_STATUS] = status_of(kind);
    if (!(status_of(kind) & SEV_STATUS_SEV_ES)) p.faulting_msrs.insert(MSR_GHCB);
    if (kind == guest_kind::snp_under_svsm) p.msrs[MSR_SVSM_CALLING_AREA] = SVSM_CALLING_AREA;
    else p.faulting_msrs.insert(MSR_SVSM_CALLING_AREA);
    hv.snp_guest = kind == guest_kind::snp || kind == guest_kind::snp_under_svsm;
    hv.guest_vmpl = kind == guest_kind::snp_under_svsm ? SVSM_GUEST_VMPL : 0;
}

// A machine without SEV at all: none of the SEV MSRs exists.
inline void forbid_sev_msrs() {
    auto& p = fake_cpu::cpu();
    p.faulting_msrs.insert({MSR_SEV_STATUS, MSR_GHCB, MSR_SVSM_CALLING_AREA});
}

// Physical addresses of the hand-over structures below 4 GiB.
constexpr u64 SYSTEM_TABLE = 0x7f000000;
constexpr u64 CONFIG_TABLE = 0x7f001000;
constexpr u64 NODES = 0x7f002000;
constexpr u64 BLOB = 0x7f003000;
constexpr u64 CPUID_PAGE = 0x7f004000;
constexpr u64 SECRETS_PAGE = 0x7f005000;

// A boot record and the memory it points into.
struct handover {
    fake_physical_memory memory;
    std::unique_ptr<boot_record> record = std::make_unique<boot_record>();
    sev_sim::firmware_cpuid_page cpuid_page;

    handover() {
        std::memset(record.get(), 0, sizeof(boot_record));
        for (u64 base : {SYSTEM_TABLE, CONFIG_TABLE, NODES, BLOB, CPUID_PAGE, SECRETS_PAGE})
            memory.add_window(base, 0x1000);
    }

    // EFI firmware whose configuration table lists the given vendor tables.
    void efi_tables(std::initializer_list<std::pair<efi_guid, u64>> tables) {
        std::memcpy(record->firmware.loader_signature, "EL64", 4);
        record->firmware.fw_table_low = u32(SYSTEM_TABLE);
        memory.put<u64>(SYSTEM_TABLE + 0x68, tables.size());
        memory.put<u64>(SYSTEM_TABLE + 0x70, CONFIG_TABLE);
        u64 at = CONFIG_TABLE;
        for (const auto& [guid, address] : tables) {
            memory.put_bytes(at, guid.bytes, 16);
            memory.put<u64>(at + 16, address);
            at += 24;
        }
    }

    // Type-7 setup nodes, in list order, each holding a 32-bit blob address.
    void blob_nodes(const std::vector<u32>& addresses) {
        u64 at = NODES;
        record->header.setup_node_list = at;
        u32 left = u32(addresses.size());
        for (u32 address : addresses) {
            u64 next = --left ? at + 0x40 : 0;
            memory.put<u64>(at, next);
            memory.put<u32>(at + 8, SETUP_NODE_CC_BLOB);
            memory.put<u32>(at + 12, 4);
            memory.put<u32>(at + 16, address);
            at = next;
        }
    }

    // A valid blob naming the given CPUID page and secrets page.
    static cc_blob blob(u64 cpuid_page, u64 secrets_page) {
        cc_blob b{};
        b.magic = CC_BLOB_MAGIC;
        b.version = 1;
        b.cpuid_page_address = cpuid_page;
        b.cpuid_page_length = 4096;
        b.secrets_page_address = secrets_page;
        b.secrets_page_length = 4096;
        return b;
    }
    void put_blob(const cc_blob& b) { memory.put(BLOB, b); }

    // A CPUID page answering the SEV leaves as an SEV-SNP guest's firmware
    // would, and the secrets page of an SVSM.
    void fill_cpuid_page() {
        cpuid_page.add({0, 0, 0, 0, 0x10, 0, 0, 0});
        cpuid_page.add({1, 0, 0, 0, 0x00a00f11, 0, RDRAND, 0});
        cpuid_page.add({0x80000000, 0, 0, 0, 0x80000021, 0, 0, 0});
        cpuid_page.add({0x8000001f, 0, 0, 0, SEV_CAPABLE_EAX, ENCRYPTION_BIT | COHERENT_EVICTION, 0, 0});
        memory.put_bytes(CPUID_PAGE, cpuid_page.data(), 4096);
    }
    void fill_secrets_page(u64 svsm_size, u8 vmpl, u64 calling_area) {
        memory.put<u64>(SECRETS_PAGE + SECRETS_SVSM_SIZE, svsm_size);
        memory.put<u64>(SECRETS_PAGE + SECRETS_SVSM_CALLING_AREA, calling_area);
        memory.put<u8>(SECRETS_PAGE + SECRETS_SVSM_GUEST_VMPL, vmpl);
    }
    // A complete, valid blob handed over through a setup node.
    void snp_blob_by_node() {
        fill_cpuid_page();
        fill_secrets_page(0x400000, SVSM_GUEST_VMPL, SVSM_CALLING_AREA);
        put_blob(blob(CPUID_PAGE, SECRETS_PAGE));
        blob_nodes({u32(BLOB)});
    }
};

}  // namespace guest_models
