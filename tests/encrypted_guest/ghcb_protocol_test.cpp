// GHCB MSR protocol, page-based calls and termination against the simulated
// hypervisor.
#include <gtest/gtest.h>

#include <functional>

#include "tests/encrypted_guest/sev_fixture.h"

namespace {

using GhcbMsrProtocol = SevGuest;

// Negotiation takes the lower of the hypervisor's highest version and 2, provided the offered
// range reaches 1 or 2. An offer of 1..5 therefore gives 2, while 3..5 starts too high and 2..0 is
// empty.
TEST_F(GhcbMsrProtocol, NegotiatesTheHighestCommonVersion) {
    struct Case {
        u16 lowest, highest;
        bool ok;
        u16 version;
    };
    constexpr Case cases[] = {
        {1, 1, true, 1}, {1, 2, true, 2}, {1, 5, true, 2}, {2, 2, true, 2},
        {3, 5, false, 0}, {0, 0, false, 0}, {2, 0, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.lowest << ".." << c.highest);
        ghcb_protocol_version = 0;
        hv->version_min = c.lowest;
        hv->version_max = c.highest;
        EXPECT_EQ(negotiate_ghcb_version(), c.ok);
        EXPECT_EQ(ghcb_protocol_version, c.version);
        EXPECT_EQ(hv->msr_log.back().request, 0x002u);
    }
}

TEST_F(GhcbMsrProtocol, NegotiationRefusesAWrongResponseCode) {
    // Bits 48-63 offer highest version 2 and bits 32-47 lowest version 1, a range that is accepted
    // with the right code. The 0x003 in the low 12 bits is thus the sole ground for refusal.
    hv->msr_override[0x002] = [](u64) { return (u64(2) << 48) | (u64(1) << 32) | 0x003; };
    EXPECT_FALSE(negotiate_ghcb_version());
    EXPECT_EQ(ghcb_protocol_version, 0);
}

TEST_F(GhcbMsrProtocol, RegistrationAcceptsOnlyTheEchoedFrame) {
    // The low 12 bits of the address give way to the request code: 0x7654321 loses 0x321 and goes
    // out as 0x7654012, which registers the page at 0x7654000.
    register_ghcb_address(0x7654321);
    EXPECT_EQ(hv->msr_log.back().request, 0x7654012u);
    EXPECT_EQ(hv->registered_gpa, 0x7654000u);
    EXPECT_FALSE(hv->terminated);

    hv->registration_echo_wrong = true;
    EXPECT_TERMINATES(register_ghcb_address(0x7654000), 1, 0);
}

TEST_F(GhcbMsrProtocol, RegistrationRefusesAWrongResponseCode) {
    // Keeps the requested frame intact and changes just the low 12 bits, so the refusal can come
    // from the response code alone.
    hv->msr_override[0x012] = [](u64 request) { return (request & ~0xfffull) | 0x014; };
    EXPECT_TERMINATES(register_ghcb_address(0x7654000), 1, 0);
}

TEST_F(GhcbMsrProtocol, FeatureQueryNeedsVersionTwoAndTheRightCode) {
    hv->features = 0x21;
    ghcb_protocol_version = 1;
    EXPECT_EQ(query_hypervisor_features(), 0u);
    EXPECT_TRUE(hv->msr_log.empty());

    ghcb_protocol_version = 2;
    EXPECT_EQ(query_hypervisor_features(), 0x21u);
    EXPECT_EQ(hv->msr_log.back().request, 0x080u);

    // Features sit from bit 12 upwards. The answer still holds 0x21 there, but code 0x082 makes
    // the query report 0, the same as having no features.
    hv->msr_override[0x080] = [](u64) { return (u64(0x21) << 12) | 0x082; };
    EXPECT_EQ(query_hypervisor_features(), 0u);
}

// The MSR request has room for a leaf and a register number but none for a subleaf. Leaves such as
// 0x7 and 0xd are therefore turned down with -22, before any exchange, when the subleaf is not 0.
// Others ignore it: 0x40000000 with subleaf 9 still takes four exchanges.
TEST_F(GhcbMsrProtocol, CpuidAsksForEachRegisterWithoutSubleaf) {
    struct Case {
        u32 leaf, subleaf;
        int result;
        size_t exchanges;
    };
    constexpr Case cases[] = {
        {0x7, 1, -22, 0},         {0x7, 0, 0, 4},          {0x8000001d, 2, -22, 0},
        {0x8000001e, 2, 0, 4},    {0x44, 1, 0, 4},         {0x2, 5, 0, 4},
        {0x4, 1, -22, 0},         {0x24, 3, -22, 0},       {0x25, 3, 0, 4},
        {0xd, 1, -22, 0},         {0x1f, 1, -22, 0},       {0x40000000, 9, 0, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.leaf << "." << c.subleaf);
        hv->msr_log.clear();
        hv->cpuid[c.leaf] = {0x11, 0x22, 0x33, 0x44};
        cpuid_query q = {c.leaf, c.subleaf, 0xdead, 0xdead, 0xdead, 0xdead};
        EXPECT_EQ(msr_protocol_cpuid(&q), c.result);
        ASSERT_EQ(hv->msr_log.size(), c.exchanges);
        if (c.result == 0) {
            EXPECT_EQ(q.eax, 0x11u);
            EXPECT_EQ(q.ebx, 0x22u);
            EXPECT_EQ(q.ecx, 0x33u);
            EXPECT_EQ(q.edx, 0x44u);
            // Register numbers 0 to 3 (EAX, EBX, ECX, EDX) occupy bits 30-31 above code 0x004, and
            // the leaf fills the upper half. Asking for ECX of leaf 0x7 is thus 0x780000004.
            const u64 low[4] = {0x00000004, 0x40000004, 0x80000004, 0xc0000004};
            for (int i = 0; i < 4; i++) EXPECT_EQ(hv->msr_log[i].request, (u64(c.leaf) << 32) | low[i]);
            // The MSR is left holding the last response.
            EXPECT_EQ(ghcb_msr(), hv->msr_log.back().response);
        } else {
            EXPECT_EQ(q.eax, 0xdeadu);
        }
    }
}

TEST_F(GhcbMsrProtocol, CpuidRefusesWrongCodeAndWrongRegisterEcho) {
    hv->refused_cpuid_leaves.insert(0x1);
    cpuid_query q = {0x1, 0, 0, 0, 0, 0};
    EXPECT_EQ(msr_protocol_cpuid(&q), -5);
    EXPECT_EQ(hv->msr_log.size(), 1u);

    // A hypervisor that answers EBX when asked for ECX.
    hv->cpuid[0x80000000] = {0x80000021, 1, 2, 3};
    // Response code 0x005 is right, and bits 30-31 echo the register number except that 2 comes
    // back as 1. Without the echo check EBX's value, 101, would be taken for ECX.
    hv->msr_override[0x004] = [](u64 request) {
        u64 reg = (request >> 30) & 3;
        if (reg == 2) reg = 1;
        return (u64(reg + 100) << 32) | (reg << 30) | 0x005;
    };
    q = {0x80000000, 0, 0, 0, 0, 0};
    EXPECT_EQ(msr_protocol_cpuid(&q), -5);
}

TEST_F(GhcbMsrProtocol, TerminationPutsSetAndCodeInTheirBits) {
    struct Case {
        u32 set, code;
        u64 word;
        u32 seen_set, seen_code;
    };
    // The word is code 0x100 in bits 0-11, the reason set in bits 12-15 and the reason code in
    // bits 16-23. Set 1 with code 9 gives 0x1000 + 0x90000 + 0x100 = 0x91100.
    constexpr Case cases[] = {
        {1, 9, 0x91100, 1, 9},
        {0, 0, 0x100, 0, 0},
        {0, 2, 0x20100, 0, 2},
        {1, 5, 0x51100, 1, 5},
        {0x1f, 0x1ff, 0xfff100, 0xf, 0xff},  // wider values are cut to their fields
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.set << "," << c.code);
        hv->terminated.reset();
        EXPECT_TERMINATES(request_guest_termination(c.set, c.code), c.seen_set, c.seen_code);
        EXPECT_EQ(hv->msr_log.back().request, c.word);
        EXPECT_EQ(ghcb_msr(), c.word);
    }
}

