// Common set-up of the encrypted-guest tests: a fresh fake processor, a
// simulated hypervisor on it, and the guest globals back at their start
// values.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "boot/core/cpu_features.h"
#include "boot/core/ident_map.h"
#include "boot/encrypted_guest/boot_ghcb.h"
#include "boot/encrypted_guest/cc_blob.h"
#include "boot/encrypted_guest/cpuid_table.h"
#include "boot/encrypted_guest/ghcb_protocol.h"
#include "boot/encrypted_guest/page_state.h"
#include "boot/encrypted_guest/sev_detection.h"
#include "boot/encrypted_guest/sev_status.h"
#include "boot/uefi/unaccepted_memory.h"
#include "platform/fake_cpu/fake_cpu.h"
#include "platform/sev_hypervisor/sev_hypervisor.h"

class SevGuest : public ::testing::Test {
protected:
    void SetUp() override {
        hv.reset();  // its destructor unhooks the processor
        fake_cpu::reset();
        hv = std::make_unique<sev_sim::hypervisor>();
        ghcb_protocol_version = 0;
        memory_encryption_status = 0;
        svsm_vmpl = 0;
        svsm_calling_area_address = 0;
        evict_after_validate = 0;
        cpuid_page_copy = {};
        cpuid_std_max = cpuid_hyp_max = cpuid_ext_max = 0;
        memory_encryption_mask = 0;
        cbit_check_scratch = 0;
        cc_blob_address = 0;
        snp_active_cache = 0;
        active_ghcb = nullptr;
        unaccepted_memory_table_ptr = 0;
        stub_cpu_data = {};
    }
    void TearDown() override { hv.reset(); }

    u64 ghcb_msr() { return fake_cpu::cpu().msrs[MSR_GHCB]; }

    std::unique_ptr<sev_sim::hypervisor> hv;
};

// Runs code that must end the guest: the request reaches the hypervisor and
// the processor halts (the fake throws on HLT).
#define EXPECT_TERMINATES(statement, set, code)                                      \
    do {                                                                             \
        EXPECT_THROW(statement, fake_cpu::halted);                                   \
        ASSERT_TRUE(hv->terminated.has_value());                                     \
        EXPECT_EQ(hv->terminated->reason_set, u32(set));                             \
        EXPECT_EQ(hv->terminated->reason_code, u32(code));                           \
    } while (0)
