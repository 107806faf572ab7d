// The memory queries against scripted BIOS answers: E820 chains of every
// shape, E801's two register pairs and its 32-bit sum, function 0x88.
#include <cstring>
#include <vector>

#include "boot/setup/bios_queries.h"
#include "tests/setup/setup_fixture.h"

namespace {

using setup_test::SetupMachine;

// One scripted reply to an E820 call. The defaults describe a BIOS that succeeds, so a test sets
// `carry` or `eax` only for the call it wants to fail.
struct e820_answer {
    address_range_entry entry;
    u32 next;            // EBX returned
    bool carry = false;
    u32 eax = E820_SIGNATURE;
};

class MemoryMap : public SetupMachine {
protected:
    std::vector<e820_answer> answers;
    std::vector<u32> continuations;  // EBX of each call

    // E820 and E801 share AH 0xe8, so one handler serves both and tells them apart by the whole of
    // AX. A failed ASSERT leaves only the lambda, with carry still set, so the probe then sees a
    // refused call.
    void serve_e820() {
        pc.serve(0x15, 0xe8, [this](bios_registers& r) {
            if (r.ax == 0xe801) {
                e801(r);
                return;
            }
            ASSERT_EQ(r.eax, 0xe820u);
            ASSERT_EQ(r.edx, E820_SIGNATURE);
            ASSERT_EQ(r.ecx, 20u);
            continuations.push_back(r.ebx);
            // Answers go by call number, not by EBX; whether EBX was passed back correctly shows
            // only in `continuations`. A call past the end of the script fails the test.
            const size_t i = continuations.size() - 1;
            ASSERT_LT(i, answers.size());
            const e820_answer& a = answers[i];
            // The entry is stored even when the answer carries an error, so the probe has to
            // reject it by carry or signature and not by an untouched buffer.
            std::memcpy(pc.bytes(r.es, r.di, 20), &a.entry, 20);
            r.eax = a.eax;
            r.ebx = a.next;
            r.ecx = 20;
            if (!a.carry)
                r.eflags &= ~EFLAGS_CARRY;
        });
    }

    // E801 answer: carry, AX, BX, CX, DX.
    std::function<void(bios_registers&)> e801 = [](bios_registers&) {};

    // Appends n ranges 1 MiB apart, with a zero continuation on the last only. chain(3) gives
    // addresses 0, 0x100000 and 0x200000 with EBX 0x100, 0x101 and 0.
    void chain(u32 n) {
        for (u32 i = 0; i < n; ++i)
            answers.push_back({{u64(i) << 20, 0x1000 + i, 1 + i % 4}, i + 1 == n ? 0 : 0x100 + i});
    }
};

TEST_F(MemoryMap, KeepsEntriesInBiosOrderWithTheirContinuations) {
    // Addresses out of order and continuations that don't count up: sorting the map or
    // incrementing EBX would fail here.
    answers = {{{0x100000, 0x7ee0000, 1}, 7},
               {{0, 0x9fc00, 1}, 3},
               {{0xfffc0000, 0x40000, 2}, 0}};
    serve_e820();
    memory_map_probe();
    ASSERT_EQ(record.address_map_count, 3);
    EXPECT_EQ(continuations, (std::vector<u32>{0, 7, 3}));
    EXPECT_EQ(u64(record.address_map[0].address), 0x100000u);  // packed: copied out
    EXPECT_EQ(u64(record.address_map[1].size), 0x9fc00u);
    EXPECT_EQ(u32(record.address_map[2].type), 2u);
}

TEST_F(MemoryMap, ChainShapes) {
    struct Case {
        const char* what;
        u32 entries;
        int carry_at;      // -1: none
        int bad_sign_at;   // -1: none
        u8 count;
        size_t calls;
    };
    const Case cases[] = {
        {"more than 128 entries keep the first 128", 200, -1, -1, 128, 128},
        {"exactly 128", 128, -1, -1, 128, 128},
        {"carry on the first call: unsupported", 5, 0, -1, 0, 1},
        {"carry ends the chain, earlier entries kept", 5, 3, -1, 3, 4},
        {"no signature discards everything", 5, -1, 2, 0, 3},
        {"no signature at once", 5, -1, 0, 0, 1},
    };
    for (const Case& c : cases) {
        // SetUp is the base fixture's and does not touch this class's two vectors. Left uncleared,
        // `continuations` would make the next case start in the middle of its script.
        SetUp();
        answers.clear();
        continuations.clear();
        chain(c.entries);
        if (c.carry_at >= 0)
            answers[c.carry_at].carry = true;
        if (c.bad_sign_at >= 0)
            answers[c.bad_sign_at].eax = 0x12345678;
        serve_e820();
        memory_map_probe();
        EXPECT_EQ(record.address_map_count, c.count) << c.what;
        EXPECT_EQ(continuations.size(), c.calls) << c.what;
        if (c.count == 128) {
            // Entry 127 of the chain lies at 127 MiB, so the last slot was not overwritten by
            // later entries.
            EXPECT_EQ(u64(record.address_map[127].address), u64(127) << 20) << c.what;
        }
    }
}

TEST_F(MemoryMap, E801AndFunction88) {
    struct Case {
        const char* what;
        bool carry;
        u16 ax, bx, cx, dx;
        u32 alt_memory_kib;
    };
    // AX counts KiB from 1 MiB and BX 64 KiB blocks from 16 MiB. They add up only when AX is
    // exactly 0x3c00 (15 MiB): the first case gives 16384 + 15360 = 31744 KiB, while 0x3000 leaves
    // a hole and BX is dropped.
    const Case cases[] = {
        {"CX/DX replace AX/BX", false, 0, 0, 0x3c00, 0x0100, 0x0100 * 64 + 0x3c00},
        {"hole below 16 MiB", false, 0x3000, 0x1234, 0, 0, 0x3000},
        {"above 15 MiB is ignored", false, 0x3c01, 0x10, 0, 0, 0},
        {"unsupported", true, 0x3c00, 0x10, 0, 0, 0},
        // 0xffff units of 64 KiB overflow 16 bits; the sum is 32 bits.
        {"4 GiB", false, 0x3c00, 0xffff, 0, 0, 0xffffu * 64 + 0x3c00},
    };
    for (const Case& c : cases) {
        SetUp();
        pc.serve(0x15, 0xe8, [&c](bios_registers& r) {
            if (r.ax != 0xe801)
                return;  // E820 unsupported: carry stays set
            r.ax = c.ax;
            r.bx = c.bx;
            r.cx = c.cx;
            r.dx = c.dx;
            if (!c.carry)
                r.eflags &= ~EFLAGS_CARRY;
        });
        pc.serve(0x15, 0x88, [](bios_registers& r) { r.ax = 0xfc00; });  // carry left set
        memory_map_probe();
        EXPECT_EQ(record.alt_memory_kib, c.alt_memory_kib) << c.what;
        EXPECT_EQ(record.address_map_count, 0) << c.what;
        // Function 0x88 is taken whatever its carry says.
        EXPECT_EQ(record.screen.extended_memory_kib, 0xfc00) << c.what;
    }
}

TEST_F(MemoryMap, AllThreeQueriesAlwaysRun) {
    memory_map_probe();
    // One refused E820 call and one E801 call: failure of the first query must not skip the
    // others.
    EXPECT_EQ(pc.calls_to(0x15, 0xe8), 2u);
    EXPECT_EQ(pc.calls_to(0x15, 0x88), 1u);
    EXPECT_EQ(record.address_map_count, 0);
    EXPECT_EQ(record.alt_memory_kib, 0u);
}

}  // namespace