// Owns one zeroed GHCB page per test and fixes the negotiated version at 2. The page's host
// address doubles as its guest address.
class GhcbPageCall : public SevGuest {
protected:
    void SetUp() override {
        SevGuest::SetUp();
        page = std::make_unique<ghcb>();
        *page = {};
        ghcb_protocol_version = 2;
    }
    u64 page_address() { return reinterpret_cast<u64>(page.get()); }
    std::unique_ptr<ghcb> page;
    vc_context context = {};
};

TEST_F(GhcbPageCall, StampsUsageVersionAndExitFieldsForAStrictHypervisor) {
    // Stale usage and version show that the call writes both fields itself. Exit 0x6e is answered
    // with the time-stamp counter, its low 32 bits in RAX and the high half in RDX.
    page->ghcb_usage = 0x1234;
    page->protocol_version = 0;
    EXPECT_EQ(ghcb_hypervisor_call(page.get(), &context, 0x6e, 0, 0), VC_DONE);
    ASSERT_EQ(hv->exits.size(), 1u);
    EXPECT_EQ(hv->exits[0].error, 0u);
    EXPECT_EQ(hv->exits[0].ghcb_address, page_address());
    EXPECT_EQ(page->ghcb_usage, 0u);
    EXPECT_EQ(page->protocol_version, 2);
    EXPECT_EQ(ghcb_msr(), page_address());
    EXPECT_EQ(page->rax, u32(hv->tsc));
    EXPECT_EQ(page->rdx, hv->tsc >> 32);
}

