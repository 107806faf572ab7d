// SNP CPUID table: set-up from a firmware page, lookup rules and fix-ups,
// against a firmware CPUID page and a hypervisor that answer differently.
#include <gtest/gtest.h>

#include "tests/encrypted_guest/sev_fixture.h"

namespace {

using sev_sim::cpuid_page_entry;

constexpr u64 CR4_OSXSAVE = 1ull << 18;
constexpr u64 CR4_PKE = 1ull << 22;

// Tests fill the firmware page, install it and then look leaves up. Lookups use the copy made at
// install, so later changes go into cpuid_page_copy, whose entries are indexed in the order they
// were added.
class CpuidTable : public SevGuest {
protected:
    void install() { cpuid_table_install(firmware.data(), 4096); }

    // Answer through the MSR protocol (the stage-1 route).
    int lookup(cpuid_query* q) { return cpuid_from_table(cpuid_via_msr_or_terminate, nullptr, q); }
    // The registers start as 0xdead, so a zero in the answer was written by the lookup and not
    // left over from the query.
    cpuid_query ask(u32 leaf, u32 subleaf, int expected = 0) {
        cpuid_query q = {leaf, subleaf, 0xdead, 0xdead, 0xdead, 0xdead};
        EXPECT_EQ(lookup(&q), expected);
        return q;
    }

