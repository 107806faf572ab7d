// Encrypted-guest detection and set-up against the fake processor and the
// simulated hypervisor: the guest kinds of an AMD host, the processor models
// QEMU offers, the confidential-computing blob in its hand-over forms, every
// refusal, the SNP answers for the UEFI stub and memory acceptance, the
// encryption-bit proof and the life of the stub's GHCB page.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "boot/encrypted_guest/encrypted_guest.h"
#include "tests/encrypted_guest/console_capture.h"
#include "tests/encrypted_guest/fake_identity_map.h"
#include "tests/encrypted_guest/guest_models.h"
#include "tests/encrypted_guest/sev_fixture.h"

namespace {

using namespace guest_models;

constexpr u64 MASK = 1ull << ENCRYPTION_BIT;

// Gathers the state that detection touches: fake processor and simulated hypervisor from the base,
// the boot record and blob memory in h, the page-service log and the printed text. SetUp does not
// clear the console, so a test that checks for silence does so itself.
class Detection : public SevGuest {
protected:
    // Every set-up starts from a fresh processor, hypervisor, hand-over
    // memory and page-service log, so a table row may call it again.
    void SetUp() override {
        SevGuest::SetUp();
        fake_identity_map::reset();
        // The old hand-over is destroyed first. A plain assignment would build the second while
        // the first still exists, although both use the same fixed addresses, such as BLOB.
        h.reset();
        h = std::make_unique<handover>();
    }

    // MSR-protocol request codes the guest sent, in order.
    std::vector<u64> request_codes() const {
        std::vector<u64> codes;
        for (const auto& e : hv->msr_log) codes.push_back(e.request & 0xfff);
        return codes;
    }
    bool rmpadjust_ran() const {
        return std::any_of(hv->events.begin(), hv->events.end(),
                           [](const std::string& e) { return e.rfind("rmpadjust", 0) == 0; });
    }