TEST_F(GhcbPageCall, PassesExitCodeAndInformation) {
    page->rax = 0x41;
    // Without the valid mark the hypervisor treats RAX as missing. The port is the upper half of
    // the information word: 0x03f80210 means port 0x3f8.
    ghcb_mark_valid(page.get(), GHCB_VALID_RAX);
    EXPECT_EQ(ghcb_hypervisor_call(page.get(), &context, 0x7b, 0x03f80210, 0), VC_DONE);
    EXPECT_EQ(hv->exits[0].exit_code, 0x7bu);
    EXPECT_EQ(hv->exits[0].exit_info_1, 0x03f80210u);
    EXPECT_EQ(hv->io_log.back(), (sev_sim::io_access{0x3f8, 1, true, 0x41}));
}

TEST_F(GhcbPageCall, ResultCheckForwardsOnlyGpAndUdExceptions) {
    struct Case {
        u64 info1, info2;
        int result;
        u64 vector, error_code;
    };
    // When the low half of info1 is 1, info2 is read as an event: vector in bits 0-7, type in bits
    // 8-10, error code present in bit 11, valid in bit 31, error code in bits 32-63. 0x80000b0d is
    // thus a valid type 3 event with vector 13, and 0x80000306 has bit 11 clear, so its 0x55 is
    // reported as 0.
    constexpr Case cases[] = {
        {0, 0, VC_DONE, 0, 0},
        {1, 0x80000b0dull | (0x10ull << 32), VC_FORWARD_EXCEPTION, 13, 0x10},
        {1, 0x00000b0dull | (0x10ull << 32), VC_HYPERVISOR_ERROR, 0, 0},   // not valid
        {1, 0x80000b0eull | (0x10ull << 32), VC_HYPERVISOR_ERROR, 0, 0},   // #PF is not forwarded
        {1, 0x80000306ull | (0x55ull << 32), VC_FORWARD_EXCEPTION, 6, 0},  // no error code
        {1, 0x80000a0dull, VC_HYPERVISOR_ERROR, 0, 0},                     // type 2 (NMI)
        {2, 0, VC_HYPERVISOR_ERROR, 0, 0},
        {0x100000000ull, 0, VC_DONE, 0, 0},  // only the low half counts
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.info1 << " " << c.info2);
        // A vector forwarded by an earlier row would otherwise still be in the context when a
        // later row expects 0.
        context = {};
        hv->next_exit_answers.push_back([c](u8* g) {
            auto* p = reinterpret_cast<ghcb*>(g);
            p->sw_exit_info_1 = c.info1;
            p->sw_exit_info_2 = c.info2;
        });
        EXPECT_EQ(ghcb_hypervisor_call(page.get(), &context, 0x6e, 0, 0), c.result);
        EXPECT_EQ(context.exception_vector, c.vector);
        EXPECT_EQ(context.exception_error_code, c.error_code);
    }
}