    // An entry lists leaf, subleaf, XCR0 input, XSS input and then EAX, EBX, ECX and EDX.
    sev_sim::firmware_cpuid_page firmware;
};

// A page needs at least 4096 bytes and 1 to 64 entries. The count 0x80000001 is negative as a
// signed number and 1 without its top bit, so it catches a check made on either reading.
TEST_F(CpuidTable, SetUpRefusesMissingShortOrMiscountedPages) {
    struct Case {
        const char* what;
        bool null_page;
        u64 length;
        u32 count;
    };
    const Case cases[] = {
        {"no page", true, 4096, 1}, {"short page", false, 4095, 1},
        {"no entries", false, 4096, 0}, {"65 entries", false, 4096, 65},
        {"count with the top bit set", false, 4096, 0x80000001u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The simulated hypervisor remembers a termination, so it is cleared before each case.
        hv->terminated.reset();
        firmware.set_count(c.count);
        EXPECT_TERMINATES(cpuid_table_install(c.null_page ? nullptr : firmware.data(), c.length), 1, 4);
        // A refused page must leave the copy empty, not half filled.
        EXPECT_EQ(cpuid_page_copy.count, 0u);
    }
}

// The first page lists leaf 0 twice, and the later EAX, 0x1f, must replace 0x10. This is the
// opposite of lookups, where the first match wins. The second page is longer than needed and holds
// the full 64 entries.
TEST_F(CpuidTable, SetUpCopiesTheTableAndTheLastRangeMaxima) {
    firmware.add({0x0, 0, 0, 0, 0x10, 0, 0, 0});
    firmware.add({0x40000000, 0, 0, 0, 0x40000001, 0, 0, 0});
    firmware.add({0x0, 0, 0, 0, 0x1f, 0, 0, 0});  // a later entry overrides
    firmware.add({0x80000000, 0, 0, 0, 0x80000021, 0, 0, 0});
    install();
    EXPECT_EQ(cpuid_page_copy.count, 4u);
    EXPECT_EQ(cpuid_std_max, 0x1fu);
    EXPECT_EQ(cpuid_hyp_max, 0x40000001u);
    EXPECT_EQ(cpuid_ext_max, 0x80000021u);
    EXPECT_EQ(cpuid_page_copy.entries[3].eax, 0x80000021u);
    EXPECT_FALSE(hv->terminated);

    sev_sim::firmware_cpuid_page full;
    // Entry i is leaf 0x80000000 + i with EAX = i, so the last slot must hold 63, and leaf
    // 0x80000000 itself reports a maximum of 0 in place of the earlier 0x80000021.
    for (u32 i = 0; i < 64; i++) full.add({0x80000000 + i, 0, 0, 0, i, 0, 0, 0});
    cpuid_table_install(full.data(), 8192);
    EXPECT_EQ(cpuid_page_copy.count, 64u);
    EXPECT_EQ(cpuid_page_copy.entries[63].eax, 63u);
    EXPECT_EQ(cpuid_ext_max, 0u) << "the new page's leaf 0x80000000 entry (EAX 0) sets the maximum";
}

// With no table installed the lookup returns -95 (EOPNOTSUPP), leaves the caller's registers alone
// and does not contact the hypervisor, so the caller can still choose another route.
TEST_F(CpuidTable, WithoutAPageEveryLookupDefers) {
    cpuid_query q = {0x1, 0, 1, 2, 3, 4};
    EXPECT_EQ(lookup(&q), -95);
    EXPECT_EQ(q.eax, 1u);
    EXPECT_EQ(q.edx, 4u);
    EXPECT_TRUE(hv->msr_log.empty());
}

// Leaf 7 is matched by subleaf, and its second entry for subleaf 0 is never reached. Leaf 2
// ignores the subleaf, so asking for 5 finds the entry for 0. Leaf 0x8000001d has only subleaf 3,
// so subleaf 0 counts as missing and reads as zero.
TEST_F(CpuidTable, FirstMatchingEntryWinsAndSubleafCountsOnlyWhereItMatters) {
    firmware.add({0x0, 0, 0, 0, 0x1f, 0, 0, 0});
    firmware.add({0x7, 0, 0, 0, 0x111, 0, 0, 0});
    firmware.add({0x7, 0, 0, 0, 0x222, 0, 0, 0});
    firmware.add({0x7, 1, 0, 0, 0x333, 0, 0, 0});
    firmware.add({0x2, 0, 0, 0, 0x444, 0, 0, 0});
    firmware.add({0x8000001d, 3, 0, 0, 0x555, 0, 0, 0});
    install();
    EXPECT_EQ(ask(0x7, 0).eax, 0x111u);
    EXPECT_EQ(ask(0x7, 1).eax, 0x333u);
    EXPECT_EQ(ask(0x2, 5).eax, 0x444u);
    EXPECT_EQ(ask(0x8000001d, 3).eax, 0x555u);
    EXPECT_EQ(ask(0x8000001d, 0).eax, 0u);
}

// A leaf absent from the table is answered with zeros. Only if it lies within the maximum of its
// range do the fix-ups run, and only they may ask the hypervisor.
TEST_F(CpuidTable, MissingLeavesAreZerosAndFixedUpOnlyWithinTheirRange) {
    firmware.add({0x0, 0, 0, 0, 0x1f, 0, 0, 0});
    firmware.add({0x40000000, 0, 0, 0, 0x40000001, 0, 0, 0});
    firmware.add({0x80000000, 0, 0, 0, 0x8000001d, 0, 0, 0});
    install();
    // All four registers are nonzero, so any value taken over by mistake would show. For leaf 0xb
    // only EDX, 0x77, may come through.
    hv->cpuid[0xb] = {1, 2, 3, 0x77};
    hv->cpuid[0x8000001e] = {0x99, 0x98, 0x97, 0x96};
    struct Case {
        u32 leaf, subleaf;
        bool asks_hypervisor;
        u32 edx;
    };
    constexpr Case cases[] = {
        {0x40000010, 0, false, 0},  // beyond the hypervisor range
        {0x80000030, 0, false, 0},  // beyond the extended range
        {0x50, 0, false, 0},        // beyond the standard range
        {0x8000001e, 0, false, 0},  // fix-up leaf, but beyond 0x8000001d
        {0xb, 0, true, 0x77},       // fix-up leaf within range
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.leaf);
        hv->msr_log.clear();
        cpuid_query q = ask(c.leaf, c.subleaf);
        EXPECT_EQ(q.eax, 0u);
        EXPECT_EQ(q.ebx, 0u);
        EXPECT_EQ(q.ecx, 0u);
        EXPECT_EQ(q.edx, c.edx);
        EXPECT_EQ(!hv->msr_log.empty(), c.asks_hypervisor);
    }
}

// The range check includes the maximum itself: leaf 0xb is fixed up with a maximum of 0xb but not
// with 0xa, and likewise for 0x8000001e in the extended range.
TEST_F(CpuidTable, AMissingLeafAtItsRangeMaximumIsStillFixedUp) {
    // The entry also keeps the page from being refused for having no entries.
    firmware.add({0x1, 0, 0, 0, 0, 0, 0, 0});  // no range entries: the maxima are set below
    install();
    hv->cpuid[0xb] = {1, 2, 3, 0x77};
    hv->cpuid[0x8000001e] = {0x99, 0x98, 0x97, 0x96};
    struct Case {
        u32 std_max, ext_max, leaf;
        bool asks_hypervisor;
    };
    constexpr Case cases[] = {
        {0xb, 0, 0xb, true},          {0xa, 0, 0xb, false},
        {0, 0x8000001e, 0x8000001e, true}, {0, 0x8000001d, 0x8000001e, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.leaf << " max " << c.std_max << "/" << c.ext_max);
        // Set after install, which writes these maxima itself.
        cpuid_std_max = c.std_max;
        cpuid_ext_max = c.ext_max;
        hv->msr_log.clear();
        ask(c.leaf, 0);
        EXPECT_EQ(!hv->msr_log.empty(), c.asks_hypervisor);
    }
}

// The top byte of EBX comes from the hypervisor and the rest from the table: 0x05ffffff and
// 0x11223344 give 0x05223344. EDX bit 9 is also the hypervisor's, while its EAX and the rest of
// its ECX and EDX are ignored. ECX bit 27 is set from CR4.
TEST_F(CpuidTable, Leaf1TakesApicFieldsFromTheHypervisorAndOsxsaveFromCr4) {
    firmware.add({0x0, 0, 0, 0, 0x1f, 0, 0, 0});
    firmware.add({0x1, 0, 0, 0, 0x00a00f11, 0x11223344, 0x00000000, 0x178bfbff & ~(1u << 9)});
    install();
    hv->cpuid[0x1] = {0xffffffff, 0x05ffffff, 0xffffffff, 1u << 9};

    fake_cpu::cpu().cr4 = CR4_OSXSAVE;
    cpuid_query q = ask(0x1, 0);
    EXPECT_EQ(q.eax, 0x00a00f11u);
    EXPECT_EQ(q.ebx, 0x05223344u);
    EXPECT_EQ(q.ecx, 1u << 27);
    EXPECT_EQ(q.edx, 0x178bfbffu | (1u << 9));

    // Without OSXSAVE in CR4 the table's bit 27 stays as it is.
    cpuid_page_copy.entries[1].ecx = 1u << 27;
    fake_cpu::cpu().cr4 = 0;
    EXPECT_EQ(ask(0x1, 0).ecx, 1u << 27);
    // Bit 9 follows the hypervisor in both directions, so clearing it there clears it in the
    // answer.
    hv->cpuid[0x1].edx = 0;
    EXPECT_EQ(ask(0x1, 0).edx & (1u << 9), 0u);
}

// Unlike OSXSAVE in leaf 1, bit 4 of ECX is also cleared when CR4 lacks PKE, although the table
// entry has it set.
TEST_F(CpuidTable, OspkeFollowsCr4InSubleafZeroOnly) {
    firmware.add({0x0, 0, 0, 0, 0x1f, 0, 0, 0});
    firmware.add({0x7, 0, 0, 0, 0, 0, 0x10, 0});
    firmware.add({0x7, 2, 0, 0, 0, 0, 0x10, 0});
    install();
    fake_cpu::cpu().cr4 = 0;
    EXPECT_EQ(ask(0x7, 0).ecx, 0u);
    fake_cpu::cpu().cr4 = CR4_PKE;
    EXPECT_EQ(ask(0x7, 0).ecx, 0x10u);
    // Bit 4 of other subleaves is another feature; CR4.PKE does not touch it.
    EXPECT_EQ(ask(0x7, 1).ecx, 0u);
    fake_cpu::cpu().cr4 = 0;
    EXPECT_EQ(ask(0x7, 2).ecx, 0x10u);
}

// The two subleaves have different EDX values at the hypervisor, so 0x42 proves that subleaf 0 was
// asked although the query was for 1. The GHCB route is used because an MSR protocol request
// carries no subleaf, which would hide the difference.
TEST_F(CpuidTable, Leaf0bTakesEdxFromTheHypervisorsSubleafZero) {
    firmware.add({0x0, 0, 0, 0, 0x1f, 0, 0, 0});
    firmware.add({0xb, 1, 0, 0, 0x4, 0x8, 0x201, 0x1});
    install();
    hv->cpuid_subleaf[{0xb, 0}] = {0, 0, 0, 0x42};
    hv->cpuid_subleaf[{0xb, 1}] = {0, 0, 0, 0x99};
    auto page = std::make_unique<ghcb>();
    *page = {};
    ghcb_protocol_version = 2;
    vc_context context = {};
    ghcb_cpuid_context route = {page.get(), &context};
    cpuid_query q = {0xb, 1, 0, 0, 0, 0};
    EXPECT_EQ(cpuid_from_table(cpuid_via_ghcb, &route, &q), 0);
    EXPECT_EQ(q.eax, 0x4u);
    EXPECT_EQ(q.ebx, 0x8u);
    EXPECT_EQ(q.ecx, 0x201u);
    EXPECT_EQ(q.edx, 0x42u);
    EXPECT_EQ(page->rcx, 0u) << "the hypervisor is asked for subleaf 0";
}

// EAX is taken whole from the hypervisor. EBX and ECX take only their low byte from it: 0x0102
// with 0xffbb gives 0x01bb, and 0x0304 with 0xffcc gives 0x03cc. EDX stays as in the table.
TEST_F(CpuidTable, Leaf8000001eTakesApicIdsFromTheHypervisor) {
    firmware.add({0x80000000, 0, 0, 0, 0x80000021, 0, 0, 0});
    firmware.add({0x8000001e, 0, 0, 0, 0x1, 0x0102, 0x0304, 0x5});
    install();
    hv->cpuid[0x8000001e] = {0xaaaa, 0xffbb, 0xffcc, 0xffff};
    cpuid_query q = ask(0x8000001e, 0);
    EXPECT_EQ(q.eax, 0xaaaau);
    EXPECT_EQ(q.ebx, 0x01bbu);
    EXPECT_EQ(q.ecx, 0x03ccu);
    EXPECT_EQ(q.edx, 0x5u);
}

// The tests patch the installed copy by position: entry 1 is 0xD.0, entry 2 is 0xD.1 and entry 3
// is the AVX component. A new entry must go at the end to keep these indexes valid.
class XsaveSize : public CpuidTable {
protected:
    void SetUp() override {
        CpuidTable::SetUp();
        firmware.add({0x0, 0, 0, 0, 0x1f, 0, 0, 0});
        // The EBX values 0x1111 here and 0x3333 in the next entry must never be returned, since
        // the size is computed from the enabled features.
        firmware.add({0xd, 0, 1, 0, 0x7, 0x1111, 0x2222, 0});
        firmware.add({0xd, 1, 3, 0, 0x2 | 0x8, 0x3333, 0x1800, 0});  // XSAVEC and XSAVES
        firmware.add({0xd, 2, 1, 0, 256, 576, 0, 0});
        firmware.add({0xd, 2, 7, 0, 999, 999, 0, 0});  // duplicate: only the first counts
        firmware.add({0xd, 11, 1, 0, 16, 0, 1, 0});    // a supervisor component
        fake_cpu::cpu().cr4 = CR4_OSXSAVE;
        fake_cpu::cpu().xcr[0] = 0x7;
    }
};

// The legacy area and header take 576 bytes, and AVX adds 256 for 832 in either format. The
// supervisor component adds 16 more in the compacted format, giving 848. With OSXSAVE off, XCR0
// counts as x87 only, so the size falls back to 576. An enabled component with no entry has no
// known size and gives -22 (EINVAL).
TEST_F(XsaveSize, StandardAndCompactedSizes) {
    struct Case {
        const char* what;
        u64 xcr0, xss;
        bool osxsave;
        u32 subleaf;
        int result;
        u32 ebx;
    };
    const Case cases[] = {
        {"standard x87+SSE+AVX", 0x7, 0, true, 0, 0, 832},
        {"compacted x87+SSE+AVX", 0x7, 0, true, 1, 0, 832},
        {"compacted with a supervisor component", 0x7, 1ull << 11, true, 1, 0, 848},
        {"standard x87+SSE only", 0x3, 0, true, 0, 0, 576},
        {"OSXSAVE off: x87 only", 0x7, 0, false, 0, 0, 576},
        {"enabled component without an entry", 0x207, 0, true, 0, -22, 0},
        {"supervisor component without an entry", 0x7, 1ull << 12, true, 1, -22, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fake_cpu::cpu().xcr[0] = c.xcr0;
        fake_cpu::cpu().msrs[0xda0] = c.xss;
        fake_cpu::cpu().cr4 = c.osxsave ? CR4_OSXSAVE : 0;
        // Installing again in each round starts every case from an unmodified copy.
        install();
        cpuid_query q = {0xd, c.subleaf, 0, 0, 0, 0};
        EXPECT_EQ(lookup(&q), c.result);
        if (c.result == 0) {
            EXPECT_EQ(q.ebx, c.ebx);
            EXPECT_EQ(q.eax, c.subleaf == 0 ? 0x7u : 0xau);  // other registers as found
        }
    }
}

// With neither feature there is no compacted format, so the lookup fails. With XSAVEC alone, the
// XSS bit set below has no table entry and would cause -22 if it were counted; the result of 832
// shows that it is ignored.
TEST_F(XsaveSize, CompactedNeedsXsavecOrXsaves) {
    install();
    cpuid_page_copy.entries[2].eax = 0x1;  // XSAVEOPT only
    cpuid_query q = {0xd, 1, 0, 0, 0, 0};
    EXPECT_EQ(lookup(&q), -22);
    cpuid_page_copy.entries[2].eax = 0x2;  // XSAVEC without XSAVES: IA32_XSS is not read
    fake_cpu::cpu().msrs[0xda0] = 1ull << 12;
    q = {0xd, 1, 0, 0, 0, 0};
    EXPECT_EQ(lookup(&q), 0);
    EXPECT_EQ(q.ebx, 832u);
}

TEST_F(XsaveSize, SizeEntriesForOtherFeatureSetsDoNotMatch) {
    install();
    // The only 0xD.0 entry now describes XCR0 = 7: it is skipped, so the leaf
    // is missing, its registers are zeros and only the size is computed.
    cpuid_page_copy.entries[1].xcr0_in = 7;
    // The registers start as 1, so the zeros must come from the lookup.
    cpuid_query q = {0xd, 0, 1, 1, 1, 1};
    EXPECT_EQ(lookup(&q), 0);
    EXPECT_EQ(q.eax, 0u);
    EXPECT_EQ(q.ebx, 832u);
    EXPECT_EQ(q.ecx, 0u);
    // XCR0 input 3 matches as well as 1; an XSS input does not.
    cpuid_page_copy.entries[1].xcr0_in = 3;
    q = {0xd, 0, 0, 0, 0, 0};
    EXPECT_EQ(lookup(&q), 0);
    EXPECT_EQ(q.eax, 0x7u);
    // The XCR0 input is still 3, which has just matched, so only the XSS input can cause the miss.
    cpuid_page_copy.entries[1].xss_in = 0x800;
    q = {0xd, 0, 0, 0, 0, 0};
    EXPECT_EQ(lookup(&q), 0);
    EXPECT_EQ(q.eax, 0u);
}

// Subleaf 2 describes a component, so no size is computed for it. It also shows which duplicate is
// used: 256 and 576, not 999.
TEST_F(XsaveSize, OtherSubleavesAreReturnedAsFound) {
    install();
    cpuid_query q = {0xd, 2, 0, 0, 0, 0};
    EXPECT_EQ(lookup(&q), 0);
    EXPECT_EQ(q.eax, 256u);
    EXPECT_EQ(q.ebx, 576u);
}

// Calls the routes to the hypervisor directly, without a table lookup around them. The route holds
// plain pointers to the page and the context, so both are members that live as long as it does.
class HypervisorCpuidRoutes : public CpuidTable {
protected:
    void SetUp() override {
        CpuidTable::SetUp();
        page = std::make_unique<ghcb>();
        *page = {};
        ghcb_protocol_version = 2;
        route = {page.get(), &context};
    }
    std::unique_ptr<ghcb> page;
    vc_context context = {};
    ghcb_cpuid_context route = {};
};

// XCR0 is sent as read when CR4 has OSXSAVE set. Without it XCR0 cannot be read, and the value 1,
// x87 only, is sent in its place.
TEST_F(HypervisorCpuidRoutes, GhcbRouteSendsLeafSubleafAndXcr0) {
    hv->cpuid_subleaf[{0x4, 2}] = {0xa1, 2, 3, 4};
    fake_cpu::cpu().cr4 = CR4_OSXSAVE;
    fake_cpu::cpu().xcr[0] = 0x207;
    // The upper half is set in advance, so a route that wrote only the low 32 bits of RAX would
    // not be asking for leaf 4.
    page->rax = 0xffffffff00000000ull;
    cpuid_query q = {0x4, 2, 0, 0, 0, 0};
    cpuid_via_ghcb(&route, &q);
    EXPECT_EQ(hv->exits.back().exit_code, 0x72u);
    EXPECT_EQ(hv->exits.back().error, 0u);
    EXPECT_EQ(page->xcr0, 0x207u);
    EXPECT_EQ(q.eax, 0xa1u);
    EXPECT_EQ(q.edx, 4u);

    fake_cpu::cpu().cr4 = 0;
    cpuid_via_ghcb(&route, &q);
    EXPECT_EQ(page->xcr0, 1u);

    // A strict hypervisor answers leaf 0xD only with XCR0 marked valid.
    page->valid_bitmap[0] = page->valid_bitmap[1] = 0;
    q = {0xd, 0, 0, 0, 0, 0};
    cpuid_via_ghcb(&route, &q);
    EXPECT_EQ(hv->exits.back().error, 0u);
    EXPECT_FALSE(hv->terminated);
}

// A refusal by the hypervisor and an answer that lacks any one of the four registers must end the
// same way, because a partial answer would leave stale values in use.
TEST_F(HypervisorCpuidRoutes, GhcbRouteTerminatesOnErrorOrMissingRegisters) {
    hv->refused_cpuid_leaves.insert(0x1);
    cpuid_query q = {0x1, 0, 0, 0, 0, 0};
    EXPECT_TERMINATES(cpuid_via_ghcb(&route, &q), 1, 5);

    for (u32 missing : {GHCB_VALID_RAX, GHCB_VALID_RBX, GHCB_VALID_RCX, GHCB_VALID_RDX}) {
        SCOPED_TRACE(missing);
        hv->terminated.reset();
        hv->next_exit_answers.push_back([missing](u8* g) {
            auto* p = reinterpret_cast<ghcb*>(g);
            // The request marks registers valid as well. Without this clearing, such a mark could
            // pass for part of the answer.
            p->valid_bitmap[0] = p->valid_bitmap[1] = 0;
            for (u32 bit : {GHCB_VALID_RAX, GHCB_VALID_RBX, GHCB_VALID_RCX, GHCB_VALID_RDX})
                if (bit != missing) ghcb_mark_valid(p, bit);
            // Reports success, so the missing register is the only reason left to terminate.
            p->sw_exit_info_1 = 0;
        });
        q = {0x2, 0, 0, 0, 0, 0};
        EXPECT_TERMINATES(cpuid_via_ghcb(&route, &q), 1, 5);
    }
}

// This route needs no GHCB page, so its context is null. The refusal must end with the same codes
// as on the GHCB route.
TEST_F(HypervisorCpuidRoutes, MsrRouteTerminatesOnARefusedLeaf) {
    hv->refused_cpuid_leaves.insert(0x1);
    cpuid_query q = {0x1, 0, 0, 0, 0, 0};
    EXPECT_TERMINATES(cpuid_via_msr_or_terminate(nullptr, &q), 1, 5);
}

// The mark goes by leaf alone: both subleaves of 0x8000001f get the bit, so 0x1b becomes
// 0x1000001b, and the neighbouring leaf stays as it was. It changes the installed copy, so it has
// to follow install.
TEST_F(CpuidTable, SvsmMarkSetsBit28OfEveryExtendedSevLeaf) {
    firmware.add({0x8000001f, 0, 0, 0, 0x1b, 0, 0, 0});
    firmware.add({0x8000001e, 0, 0, 0, 0x1b, 0, 0, 0});
    firmware.add({0x8000001f, 1, 0, 0, 0x2, 0, 0, 0});
    install();
    cpuid_table_mark_svsm_present();
    EXPECT_EQ(cpuid_page_copy.entries[0].eax, 0x1bu | (1u << 28));
    EXPECT_EQ(cpuid_page_copy.entries[1].eax, 0x1bu);
    EXPECT_EQ(cpuid_page_copy.entries[2].eax, 0x2u | (1u << 28));
}

// The address must be that of the global copy and not of the firmware's page. It holds without any
// installed table, so no fixture is needed.
TEST(CpuidTableAddress, IsTheCopysAddress) {
    EXPECT_EQ(cpuid_page_copy_address(), reinterpret_cast<u64>(&cpuid_page_copy));
}

}  // namespace
