// Page validation and page-state changes against the simulated hypervisor's
// page model, its SVSM and its event log.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/encrypted_guest/memory_probe.h"
#include "tests/encrypted_guest/sev_fixture.h"

namespace {

using events = std::vector<std::string>;
using sev_sim::page;
using sev_sim::svsm_answer;

// The low 12 bits are zero, unlike those of the request words 0x014 and 0x016, so a request left
// behind in the MSR cannot be mistaken for the restored value.
constexpr u64 SAVED_GHCB_MSR = 0x00000000abcde000ull;
// The first flag says the page is private, the second that it is validated.
constexpr page PRIVATE_VALIDATED{true, true};
constexpr page PRIVATE_UNVALIDATED{true, false};
constexpr page SHARED{false, false};

class PageState : public SevGuest {
protected:
    void SetUp() override {
        SevGuest::SetUp();
        // The SNP bit is what makes page-state changes happen at all; one test below takes it away
        // and expects no event.
        memory_encryption_status = SEV_STATUS_SEV | SEV_STATUS_SEV_ES | SEV_STATUS_SEV_SNP;
        fake_cpu::cpu().msrs[MSR_GHCB] = SAVED_GHCB_MSR;
    }
};

TEST_F(PageState, AcceptRangeMakesEveryTouchedPagePrivateThenValidates) {
    struct Case {
        u64 start, end;
        events expected;
    };
    const Case cases[] = {
        {0x100000, 0x100000, {}},
        {0x102000, 0x100000, {}},
        {0x100000, 0x102000,
         {"psc private 0x100", "pvalidate validate 0x100", "psc private 0x101", "pvalidate validate 0x101"}},
        {0x100000, 0x100001, {"psc private 0x100", "pvalidate validate 0x100"}},
        // A start inside a page still accepts that page, and an end inside
        // a page accepts it too.
        {0x100800, 0x101001,
         {"psc private 0x100", "pvalidate validate 0x100", "psc private 0x101", "pvalidate validate 0x101"}},
        {0x100fff, 0x101000, {"psc private 0x100", "pvalidate validate 0x100"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.start << ".." << c.end);
        // The cases reuse frame 0x100, and validating a page that is already validated terminates
        // the guest, so the page model is emptied each time.
        hv->events.clear();
        hv->pages.clear();
        accept_range_snp(c.start, c.end);
        EXPECT_EQ(hv->events, c.expected);
        EXPECT_EQ(ghcb_msr(), SAVED_GHCB_MSR);
        // The end is exclusive: for 0x101000 the last frame is 0x100fff >> 12 = 0x100. The
        // comparison of start and end keeps the empty and reversed ranges out of the loop.
        for (u64 frame = c.start >> 12; c.start < c.end && frame <= (c.end - 1) >> 12; frame++)
            EXPECT_EQ(hv->page_at(frame << 12), PRIVATE_VALIDATED);
    }
}

TEST_F(PageState, PageStateRequestWordAndMsrRestore) {
    page_make_private(0x000fedcba9876000ull);
    ASSERT_EQ(hv->msr_log.size(), 1u);
    // The low 12 bits carry the request code 0x014, the frame address stays in place above them,
    // and the operation starts at bit 52: 1 for private, here, and 2 for shared, below.
    EXPECT_EQ(hv->msr_log[0].request, 0x001fedcba9876014ull);
    EXPECT_EQ(hv->msr_log[0].response, 0x015u);
    EXPECT_EQ(ghcb_msr(), SAVED_GHCB_MSR);
    // Relies on the call above having validated the page, since rescinding an unvalidated page
    // terminates.
    page_make_shared(0x000fedcba9876000ull);
    EXPECT_EQ(hv->msr_log[1].request, 0x002fedcba9876014ull);
    EXPECT_EQ(ghcb_msr(), SAVED_GHCB_MSR);
}

// PVALIDATE works on private pages, so the rescind has to come before the page is given up and the
// validation after it has been taken back.
TEST_F(PageState, SharedRescindsFirstPrivateValidatesAfter) {
    hv->set_page(0x200000, PRIVATE_VALIDATED);
    page_make_shared(0x200000);
    EXPECT_EQ(hv->events, (events{"pvalidate rescind 0x200", "psc shared 0x200"}));
    EXPECT_EQ(hv->page_at(0x200000), SHARED);

    hv->events.clear();
    page_make_private(0x200000);
    EXPECT_EQ(hv->events, (events{"psc private 0x200", "pvalidate validate 0x200"}));
    EXPECT_EQ(hv->page_at(0x200000), PRIVATE_VALIDATED);
}

TEST_F(PageState, NothingHappensOutsideAnSnpGuest) {
    memory_encryption_status = SEV_STATUS_SEV | SEV_STATUS_SEV_ES;
    page_make_shared(0x200000);
    page_make_private(0x200000);
    EXPECT_TRUE(hv->events.empty());
    EXPECT_TRUE(hv->msr_log.empty());
}

TEST_F(PageState, RefusedPageStateChangeTerminates) {
    struct Case {
        const char* what;
        std::function<void(sev_sim::hypervisor&)> arrange;
    };
    // An answer is accepted only with response code 0x015 and nothing set in the error bits. The
    // second case changes the code alone; the third keeps the code and sets bit 63.
    const Case cases[] = {
        {"error code", [](sev_sim::hypervisor& h) { h.page_state_errors[0x300] = 5; }},
        {"wrong response code", [](sev_sim::hypervisor& h) { h.msr_override[0x014] = [](u64) { return u64(0x016); }; }},
        {"error in the top bits only",
         [](sev_sim::hypervisor& h) { h.msr_override[0x014] = [](u64) { return (u64(1) << 63) | 0x015; }; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Comes before arrange because the faults are placed on the hypervisor object that the
        // setup leaves in hv.
        SetUp();
        c.arrange(*hv);
        // The last two arguments tell the failures apart: 1, 1 for a refused page-state change,
        // and 1, 2 in the tests below for a failed validation.
        EXPECT_TERMINATES(page_make_private(0x300000), 1, 1);
        EXPECT_EQ(hv->page_at(0x300000), page{}) << "no validation after a refused change";
    }
}

TEST_F(PageState, PvalidateFailuresTerminate) {
    // Validating a page that already is validated means someone else did it.
    hv->set_page(0x400000, PRIVATE_VALIDATED);
    EXPECT_TERMINATES(validate_guest_page(0x400000, 0x400000, 1, 0, 0), 1, 2);

    // Clears the recorded termination, so the next expectation cannot be met by the previous one.
    hv->terminated.reset();
    hv->set_page(0x401000, PRIVATE_UNVALIDATED);
    // Failures are keyed by frame number, not by address: 0x401 stands for the page at 0x401000.
    hv->pvalidate_failures[0x401] = sev_sim::PVALIDATE_FAIL_SIZEMISMATCH;
    EXPECT_TERMINATES(accept_range_snp(0x401000, 0x402000), 1, 2);

    hv->terminated.reset();
    hv->set_page(0x402000, PRIVATE_UNVALIDATED);
    SCOPED_TRACE("rescind of an unvalidated page");
    EXPECT_TERMINATES(validate_guest_page(0x402000, 0x402000, 0, 0, 0), 1, 2);
}

TEST_F(PageState, EvictionReadsFirstAndLastByteOfValidatedPagesOnly) {
    memory_probe probe;
    // The eviction reads touch real memory, so the page model is given the probe's own address,
    // used as both virtual and physical address.
    hv->set_page(probe.address(), PRIVATE_UNVALIDATED);
    evict_after_validate = 1;
    validate_guest_page(probe.address(), probe.address(), 1, 0, 0);
    // The probe records one offset per faulting read, so this checks the number of reads and their
    // order as well as the places.
    EXPECT_EQ(probe.offsets_read(), (std::vector<u64>{0, 4095}));

    // Eviction is still switched on here, so the unchanged count is due to the rescind. The call
    // also leaves the page unvalidated, which the validation further down needs.
    validate_guest_page(probe.address(), probe.address(), 0, 0, 0);
    EXPECT_EQ(probe.offsets_read().size(), 2u) << "rescinding reads nothing";

    evict_after_validate = 0;
    validate_guest_page(probe.address(), probe.address(), 1, 0, 0);
    EXPECT_EQ(probe.offsets_read().size(), 2u);
}

// Runs the same guest below an SVSM: a nonzero svsm_vmpl sends validations through the calling
// area in place of the PVALIDATE instruction.
class SvsmValidation : public PageState {
protected:
    void SetUp() override {
        PageState::SetUp();
        area = std::make_unique<calling_area>();
        svsm_vmpl = 2;
        // The guest code and the simulated hypervisor each hold the address, and both have to name
        // the same page.
        svsm_calling_area_address = area_address();
        hv->guest_vmpl = 2;
        hv->svsm_calling_area = area_address();
    }
    // One zeroed, page-aligned page. The tests use byte 0 as the pending flag, offset 8 for the
    // request header and offset 16 for its first entry.
    struct alignas(4096) calling_area {
        u8 bytes[4096] = {};
    };
    u64 area_address() { return reinterpret_cast<u64>(area.get()); }
    u32 read32(u32 offset) { return *reinterpret_cast<u32*>(area->bytes + offset); }
    u64 read64(u32 offset) { return *reinterpret_cast<u64*>(area->bytes + offset); }

    std::unique_ptr<calling_area> area;
};

TEST_F(SvsmValidation, CorePvalidateCallCarriesOneEntry) {
    accept_range_snp(0x500000, 0x501000);
    EXPECT_EQ(hv->events, (events{"psc private 0x500", "svsm-pvalidate validate 0x500"}));
    ASSERT_EQ(hv->svsm_calls.size(), 1u);
    // RAX 1 is call 1 of protocol 0, the core protocol's PVALIDATE; RCX points to the request at
    // offset 8, behind the pending byte.
    EXPECT_EQ(hv->svsm_calls[0].rax, 1u);
    EXPECT_EQ(hv->svsm_calls[0].rcx, area_address() + 8);
    EXPECT_EQ(read32(8), 1u + (1u << 16)) << "count 1; the SVSM moved next to 1";
    // The entry is the frame address with flags in its low bits: bit 2 asks for validation, and
    // zero in bits 0 and 1 means a 4 KiB page.
    EXPECT_EQ(read64(16), 0x500000u | 4u);
    EXPECT_EQ(area->bytes[0], 0) << "pending byte cleared";
    EXPECT_EQ(hv->msr_log.back().request, 0x16u);
    EXPECT_EQ(ghcb_msr(), SAVED_GHCB_MSR);
    EXPECT_EQ(hv->page_at(0x500000), PRIVATE_VALIDATED);
}

TEST_F(SvsmValidation, PvalidateTakesTheVirtualAddressTheSvsmEntryThePhysical) {
    // PVALIDATE names the page by its virtual address; the SVSM entry by its
    // physical frame. The two differ here on purpose.
    hv->set_page(0xc00000, PRIVATE_UNVALIDATED);
    validate_guest_page(0x123000, 0xc00000, 1, area_address(), area_address());
    EXPECT_EQ(hv->events, (events{"svsm-pvalidate validate 0xc00"}));
    EXPECT_EQ(read64(16), 0xc00000u | 4u);

    // A second setup, then VMPL 0 on both sides, switches to the direct instruction. The event now
    // names frame 0x123, from the virtual address.
    SetUp();
    svsm_vmpl = 0;
    hv->guest_vmpl = 0;
    hv->set_page(0x123000, PRIVATE_UNVALIDATED);
    validate_guest_page(0x123000, 0xc00000, 1, 0, 0);
    EXPECT_EQ(hv->events, (events{"pvalidate validate 0x123"}));
}

TEST_F(SvsmValidation, RescindEntryHasTheValidateBitClear) {
    hv->set_page(0x600000, PRIVATE_VALIDATED);
    page_make_shared(0x600000);
    EXPECT_EQ(hv->events, (events{"svsm-pvalidate rescind 0x600", "psc shared 0x600"}));
    EXPECT_EQ(read64(16), 0x600000u);
}

TEST_F(SvsmValidation, RetriesWhileTheSvsmAsksToTryAgain) {
    // Each scripted answer serves one call. After the three busy answers the fourth call is
    // carried out normally, which makes four calls in all.
    hv->svsm_script = {{svsm_answer::answer_only, 0x80000007}, {svsm_answer::answer_only, 0x80000000},
                       {svsm_answer::answer_only, 0x80000007}};
    hv->set_page(0x700000, PRIVATE_UNVALIDATED);
    validate_guest_page(0x700000, 0x700000, 1, area_address(), area_address());
    EXPECT_EQ(hv->svsm_calls.size(), 4u);
    EXPECT_EQ(hv->page_at(0x700000), PRIVATE_VALIDATED);
    EXPECT_FALSE(hv->terminated);
}

TEST_F(SvsmValidation, FailuresTerminate) {
    struct Case {
        const char* what;
        std::function<void(sev_sim::hypervisor&)> arrange;
    };
    // None of these outcomes is a try-again code, so the validation has to end in termination and
    // not in another attempt.
    const Case cases[] = {
        {"svsm error", [](sev_sim::hypervisor& h) { h.svsm_script = {{svsm_answer::answer_only, 0x80000001}}; }},
        {"pending byte left set with RAX 0",
         [](sev_sim::hypervisor& h) { h.svsm_script = {{svsm_answer::leave_pending, 0}}; }},
        {"run-VMPL refused", [](sev_sim::hypervisor& h) { h.run_vmpl_error = 1; }},
        {"page already validated", [](sev_sim::hypervisor& h) { h.set_page(0x800000, PRIVATE_VALIDATED); }},
        {"PVALIDATE failure inside the SVSM",
         [](sev_sim::hypervisor& h) { h.pvalidate_failures[0x800] = sev_sim::PVALIDATE_FAIL_INPUT; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        // Set before arrange, because one of the cases replaces this state with a validated page.
        hv->set_page(0x800000, PRIVATE_UNVALIDATED);
        c.arrange(*hv);
        EXPECT_TERMINATES(validate_guest_page(0x800000, 0x800000, 1, area_address(), area_address()), 1, 2);
    }
}

TEST_F(SvsmValidation, InterruptFlagIsRestoredOnlyWhenItWasSet) {
    for (bool enabled : {true, false}) {
        SCOPED_TRACE(enabled);
        SetUp();
        fake_cpu::cpu().interrupt_flag = enabled;
        // One busy answer forces a second call, which shows whether interrupts stay off across the
        // retry.
        hv->svsm_script = {{svsm_answer::answer_only, 0x80000007}};
        hv->set_page(0x900000, PRIVATE_UNVALIDATED);
        validate_guest_page(0x900000, 0x900000, 1, area_address(), area_address());
        ASSERT_EQ(hv->svsm_calls.size(), 2u);
        for (const auto& call : hv->svsm_calls) EXPECT_FALSE(call.interrupts_enabled);
        EXPECT_EQ(fake_cpu::cpu().interrupt_flag, enabled);
        // Exactly one enable in two calls means the flag is restored once at the end, not between
        // attempts; if it was clear at the start, nothing enables it.
        EXPECT_EQ(fake_cpu::cpu().interrupt_enables, enabled ? 1u : 0u);
    }
}

TEST_F(SvsmValidation, CallResultMapping) {
    struct Case {
        u64 rax;
        int result;
    };
    // The codes 0x80000000 and 0x80000007 give -11, to be retried, and other nonzero values -22.
    // In 0x180000007 the low 32 bits look like a busy code, so the comparison has to cover all 64
    // bits.
    constexpr Case cases[] = {
        {0, 0}, {0x80000000, -11}, {0x80000007, -11}, {0x80000001, -22},
        {0x80001010, -22}, {0x180000007ull, -22}, {1, -22},
    };
    for (const Case& c : cases) {
        svsm_request_record record = {};
        record.returned_rax = c.rax;
        EXPECT_EQ(svsm_result_to_errno(&record), c.result) << std::hex << c.rax;
    }
}

TEST_F(SvsmValidation, CallViaMsrChecksPendingByteAndRunVmplResponse) {
    struct Case {
        const char* what;
        std::function<void(sev_sim::hypervisor&)> arrange;
        int result;
    };
    // Unlike validate_guest_page, this function makes a single attempt and hands -11 back for a
    // busy answer. In the last case 0x015 is the answer to a page-state request, not to run-VMPL.
    const Case cases[] = {
        {"served", [](sev_sim::hypervisor&) {}, 0},
        {"busy", [](sev_sim::hypervisor& h) { h.svsm_script = {{svsm_answer::answer_only, 0x80000007}}; }, -11},
        {"left pending", [](sev_sim::hypervisor& h) { h.svsm_script = {{svsm_answer::leave_pending, 0}}; }, -22},
        {"run-VMPL error", [](sev_sim::hypervisor& h) { h.run_vmpl_error = 3; }, -22},
        {"wrong response code",
         [](sev_sim::hypervisor& h) { h.msr_override[0x016] = [](u64) { return u64(0x015); }; }, -22},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        hv->set_page(0xa00000, PRIVATE_UNVALIDATED);
        c.arrange(*hv);
        *reinterpret_cast<u32*>(area->bytes + 8) = 1;
        *reinterpret_cast<u64*>(area->bytes + 16) = 0xa00000 | 4;
        // The record and the two writes above build by hand the same request as a one-page
        // validation: one entry, with the validate bit set.
        svsm_request_record record = {};
        record.calling_area = area_address();
        record.rax = 1;
        record.rcx = area_address() + 8;
        EXPECT_EQ(svsm_call_via_msr(&record), c.result);
        EXPECT_EQ(area->bytes[0], 0) << "the pending byte is always exchanged back to 0";
        EXPECT_EQ(ghcb_msr(), SAVED_GHCB_MSR);
    }
}

TEST_F(SvsmValidation, BareExitCallHandsBackThePendingByte) {
    fake_cpu::cpu().msrs[MSR_GHCB] = 0x16;  // whatever the MSR holds is used as is
    hv->set_page(0xb00000, PRIVATE_UNVALIDATED);
    *reinterpret_cast<u32*>(area->bytes + 8) = 1;
    *reinterpret_cast<u64*>(area->bytes + 16) = 0xb00000 | 4;
    svsm_request_record record = {};
    record.calling_area = area_address();
    record.rax = 1;
    record.rcx = area_address() + 8;
    u8 pending = 0;
    svsm_call_via_ghcb_exit(&record, &pending);
    EXPECT_EQ(pending, 0);
    EXPECT_EQ(record.returned_rax, 0u);
    EXPECT_EQ(record.returned_rcx, area_address() + 8);
    EXPECT_EQ(hv->page_at(0xb00000), PRIVATE_VALIDATED);

    // The hypervisor answers in the same MSR that carried the request, so the request has to be
    // written again before the second exit.
    fake_cpu::cpu().msrs[MSR_GHCB] = 0x16;
    hv->svsm_script = {{svsm_answer::leave_pending, 0x80000007}};
    // A value that is neither 0 nor 1 shows a true exchange: the caller receives the 1 still
    // pending, and the calling area receives 0x5a.
    pending = 0x5a;
    svsm_call_via_ghcb_exit(&record, &pending);
    EXPECT_EQ(pending, 1);
    EXPECT_EQ(area->bytes[0], 0x5a);
    EXPECT_EQ(record.returned_rax, 0x80000007u);
}

TEST_F(PageState, SimulatedRmpadjustFollowsTheGuestsVmplAndIsUndefinedWithoutSnp) {
    // Granting to a VMPL at or above one's own is refused; a forced result
    // stands for an RMP entry the model does not hold (a 2 MiB one).
    EXPECT_EQ(rmpadjust(0x5000, 0, 1), 0u);
    // From VMPL 1 a grant to VMPL 1 is refused and one to VMPL 2 succeeds; the same grant to VMPL
    // 1 worked from VMPL 0 above.
    hv->guest_vmpl = 1;
    EXPECT_EQ(rmpadjust(0x5000, 0, 1), sev_sim::RMPADJUST_FAIL_PERMISSION);
    EXPECT_EQ(rmpadjust(0x5000, 0, 2), 0u);
    // Keyed by frame, 0x5 for address 0x5000. The forced result wins over the permission check,
    // which refused this very call before.
    hv->rmpadjust_results[0x5] = sev_sim::RMPADJUST_FAIL_SIZEMISMATCH;
    EXPECT_EQ(rmpadjust(0x5000, 0, 1), sev_sim::RMPADJUST_FAIL_SIZEMISMATCH);
    // Without SNP both instructions raise an invalid-opcode exception, which the simulated CPU
    // turns into a C++ exception.
    hv->snp_guest = false;
    EXPECT_THROW(rmpadjust(0x5000, 0, 1), fake_cpu::invalid_opcode);
    EXPECT_THROW(pvalidate(0x5000, 0, 1), fake_cpu::invalid_opcode);
}

}  // namespace