TEST_F(GhcbPageCall, StrictHypervisorRefusalIsAnError) {
    hv->require_registration = true;
    EXPECT_EQ(ghcb_hypervisor_call(page.get(), &context, 0x6e, 0, 0), VC_HYPERVISOR_ERROR);
    EXPECT_EQ(hv->exits.back().error, sev_sim::GHCB_ERR_NOT_REGISTERED);

    register_ghcb_address(page_address());
    EXPECT_EQ(ghcb_hypervisor_call(page.get(), &context, 0x6e, 0, 0), VC_DONE);

    ghcb_protocol_version = 3;  // a version the hypervisor never offered
    EXPECT_EQ(ghcb_hypervisor_call(page.get(), &context, 0x6e, 0, 0), VC_HYPERVISOR_ERROR);
    EXPECT_EQ(hv->exits.back().error, sev_sim::GHCB_ERR_INVALID_INPUT);
}

TEST_F(GhcbPageCall, StrictHypervisorChecksEachExitsInputs) {
    using sev_sim::GHCB_ERR_INVALID_SCRATCH_AREA;
    using sev_sim::GHCB_ERR_MISSING_INPUT;
    struct Case {
        const char* what;
        u64 exit_code, info1, info2;
        std::function<void(ghcb*)> fill;
        u64 error;
    };
    auto shared = [](ghcb* p, u64 offset) { return reinterpret_cast<u64>(p) + 0x800 + offset; };
    // For string I/O the second information word is an element count. Word 0x03f80044 moves 4
    // bytes per element: 508 x 4 = 2032 bytes just fit the shared buffer, 509 x 4 = 2036 do not.
    // The CPUID row marked complete has leaf 0 in RAX, which needs no XCR0, unlike leaf 0xd.
    const Case cases[] = {
        {"CPUID without RCX", 0x72, 0, 0, [](ghcb* p) { ghcb_mark_valid(p, GHCB_VALID_RAX); }, GHCB_ERR_MISSING_INPUT},
        {"CPUID 0xD without XCR0", 0x72, 0, 0,
         [](ghcb* p) {
             p->rax = 0xd;
             ghcb_mark_valid(p, GHCB_VALID_RAX);
             ghcb_mark_valid(p, GHCB_VALID_RCX);
         },
         GHCB_ERR_MISSING_INPUT},
        {"CPUID complete", 0x72, 0, 0,
         [](ghcb* p) {
             ghcb_mark_valid(p, GHCB_VALID_RAX);
             ghcb_mark_valid(p, GHCB_VALID_RCX);
         },
         0},
        {"OUT without RAX", 0x7b, 0x03f80010, 0, [](ghcb*) {}, GHCB_ERR_MISSING_INPUT},
        {"IN needs no RAX", 0x7b, 0x00600011, 0, [](ghcb*) {}, 0},
        {"string I/O without scratch", 0x7b, 0x03f80014, 1, [](ghcb*) {}, GHCB_ERR_MISSING_INPUT},
        {"scratch before the shared buffer", 0x7b, 0x03f80014, 1,
         [shared](ghcb* p) {
             p->sw_scratch = shared(p, 0) - 8;
             ghcb_mark_valid(p, GHCB_VALID_SCRATCH);
         },
         GHCB_ERR_INVALID_SCRATCH_AREA},
        {"string runs past the shared buffer", 0x7b, 0x03f80044, 509,
         [shared](ghcb* p) {
             p->sw_scratch = shared(p, 0);
             ghcb_mark_valid(p, GHCB_VALID_SCRATCH);
         },
         GHCB_ERR_INVALID_SCRATCH_AREA},
        {"string fills the shared buffer exactly", 0x7b, 0x03f80044, 508,
         [shared](ghcb* p) {
             p->sw_scratch = shared(p, 0);
             ghcb_mark_valid(p, GHCB_VALID_SCRATCH);
         },
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        *page = {};
        // Filled after the page is zeroed, so valid marks from one row cannot supply an input the
        // next row leaves out.
        c.fill(page.get());
        int result = ghcb_hypervisor_call(page.get(), &context, c.exit_code, c.info1, c.info2);
        EXPECT_EQ(hv->exits.back().error, c.error);
        EXPECT_EQ(result, c.error ? VC_HYPERVISOR_ERROR : VC_DONE);
        if (c.error) {
            EXPECT_EQ(page->sw_exit_info_2, c.error);
        }
    }
    EXPECT_EQ(hv->string_out_bytes.size(), 2032u);
}

TEST_F(GhcbPageCall, StrictHypervisorDropsATerminationWithoutUsageAndVersion) {
    // What a request without the stamped fields meets: the hypervisor cannot
    // answer a halted guest, so the reason is lost.
    page->ghcb_usage = 0xffff;
    // Builds the request by hand: usage stays 0xffff and the version stays 0 from set-up. Writing
    // the MSR and calling vmgexit directly goes round ghcb_hypervisor_call, which would have
    // stamped both.
    page->sw_exit_code = 0x8000fffe;
    page->sw_exit_info_1 = 0x20;
    ghcb_mark_valid(page.get(), GHCB_VALID_EXIT_CODE);
    ghcb_mark_valid(page.get(), GHCB_VALID_EXIT_INFO_1);
    ghcb_mark_valid(page.get(), GHCB_VALID_EXIT_INFO_2);
    write_msr(MSR_GHCB, page_address());
    vmgexit();
    EXPECT_EQ(hv->dropped_terminations, 1u);
    EXPECT_FALSE(hv->terminated);
}

TEST_F(GhcbPageCall, TerminationThroughThePageReachesAStrictHypervisor) {
    // Whatever the page held before, the request must carry the standard
    // usage and the negotiated version, or a strict hypervisor drops it.
    page->ghcb_usage = 0xffff;
    page->protocol_version = 0;
    page->valid_bitmap[0] = page->valid_bitmap[1] = ~0ull;
    EXPECT_THROW(request_guest_termination_via_ghcb(page.get(), 0, 2, 0x10), fake_cpu::halted);
    EXPECT_EQ(hv->dropped_terminations, 0u);
    ASSERT_TRUE(hv->terminated);
    EXPECT_EQ(*hv->terminated, (sev_sim::termination{0, 2, 0x10, true}));
    EXPECT_EQ(hv->exits.back().exit_code, 0x8000fffeu);
    EXPECT_EQ(hv->exits.back().exit_info_1, 0x20u);
    EXPECT_EQ(page->valid_bitmap[0], 0u);
    // Of the all-ones bitmap just fields 114, 115 and 116 may remain, the exit code and the two
    // information words. They are bits 50 to 52 of the second word.
    EXPECT_EQ(page->valid_bitmap[1], (1ull << (114 - 64)) | (1ull << (115 - 64)) | (1ull << (116 - 64)));
    EXPECT_EQ(ghcb_msr(), page_address());
}

TEST_F(GhcbPageCall, TerminationReasonFieldsAreCut) {
    // The set keeps 4 bits and the code 8: 0x13 becomes 3, 0x1ab becomes 0xab, and the first
    // information word is 0xab << 4 | 3 = 0xab3.
    EXPECT_THROW(request_guest_termination_via_ghcb(page.get(), 0x13, 0x1ab, 7), fake_cpu::halted);
    EXPECT_EQ(hv->exits.back().exit_info_1, 0xab3u);
}

}  // namespace