    std::unique_ptr<handover> h;
    console_capture console;
};

TEST_F(Detection, GuestKindsGiveStatusMaskProtocolAndSvsm) {
    struct Case {
        const char* name;
        guest_kind kind;
        bool blob;
        u64 status;
        u64 mask;
        u16 version;
        std::vector<u64> requests;
        u8 svsm_vmpl;
        bool cpuid_page;
    };
    const u64 snp = status_of(guest_kind::snp);
    // Requests build up with the guest kind: plain SEV sends none, SEV-ES negotiates the version
    // (0x002), and SNP also asks for the hypervisor's features (0x080). The mask does not depend
    // on the protocol, and an SNP guest without a blob still gets its status but no CPUID page.
    const Case cases[] = {
        {"not encrypted", guest_kind::not_encrypted, false, 0, 0, 0, {}, 0, false},
        {"SEV", guest_kind::sev, false, 0x1, MASK, 0, {}, 0, false},
        {"SEV-ES", guest_kind::sev_es, false, 0x3, MASK, 2, {0x002}, 0, false},
        {"SNP with blob", guest_kind::snp, true, snp, MASK, 2, {0x002, 0x080}, 0, true},
        {"SNP without blob", guest_kind::snp, false, snp, MASK, 2, {0x002, 0x080}, 0, false},
        {"SNP under SVSM", guest_kind::snp_under_svsm, true, snp, MASK, 2, {0x002, 0x080}, SVSM_GUEST_VMPL, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        make_guest(c.kind, *hv);
        hv->features = HV_FEATURE_SNP | HV_FEATURE_SNP_MULTI_VMPL;
        if (c.blob) h->snp_blob_by_node();
        // A stale value, so the checks show that detection overwrites the field with the blob's
        // address or with 0.
        h->record->cc_blob_pointer = 0xdead;

        detect_encrypted_guest(h->record.get());

        EXPECT_EQ(memory_encryption_status, c.status);
        EXPECT_EQ(memory_encryption_mask, c.mask);
        EXPECT_EQ(ghcb_protocol_version, c.version);
        EXPECT_EQ(request_codes(), c.requests);
        EXPECT_EQ(svsm_vmpl, c.svsm_vmpl);
        EXPECT_EQ(cpuid_page_copy.count != 0, c.cpuid_page);
        EXPECT_EQ(h->record->cc_blob_pointer, c.blob ? u32(BLOB) : 0u);
        EXPECT_EQ(cc_blob_address, c.blob ? BLOB : 0u);
        EXPECT_EQ(rmpadjust_ran(), c.blob);
        EXPECT_FALSE(hv->terminated);
        if (c.svsm_vmpl) {
            EXPECT_EQ(svsm_calling_area_address, SVSM_CALLING_AREA);
            snp_cpuid_entry* leaf = std::find_if(std::begin(cpuid_page_copy.entries), std::end(cpuid_page_copy.entries),
                                                 [](const snp_cpuid_entry& e) { return e.leaf == 0x8000001f; });
            EXPECT_TRUE(leaf->eax & SVSM_PRESENT);
        }
    }
}

TEST_F(Detection, EncryptionBitBelow32StopsSilentlyAsThe32BitEntryDoes) {
    // Below bit 32 the bit would fall on a table flag (0-11) or a low
    // address bit of every entry.
    struct Case {
        guest_kind kind;
        u32 position;
        bool stops;
    };
    // 31 and 32 are the two sides of the limit, and 63 is the highest bit the mask can hold.
    const Case cases[] = {
        {guest_kind::sev, 0, true},     {guest_kind::sev, 1, true},     {guest_kind::sev, 5, true},
        {guest_kind::sev, 12, true},    {guest_kind::sev_es, 31, true}, {guest_kind::sev, 32, false},
        {guest_kind::sev_es, 47, false}, {guest_kind::sev, 51, false},  {guest_kind::sev, 63, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.position);
        SetUp();
        make_guest(c.kind, *hv);
        auto& p = fake_cpu::cpu();
        // EBX carries the position in its low bits next to the eviction flag, so detection has to
        // cut the position out: 47 must give a mask of 1 << 47 although the flag is set.
        p.set_cpuid(0x8000001f, {SEV_CAPABLE_EAX, c.position | COHERENT_EVICTION, 0, 0});
        p.interrupt_flag = true;
        console.clear();
        if (c.stops) {
            EXPECT_THROW(detect_encrypted_guest(h->record.get()), fake_cpu::halted);
            // The mask must still be 0 at the stop: it is published after the position has been
            // checked.
            EXPECT_EQ(memory_encryption_mask, 0u);
            EXPECT_FALSE(p.interrupt_flag);
            EXPECT_EQ(console.printed(), "");
        } else {
            detect_encrypted_guest(h->record.get());
            EXPECT_EQ(memory_encryption_mask, 1ull << c.position);
        }
    }
}

TEST_F(Detection, QemuModelsDetectNothingAndTouchNoSevMsr) {
    using fake_cpu::qemu_model;
    for (qemu_model model : {qemu_model::qemu64, qemu_model::epyc, qemu_model::epyc_milan, qemu_model::max}) {
        SCOPED_TRACE(int(model));
        SetUp();
        fake_cpu::use_qemu_model(fake_cpu::cpu(), model);
        forbid_sev_msrs();
        // The out-of-range answer of these models has the "SEV" bit set:
        // only the range check keeps detection off.
        if (model != qemu_model::qemu64) {
            EXPECT_TRUE(raw_cpuid(0x8000001f, 0).eax & 2);
        }
        // A usable blob and a stale pointer are put in place to show that neither matters without
        // SEV: the blob goes unused, no halt follows, and the record's field is cleared to 0.
        h->snp_blob_by_node();
        h->record->cc_blob_pointer = 0x1234;

        detect_encrypted_guest(h->record.get());

        EXPECT_EQ(h->record->cc_blob_pointer, 0u);
        EXPECT_EQ(memory_encryption_status, 0u);
        EXPECT_EQ(memory_encryption_mask, 0u);
        EXPECT_EQ(cpuid_page_copy.count, 0u);
        EXPECT_EQ(current_sev_status_msr(), 0u);
        EXPECT_FALSE(is_snp_guest_now());
        EXPECT_EQ(unsupported_snp_features(current_sev_status_msr()), 0u);
        EXPECT_TRUE(hv->msr_log.empty());
        EXPECT_FALSE(rmpadjust_ran());
    }
}

TEST_F(Detection, WithoutRecordNothingIsLookedUp) {
    make_guest(guest_kind::snp, *hv);
    // A null record is allowed. Status detection goes on as usual, but with nowhere to look for a
    // blob its address stays 0 and the RMPADJUST probe is left out.
    detect_encrypted_guest(nullptr);
    EXPECT_EQ(memory_encryption_status, status_of(guest_kind::snp));
    EXPECT_EQ(cc_blob_address, 0u);
    EXPECT_FALSE(rmpadjust_ran());
}

TEST_F(Detection, BlobIsFoundInTheEfiTableElseTheFirstType7Node) {
    constexpr u64 OTHER = BLOB + 0x800;
    struct Case {
        const char* name;
        bool efi_entry;
        std::vector<u32> nodes;
        u64 found;
    };
    // The search takes the EFI table first, then the first matching setup node, and that node is
    // final. A first node of 0 therefore yields 0 even with BLOB in the second.
    const Case cases[] = {
        {"EFI table wins over a node", true, {u32(OTHER)}, BLOB},
        {"node when the EFI table has none", false, {u32(BLOB)}, BLOB},
        {"first node's 0 means none", false, {0, u32(BLOB)}, 0},
        {"first node decides", false, {u32(OTHER), u32(BLOB)}, OTHER},
        {"no node, no table", false, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The wanted entry comes second, behind a table with another GUID, so the search must
        // compare GUIDs and walk on.
        if (c.efi_entry) h->efi_tables({{make_guid("00000000-0000-0000-0000-000000000001"), 0x1000},
                                           {cc_blob_guid, BLOB}});
        else h->efi_tables({{make_guid("00000000-0000-0000-0000-000000000001"), 0x1000}});
        h->blob_nodes(c.nodes);
        if (c.nodes.empty()) h->record->header.setup_node_list = 0;
        EXPECT_EQ(find_cc_blob(h->record.get()), c.found);
    }
}

TEST_F(Detection, BlobAbove4GiBKeepsItsWholeAddressForTheMapping) {
    make_guest(guest_kind::snp, *hv);
    h->fill_cpuid_page();
    // Host memory lies above 4 GiB and reads as itself.
    auto high = std::make_unique<cc_blob>(handover::blob(CPUID_PAGE, SECRETS_PAGE));
    u64 high_address = reinterpret_cast<u64>(high.get());
    // Guards the premise: an allocation below 4 GiB would make the checks that follow meaningless,
    // so the test stops here.
    ASSERT_GT(high_address >> 32, 0u);
    h->efi_tables({{cc_blob_guid, high_address}});

    detect_encrypted_guest(h->record.get());

    EXPECT_EQ(cc_blob_address, high_address);
    // The record's 32-bit field cannot name it; a truncated address would
    // point the kernel at unrelated memory.
    EXPECT_EQ(h->record->cc_blob_pointer, 0u);
    // The function hands back the table address it was given, after mapping what the blob names
    // and running the read-back proof on it.
    EXPECT_EQ(map_snp_blob_regions(0x5000), 0x5000u);
    char expected_blob[64], expected_page[64];
    std::snprintf(expected_blob, sizeof expected_blob, "map 0x%llx-0x%llx", (unsigned long long)high_address,
                  (unsigned long long)(high_address + 40));
    std::snprintf(expected_page, sizeof expected_page, "map 0x%llx-0x%llx", (unsigned long long)CPUID_PAGE,
                  (unsigned long long)(CPUID_PAGE + 4096));
    // Order counts in this comparison: the blob first, then the CPUID page. The secrets page is
    // not among the mappings.
    EXPECT_EQ(fake_identity_map::map().calls, (std::vector<std::string>{expected_blob, expected_page}));
}

TEST_F(Detection, BlobMappingOnlyForSnpWithABlobAndAlwaysTheProof) {
    struct Case {
        guest_kind kind;
        bool blob;
        size_t mappings;
    };
    const Case cases[] = {
        {guest_kind::snp, true, 2}, {guest_kind::snp, false, 0}, {guest_kind::sev_es, false, 0},
        {guest_kind::not_encrypted, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.kind) * 10 + c.blob);
        SetUp();
        make_guest(c.kind, *hv);
        if (c.blob) h->snp_blob_by_node();
        detect_encrypted_guest(h->record.get());
        fake_cpu::cpu().tables_read_through.clear();
        EXPECT_EQ(map_snp_blob_regions(0x9000), 0x9000u);
        EXPECT_EQ(fake_identity_map::map().calls.size(), c.mappings);
        // The read-back proof runs whenever memory is encrypted.
        EXPECT_EQ(fake_cpu::cpu().tables_read_through.size(), memory_encryption_mask ? 1u : 0u);
    }
}

TEST_F(Detection, BlobWithoutSnpStatusHaltsBeforeAnySnpStep) {
    for (guest_kind kind : {guest_kind::not_encrypted, guest_kind::sev, guest_kind::sev_es}) {
        SCOPED_TRACE(int(kind));
        SetUp();
        make_guest(kind, *hv);
        h->snp_blob_by_node();
        // RMPADJUST would raise #UD here (the fake throws), and a
        // termination through the GHCB MSR would not reach anyone.
        EXPECT_HALTS_WITH(console, detect_encrypted_guest(h->record.get()),
                          "SEV-SNP supported indicated by CC blob, but not SEV status MSR.");
        EXPECT_FALSE(rmpadjust_ran());
        // SEV-ES normally sends a version request, so the empty MSR log also places this check
        // ahead of the negotiation.
        EXPECT_TRUE(hv->msr_log.empty());
        EXPECT_EQ(cpuid_page_copy.count, 0u);
    }
}

TEST_F(Detection, UnusableBlobsEndTheGuest) {
    struct Case {
        const char* name;
        void (*spoil)(handover&);
        u32 set, code;
    };
    // Each row spoils one field of an otherwise good hand-over. Within the blob the secrets page's
    // address is at +8 and its size at +16, the CPUID page's address at +24 and its size at +32.
    // 4095 is one byte short of a page, and 65 entries are one more than the table holds. The last
    // three rows change the secrets page instead. The calling-area row must stay last, since the
    // check after the loop reads the VMPL it left behind.
    const Case cases[] = {
        {"wrong magic", [](handover& m) { m.memory.put<u32>(BLOB, 0x45444d42); }, 0, 2},
        {"no CPUID page", [](handover& m) { m.memory.put<u64>(BLOB + 24, 0); }, 1, 4},
        {"CPUID page of 4095 bytes", [](handover& m) { m.memory.put<u32>(BLOB + 32, 4095); }, 1, 4},
        {"CPUID page with 0 entries", [](handover& m) { m.memory.put<u32>(CPUID_PAGE, 0); }, 1, 4},
        {"CPUID page with 65 entries", [](handover& m) { m.memory.put<u32>(CPUID_PAGE, 65); }, 1, 4},
        {"no secrets page", [](handover& m) { m.memory.put<u64>(BLOB + 8, 0); }, 1, 6},
        {"secrets page of 4095 bytes", [](handover& m) { m.memory.put<u32>(BLOB + 16, 4095); }, 1, 6},
        {"SVSM size 0", [](handover& m) { m.fill_secrets_page(0, SVSM_GUEST_VMPL, SVSM_CALLING_AREA); }, 1, 7},
        {"guest VMPL 0", [](handover& m) { m.fill_secrets_page(0x1000, 0, SVSM_CALLING_AREA); }, 1, 8},
        {"calling area not page aligned", [](handover& m) { m.fill_secrets_page(0x1000, 3, 0x1234800); }, 1, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        make_guest(guest_kind::snp_under_svsm, *hv);
        h->snp_blob_by_node();
        c.spoil(*h);
        EXPECT_TERMINATES(detect_encrypted_guest(h->record.get()), c.set, c.code);
        // The MSR protocol carries the request: no GHCB page exists yet.
        EXPECT_FALSE(hv->terminated->through_ghcb);
    }
    // The VMPL is taken before the calling area is checked.
    EXPECT_EQ(svsm_vmpl, 3);
}

TEST_F(Detection, SvsmCallingAreaOnAPageBoundaryIsTaken) {
    make_guest(guest_kind::snp_under_svsm, *hv);
    hv->features = HV_FEATURE_SNP | HV_FEATURE_SNP_MULTI_VMPL;
    h->snp_blob_by_node();
    // Replaces the secrets page that snp_blob_by_node prepared. VMPL 1 is the lowest level
    // accepted, 0 being refused, and 0x1234000 is the refused 0x1234800 moved to a page boundary.
    h->fill_secrets_page(0x1000, 1, 0x1234000);
    detect_encrypted_guest(h->record.get());
    EXPECT_FALSE(hv->terminated);
    EXPECT_EQ(svsm_vmpl, 1);
    EXPECT_EQ(svsm_calling_area_address, 0x1234000u);
}

TEST_F(Detection, OnlyAPermissionRefusalOfRmpadjustMeansAnSvsm) {
    struct Case {
        const char* name;
        u32 result;
        bool svsm;
        bool terminated;
    };
    // Success and a size mismatch both mean the guest itself holds VMPL 0, and a permission
    // failure means that something above it does. A bad-input failure tells neither, so the guest
    // ends with set 0, code 2.
    const Case cases[] = {
        {"done: VMPL 0", 0, false, false},
        {"size mismatch: a 2 MiB RMP entry at VMPL 0", sev_sim::RMPADJUST_FAIL_SIZEMISMATCH, false, false},
        {"permission refused: an SVSM runs above", sev_sim::RMPADJUST_FAIL_PERMISSION, true, false},
        {"bad input: undecidable", sev_sim::RMPADJUST_FAIL_INPUT, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        make_guest(guest_kind::snp, *hv);
        hv->features = HV_FEATURE_SNP | HV_FEATURE_SNP_MULTI_VMPL;
        h->snp_blob_by_node();
        // The probe is aimed at the guest's own ghcb_page, and results are keyed by page number,
        // hence the shift by 12.
        hv->rmpadjust_results[reinterpret_cast<u64>(&ghcb_page) >> 12] = c.result;
        if (c.terminated) {
            EXPECT_TERMINATES(detect_encrypted_guest(h->record.get()), 0, 2);
            continue;
        }
        detect_encrypted_guest(h->record.get());
        EXPECT_FALSE(hv->terminated);
        EXPECT_EQ(svsm_vmpl != 0, c.svsm);
    }
}

TEST_F(Detection, BlobWhoseCpuidPageDeniesSevHalts) {
    make_guest(guest_kind::snp, *hv);
    // The fourth entry of the page is changed next: after a 16-byte header each entry takes 48
    // bytes and its EAX is 24 bytes in, so the write lands at 16 + 144 + 24 = 184.
    h->snp_blob_by_node();
    // CPUID of an SNP guest is answered from the CPUID page once it exists;
    // this page says no SEV.
    h->memory.put<u32>(CPUID_PAGE + 16 + 3 * 48 + 24, 0);
    // Mimics that switch of source: on -95 the table gives no answer yet, and the leaves set on
    // the fake processor are used instead, with zeroes for an unknown leaf. Detection thus sees
    // SEV support at first and loses it once the page is in use.
    fake_cpu::cpu().on_cpuid = [](u32 leaf, u32 subleaf) {
        cpuid_query q = {leaf, subleaf, 0, 0, 0, 0};
        if (cpuid_from_table(cpuid_via_msr_or_terminate, nullptr, &q) == -95) {
            const auto& leaves = fake_cpu::cpu().cpuid_leaf;
            auto it = leaves.find(leaf);
            return it == leaves.end() ? cpuid_regs{0, 0, 0, 0} : it->second;
        }
        return cpuid_regs{q.eax, q.ebx, q.ecx, q.edx};
    };
    EXPECT_HALTS_WITH(console, detect_encrypted_guest(h->record.get()),
                      "SEV-SNP support indicated by CC blob, but not CPUID.");
}

TEST_F(Detection, HypervisorsThatCannotServeTheGuestAreRefused) {
    struct Case {
        const char* name;
        guest_kind kind;
        u16 version_min, version_max;
        u64 features;
        bool features_wrong_code;
        u32 set, code;
    };
    // Version failures end with set 0, code 1, SNP feature failures with set 0, code 2. Feature
    // word 0x20 lacks bit 0, the SNP feature, while the SVSM row's 1 has it and fails later, on
    // the multi-VMPL bit, with set 1, code 3. SNP at version 1 fails because features cannot be
    // queried below version 2.
    const Case cases[] = {
        {"SEV-ES, versions 3-5", guest_kind::sev_es, 3, 5, 1, false, 0, 1},
        {"SEV-ES, highest version 0", guest_kind::sev_es, 0, 0, 1, false, 0, 1},
        {"SNP at version 1", guest_kind::snp, 1, 1, 1, false, 0, 2},
        {"SNP feature missing", guest_kind::snp, 1, 2, 0x20, false, 0, 2},
        {"feature answer with a wrong code", guest_kind::snp, 1, 2, 1, true, 0, 2},
        {"SVSM without the multi-VMPL feature", guest_kind::snp_under_svsm, 1, 2, 1, false, 1, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        make_guest(c.kind, *hv);
        hv->version_min = c.version_min;
        hv->version_max = c.version_max;
        hv->features = c.features;
        // Holds 0x21 from bit 12 on, so the SNP bit is present and the wrong code 0x082 alone must
        // make the query fail.
        if (c.features_wrong_code) hv->msr_override[0x080] = [](u64) -> u64 { return 0x21000 | 0x082; };
        if (c.kind == guest_kind::snp_under_svsm) h->snp_blob_by_node();
        EXPECT_TERMINATES(detect_encrypted_guest(h->record.get()), c.set, c.code);
        // The mask is set after these checks; a guest that was refused has not published one.
        EXPECT_EQ(memory_encryption_mask, 0u);
    }
}

TEST_F(Detection, EvictionAfterValidationFollowsCpuid) {
    make_guest(guest_kind::snp, *hv);
    // Eviction is needed when the coherent-eviction flag is missing from EBX. The value is
    // computed again by current_sev_status_msr, which is why the second half can change CPUID and
    // call that instead of detecting anew.
    fake_cpu::cpu().set_cpuid(0x8000001f, {SEV_CAPABLE_EAX, ENCRYPTION_BIT, 0, 0});
    detect_encrypted_guest(h->record.get());
    EXPECT_EQ(evict_after_validate, 1);
    fake_cpu::cpu().set_cpuid(0x8000001f, {SEV_CAPABLE_EAX, ENCRYPTION_BIT | COHERENT_EVICTION, 0, 0});
    EXPECT_EQ(current_sev_status_msr(), status_of(guest_kind::snp));
    EXPECT_EQ(evict_after_validate, 0);
}

TEST_F(Detection, UnsupportedSnpFeaturesAreTheBitsOutsideTheAcceptedSet) {
    struct Case {
        u64 status, unsupported;
    };
    // 0x17 is the SNP status 0x7 plus bit 4, so 0x10 is reported, while 0x824b87 holds accepted
    // bits alone and gives 0. In the last row bits 3 and 63 come back together: the result is the
    // whole set, not the first hit.
    constexpr Case cases[] = {
        {0x17, 0x10},
        {0x10000000007ull, 0x10000000000ull},
        {0x824b87, 0},
        {0xfffffffffffffffbull, 0},  // bit 2 clear: not an SNP guest
        {0x7 | (1ull << 3) | (1ull << 63), (1ull << 3) | (1ull << 63)},
    };
    for (const Case& c : cases) EXPECT_EQ(unsupported_snp_features(c.status), c.unsupported) << std::hex << c.status;
}

TEST_F(Detection, SnpAnswerForAcceptanceFindsAnSvsmThroughCpuidOnly) {
    make_guest(guest_kind::snp_under_svsm, *hv);
    // Asked without detection having run, so no secrets page has been read. The level is recorded
    // as 0xff, where detection would have stored the level from that page.
    EXPECT_TRUE(is_snp_guest_now());
    EXPECT_EQ(svsm_vmpl, 0xff);
    EXPECT_EQ(svsm_calling_area_address, SVSM_CALLING_AREA);
    // The answer is kept: nothing is read a second time.
    forbid_sev_msrs();
    // With the leaves gone, a second look at CPUID would find no SEV; true can come from the kept
    // answer alone.
    fake_cpu::cpu().cpuid_leaf.clear();
    EXPECT_TRUE(is_snp_guest_now());

    SetUp();
    make_guest(guest_kind::snp, *hv);
    EXPECT_TRUE(is_snp_guest_now());
    EXPECT_EQ(svsm_vmpl, 0);  // its calling-area MSR faults: never read

    for (guest_kind kind : {guest_kind::not_encrypted, guest_kind::sev, guest_kind::sev_es}) {
        SetUp();
        make_guest(kind, *hv);
        EXPECT_FALSE(is_snp_guest_now());
        EXPECT_EQ(snp_active_cache, 0);
    }
}

TEST_F(Detection, UnsupportedFeaturesStopTheGuestWithTheBits) {
    constexpr u64 UNSUPPORTED = 1ull << 40;
    struct Case {
        const char* name;
        u64 status;
        u16 version;
        int clear_result;
        bool stopped, through_ghcb;
        std::vector<std::string> page_calls;
    };
    const u64 snp = status_of(guest_kind::snp);
    // The report goes through the page when version 2 is in force and the page can be shared. The
    // other two stopping rows fall back to the MSR protocol, which has no room for the unsupported
    // bits. Just the number of page_calls is compared, so their text is a label.
    const Case cases[] = {
        {"nothing unsupported", snp, 2, 0, false, false, {}},
        {"not SNP", 0x3 | UNSUPPORTED, 2, 0, false, false, {}},
        {"version 1: MSR protocol", snp | UNSUPPORTED, 1, 0, true, false, {}},
        {"GHCB page set up for the report", snp | UNSUPPORTED, 2, 0, true, true, {"clear"}},
        {"GHCB page impossible: MSR protocol", snp | UNSUPPORTED, 2, -12, true, false, {"clear"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        fake_identity_map::reset();
        fake_identity_map::map().clear_result = c.clear_result;
        memory_encryption_status = c.status;
        ghcb_protocol_version = c.version;
        if (!c.stopped) {
            terminate_on_unsupported_snp_features();
            EXPECT_FALSE(hv->terminated);
            continue;
        }
        EXPECT_TERMINATES(terminate_on_unsupported_snp_features(), 0, 2);
        EXPECT_EQ(hv->terminated->through_ghcb, c.through_ghcb);
        EXPECT_EQ(hv->terminated->additional, c.through_ghcb ? UNSUPPORTED : 0);
        EXPECT_EQ(fake_identity_map::map().calls.size(), c.page_calls.size());
    }
}

TEST_F(Detection, EncryptionBitProofReadsBackThroughTheNewTables) {
    auto& p = fake_cpu::cpu();
    constexpr u64 CR4_GLOBAL = 1ull << 7;
    p.cr4 = 0x20 | CR4_GLOBAL;
    // Nothing to prove without encryption.
    EXPECT_EQ(verify_encryption_bit(0x7000), 0x7000u);
    EXPECT_TRUE(p.tables_read_through.empty());

    memory_encryption_status = 0x3;
    memory_encryption_mask = MASK;
    // RDRAND may fail for a moment; two empty answers force the retry, and the third value must be
    // the one that ends up in cbit_check_scratch.
    p.rdrand_answers = {std::nullopt, std::nullopt, 0x0123456789abcdefull};
    u64 cr4_during = 0;
    // Runs at the read through the new table, the moment at which CR4 must have global pages off.
    // Global TLB entries survive a change of CR3, so leaving the bit on could let an old
    // translation answer and prove nothing.
    p.on_read_through_table = [&](u64, u64 stored) {
        cr4_during = p.cr4;
        return stored;
    };
    EXPECT_EQ(verify_encryption_bit(0x7000), 0x7000u);
    EXPECT_EQ(p.tables_read_through, (std::vector<u64>{0x7000}));
    EXPECT_EQ(cbit_check_scratch, 0x0123456789abcdefull);
    EXPECT_EQ(cr4_during & CR4_GLOBAL, 0u);
    EXPECT_EQ(p.cr4, 0x20 | CR4_GLOBAL);

    // A wrong encryption bit reads ciphertext: the processor stops with no
    // usable stack.
    p.on_read_through_table = [](u64, u64 stored) { return ~stored; };
    EXPECT_THROW(verify_encryption_bit(0x7000), fake_cpu::halted);
    EXPECT_EQ(p.unusable_stack_halts, 1u);
}

TEST_F(Detection, RdrandIsRequired) {
    fake_cpu::cpu().set_cpuid(0, {1, 0, 0, 0});
    fake_cpu::cpu().set_cpuid(1, {0, 0, RDRAND, 0});
    EXPECT_TRUE(require_rdrand());
    fake_cpu::cpu().set_cpuid(1, {0, 0, ~RDRAND, 0});
    // Throws away the CPU data remembered from the first call; otherwise the earlier answer would
    // hide the new CPUID.
    stub_cpu_data = {};
    EXPECT_HALTS_WITH(console, require_rdrand(),
                      "RDRAND instruction not supported - no trusted source of randomness available\n");
}

// Same set-up under another name, for the life of the stub's own GHCB page: sharing, publishing
// through active_ghcb and retirement.
class GhcbPage : public Detection {};

TEST_F(GhcbPage, SetUpSharesZeroesPublishesAndRegistersUnderSnp) {
    for (guest_kind kind : {guest_kind::sev_es, guest_kind::snp}) {
        SCOPED_TRACE(int(kind));
        SetUp();
        make_guest(kind, *hv);
        memory_encryption_status = status_of(kind);
        ghcb_page.rax = 0x55;
        ASSERT_TRUE(setup_boot_ghcb());
        EXPECT_EQ(fake_identity_map::map().calls.size(), 1u);
        EXPECT_EQ(fake_identity_map::map().calls[0].rfind("clear ", 0), 0u);
        EXPECT_EQ(active_ghcb, &ghcb_page);
        EXPECT_EQ(ghcb_page.rax, 0u);
        // Both kinds share the page, but registration of its address belongs to SNP; under SEV-ES
        // none may be sent.
        bool snp = kind == guest_kind::snp;
        EXPECT_EQ(hv->registered_gpa.has_value(), snp);
        if (snp) {
            EXPECT_EQ(*hv->registered_gpa, reinterpret_cast<u64>(&ghcb_page));
        }
    }
}

TEST_F(GhcbPage, SetUpFailsWhenThePageCannotBeShared) {
    // With the page still private the hypervisor could not read it, so active_ghcb has to stay
    // null for its users.
    fake_identity_map::map().clear_result = -12;
    EXPECT_FALSE(setup_boot_ghcb());
    EXPECT_EQ(active_ghcb, nullptr);
}

TEST_F(GhcbPage, TearDownEncryptsThenUnmapsAndStopsOnFailure) {
    make_guest(guest_kind::sev_es, *hv);
    // No page: nothing happens, RDRAND is not even asked for.
    fake_cpu::cpu().set_cpuid(1, {0, 0, 0, 0});
    teardown_boot_ghcb();
    EXPECT_TRUE(fake_identity_map::map().calls.empty());

    struct Case {
        const char* name;
        bool rdrand;
        int set_result, unmap_result;
        const char* message;
        size_t calls;
    };
    // The call counts give the order of work: RDRAND is demanded before the page is touched (0), a
    // failed encryption stops before the unmapping (1), and the unmapping comes last (2).
    const Case cases[] = {
        {"retired", true, 0, 0, nullptr, 2},
        {"no RDRAND", false, 0, 0, "RDRAND instruction not supported - no trusted source of randomness available\n", 0},
        {"cannot encrypt", true, -12, 0, "Can't map GHCB page encrypted", 1},
        {"cannot unmap", true, 0, -12, "Can't unmap GHCB page", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake_identity_map::reset();
        fake_identity_map::map().set_result = c.set_result;
        fake_identity_map::map().unmap_result = c.unmap_result;
        fake_cpu::cpu().set_cpuid(1, {0, 0, c.rdrand ? RDRAND : 0, 0});
        stub_cpu_data = {};
        active_ghcb = &ghcb_page;
        if (c.message) {
            EXPECT_HALTS_WITH(console, teardown_boot_ghcb(), c.message);
        } else {
            teardown_boot_ghcb();
        }
        // active_ghcb is cleared before a failing page service can halt the guest, so it is null
        // in those rows too. Without RDRAND the halt comes earlier and the pointer is not checked.
        if (c.rdrand) {
            EXPECT_EQ(active_ghcb, nullptr);
        }
        ASSERT_EQ(fake_identity_map::map().calls.size(), c.calls);
        if (c.calls >= 1) {
            EXPECT_EQ(fake_identity_map::map().calls[0].rfind("set ", 0), 0u);
        }
        if (c.calls == 2) {
            EXPECT_EQ(fake_identity_map::map().calls[1].rfind("unmap ", 0), 0u);
        }
    }
}

TEST_F(GhcbPage, PageTestCoversExactlyTheGhcbPage) {
    u64 start = reinterpret_cast<u64>(&ghcb_page);
    // The page runs from start up to but not including start + 4096; the four checks sit on both
    // sides of each edge.
    EXPECT_TRUE(is_ghcb_page(start));
    EXPECT_TRUE(is_ghcb_page(start + 4095));
    EXPECT_FALSE(is_ghcb_page(start - 1));
    EXPECT_FALSE(is_ghcb_page(start + 4096));
}

}  // namespace
