// The unaccepted-memory bitmap and memory acceptance: the bitmap walks
// against a plain bit-vector model on buffers of exactly the bitmap's size
// (AddressSanitizer reports a touch of one byte more), recording and
// accepting ranges through the simulated hypervisor's page model, and the
// discovery of a table left by the firmware.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "boot/encrypted_guest/encrypted_guest.h"
#include "tests/encrypted_guest/console_capture.h"
#include "tests/encrypted_guest/guest_models.h"
#include "tests/encrypted_guest/sev_fixture.h"

namespace {

constexpr u64 MiB = 1ull << 20;

// A bitmap of exactly `bytes` bytes on the heap.
struct exact_bitmap {
    std::unique_ptr<u8[]> block;
    u64 bytes;
    explicit exact_bitmap(u64 n, u8 fill = 0) : block(new u8[n ? n : 1]), bytes(n) {
        std::fill(block.get(), block.get() + n, fill);
    }
    pending_bitmap view() { return {block.get(), bytes}; }
    bool bit(u64 n) const { return (block[n >> 3] >> (n & 7)) & 1; }
};

TEST(Bitmap, RunsAndSearchesMatchABitVectorModel) {
    std::mt19937_64 random(7);
    for (int round = 0; round < 3000; round++) {
        u64 bytes = 1 + random() % 40;
        u64 bits = bytes * 8;
        exact_bitmap b(bytes);
        std::vector<bool> model(bits);
        for (int step = 0; step < 12; step++) {
            u64 first = random() % bits;
            u64 count = random() % (bits - first + 1);
            bool set = random() & 1;
            if (set) bitmap_fill_run(b.view(), u32(first), u32(count));
            else bitmap_erase_run(b.view(), u32(first), u32(count));
            for (u64 i = first; i < first + count; i++) model[i] = set;
            u64 limit = random() % (bits + 1), from = random() % (bits + 2);
            u64 one = limit, zero = limit;
            for (u64 i = from; i < limit; i++) {
                if (model[i] && one == limit) one = i;
                if (!model[i] && zero == limit) zero = i;
            }
            ASSERT_EQ(bitmap_next_one(b.view(), limit, from), one) << "round " << round;
            ASSERT_EQ(bitmap_next_zero(b.view(), limit, from), zero) << "round " << round;
        }
        for (u64 i = 0; i < bits; i++) ASSERT_EQ(b.bit(i), model[i]) << "round " << round << " bit " << i;
    }
}

TEST(Bitmap, EdgeCases) {
    exact_bitmap b(16);
    bitmap_fill_run(b.view(), 60, 10);
    EXPECT_EQ(b.block[7], 0xf0);  // bits 60-63 of word 0
    EXPECT_EQ(b.block[8], 0x3f);  // bits 0-5 of word 1
    bitmap_fill_run(b.view(), 100, 0);
    bitmap_erase_run(b.view(), 61, 0);
    EXPECT_EQ(b.block[7], 0xf0);
    EXPECT_EQ(b.block[12], 0);

    EXPECT_EQ(bitmap_next_one(b.view(), 64, 64), 64u);
    EXPECT_EQ(bitmap_next_one(b.view(), 64, 100), 64u);
    // A set bit at or beyond the limit is never returned.
    EXPECT_EQ(bitmap_next_one(b.view(), 60, 0), 60u);
    EXPECT_EQ(bitmap_next_one(b.view(), 66, 0), 60u);

    exact_bitmap full(11, 0xff);
    EXPECT_EQ(bitmap_next_zero(full.view(), 88, 0), 88u);
    EXPECT_EQ(bitmap_next_zero(full.view(), 70, 3), 70u);

    // An empty bitmap: nothing to touch.
    exact_bitmap none(0);
    bitmap_fill_run(none.view(), 0, 0);
    EXPECT_EQ(bitmap_next_one(none.view(), 0, 0), 0u);
}

// ---- Recording and accepting through the page model ------------------------

// An SEV-SNP guest whose every acceptance reaches the simulated hypervisor;
// accepted() gives the pages validated, each with how often.
class Acceptance : public SevGuest {
protected:
    void SetUp() override {
        SevGuest::SetUp();
        guest_models::make_guest(guest_models::guest_kind::snp, *hv);
    }

    // A table of exactly 24 + bitmap_bytes bytes, made current.
    unaccepted_memory_table* install_table(u32 unit, u64 base, u64 bitmap_bytes) {
        table_bytes.reset(new u8[sizeof(unaccepted_memory_table) + bitmap_bytes]());
        auto* t = reinterpret_cast<unaccepted_memory_table*>(table_bytes.get());
        *t = {1, unit, base, bitmap_bytes};
        unaccepted_memory_table_ptr = reinterpret_cast<u64>(t);
        return t;
    }
    bool bit(u64 n) {
        auto* t = reinterpret_cast<unaccepted_memory_table*>(table_bytes.get());
        return (t->pending_bits()[n >> 3] >> (n & 7)) & 1;
    }
    std::vector<u64> set_bits() {
        auto* t = reinterpret_cast<unaccepted_memory_table*>(table_bytes.get());
        std::vector<u64> out;
        for (u64 n = 0; n < t->bitmap_bytes * 8; n++)
            if (bit(n)) out.push_back(n);
        return out;
    }

    // Validations per page frame, from the hypervisor's log.
    std::map<u64, int> validations() {
        std::map<u64, int> count;
        const std::string prefix = "pvalidate validate 0x";
        for (const auto& e : hv->events)
            if (e.rfind(prefix, 0) == 0) count[std::stoull(e.substr(prefix.size()), nullptr, 16)]++;
        return count;
    }
    // The accepted memory as [start, end) runs of whole pages.
    std::vector<std::pair<u64, u64>> accepted_runs() {
        std::vector<std::pair<u64, u64>> runs;
        for (auto [frame, times] : validations()) {
            EXPECT_EQ(times, 1) << "page " << std::hex << (frame << 12) << " validated more than once";
            u64 page = frame << 12;
            if (!runs.empty() && runs.back().second == page) runs.back().second += 4096;
            else runs.push_back({page, page + 4096});
        }
        return runs;
    }

    std::unique_ptr<u8[]> table_bytes;
    console_capture console;
};

using runs = std::vector<std::pair<u64, u64>>;

TEST_F(Acceptance, RecordingAcceptsEdgesNowAndMarksWholeUnits) {
    struct Case {
        const char* name;
        u64 start, end;
        runs accepted;
        std::vector<u64> bits;
    };
    // Unit 2 MiB, base 16 MiB, 8 bytes of bitmap: 64 units, up to 144 MiB.
    const Case cases[] = {
        {"unaligned both ends", 17 * MiB, 25 * MiB, {{17 * MiB, 18 * MiB}, {24 * MiB, 25 * MiB}}, {1, 2, 3}},
        {"under two units: accepted whole", 20 * MiB, 23 * MiB, {{20 * MiB, 23 * MiB}}, {}},
        {"aligned", 20 * MiB, 26 * MiB, {}, {2, 3, 4}},
        {"starting below the base", 10 * MiB, 22 * MiB, {{10 * MiB, 16 * MiB}}, {0, 1, 2}},
        {"wholly below the base", 4 * MiB, 12 * MiB, {{4 * MiB, 12 * MiB}}, {}},
        {"reaching beyond the coverage", 140 * MiB, 150 * MiB, {{144 * MiB, 150 * MiB}}, {62, 63}},
        {"wholly above the coverage", 200 * MiB, 300 * MiB, {{200 * MiB, 300 * MiB}}, {}},
        {"just above the coverage", 144 * MiB, 148 * MiB, {{144 * MiB, 148 * MiB}}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        install_table(2 * MiB, 16 * MiB, 8);
        record_unaccepted_range(c.start, c.end);
        EXPECT_EQ(accepted_runs(), c.accepted);
        EXPECT_EQ(set_bits(), c.bits);
    }
}

TEST_F(Acceptance, UnitsCountFromAFirmwareTablesOwnBase) {
    // A base that is no multiple of the unit: units start at 17, 19, ...
    // MiB, and partial units are measured from there.
    install_table(2 * MiB, 17 * MiB, 8);
    record_unaccepted_range(16 * MiB, 26 * MiB);
    EXPECT_EQ(accepted_runs(), (runs{{16 * MiB, 17 * MiB}, {25 * MiB, 26 * MiB}}));
    EXPECT_EQ(set_bits(), (std::vector<u64>{0, 1, 2, 3}));
    record_unaccepted_range(26 * MiB, 32 * MiB);
    EXPECT_EQ(accepted_runs(), (runs{{16 * MiB, 17 * MiB}, {25 * MiB, 27 * MiB}, {31 * MiB, 32 * MiB}}));
    EXPECT_EQ(set_bits(), (std::vector<u64>{0, 1, 2, 3, 5, 6}));
    accept_pending_range(16 * MiB, 16 * MiB);
    EXPECT_EQ(accepted_runs(), (runs{{16 * MiB, 32 * MiB}}));
    EXPECT_TRUE(set_bits().empty());
}

TEST_F(Acceptance, RecordingIntoAPartialLastWordStaysInsideTheTable) {
    // Five bytes of bitmap: 40 units; the last word is read and written
    // byte by byte (AddressSanitizer guards the table's end).
    install_table(2 * MiB, 18 * MiB, 5);
    record_unaccepted_range(19 * MiB, 87 * MiB);
    std::vector<u64> expected;
    for (u64 n = 1; n < 34; n++) expected.push_back(n);
    EXPECT_EQ(set_bits(), expected);
    record_unaccepted_range(18 * MiB, 18 * MiB + 80 * 2 * MiB);
    EXPECT_EQ(set_bits().size(), 40u);
}

TEST_F(Acceptance, RecordingWithoutATableAcceptsTheRange) {
    record_unaccepted_range(32 * MiB, 40 * MiB);
    EXPECT_EQ(accepted_runs(), (runs{{32 * MiB, 40 * MiB}}));
}

TEST_F(Acceptance, PendingRangeAcceptsEachRunOnceAndClearsIt) {
    install_table(2 * MiB, 16 * MiB, 8);
    record_unaccepted_range(22 * MiB, 28 * MiB);  // units 3-5
    record_unaccepted_range(34 * MiB, 36 * MiB + 2 * MiB);  // units 9-10
    ASSERT_EQ(set_bits(), (std::vector<u64>{3, 4, 5, 9, 10}));
    // Units that the range only touches are accepted whole; unit 10 is
    // outside the range and stays pending.
    accept_pending_range(23 * MiB, 35 * MiB - 23 * MiB);
    EXPECT_EQ(accepted_runs(), (runs{{22 * MiB, 28 * MiB}, {34 * MiB, 36 * MiB}}));
    EXPECT_EQ(set_bits(), (std::vector<u64>{10}));
    hv->events.clear();
    accept_pending_range(23 * MiB, 35 * MiB - 23 * MiB);
    EXPECT_TRUE(hv->events.empty());
    // Entirely below the base, and beyond the coverage: nothing.
    accept_pending_range(0, 16 * MiB);
    accept_pending_range(200 * MiB, 16 * MiB);
    EXPECT_TRUE(hv->events.empty());
    EXPECT_EQ(set_bits(), (std::vector<u64>{10}));
}

TEST_F(Acceptance, PendingRangeWithoutATableDoesNothing) {
    accept_pending_range(16 * MiB, 64 * MiB);
    EXPECT_TRUE(hv->events.empty());
}

TEST_F(Acceptance, RandomRangesAreValidatedExactlyOnce) {
    std::mt19937_64 random(11);
    constexpr u64 UNIT = 8192, BYTES = 13;
    for (int round = 0; round < 40; round++) {
        SetUp();
        // Every other table has a base that is no multiple of its unit.
        const u64 BASE = 0x40000000 + (round & 1) * 4096;
        install_table(UNIT, BASE, BYTES);
        // A memory map's unaccepted ranges: disjoint, in order, page aligned,
        // some reaching below the base or beyond the coverage.
        std::vector<std::pair<u64, u64>> ranges;
        u64 at = BASE - 16 * 4096 + (random() % 8) * 4096;
        while (at < BASE + BYTES * 8 * UNIT + 16 * 4096) {
            u64 length = (1 + random() % 40) * 4096;
            if (random() % 3) ranges.push_back({at, at + length});
            at += length + (random() % 4) * 4096;
        }
        for (auto [s, e] : ranges) record_unaccepted_range(s, e);
        for (int i = 0; i < 6; i++) {
            u64 start = BASE - 8 * 4096 + random() % (BYTES * 8 * UNIT);
            accept_pending_range(start, random() % (20 * UNIT));
        }
        accept_pending_range(0, ~0ull >> 1);
        EXPECT_TRUE(set_bits().empty());
        runs expected;
        for (auto [s, e] : ranges) {
            if (!expected.empty() && expected.back().second == s) expected.back().second = e;
            else expected.push_back({s, e});
        }
        // Every page of every range exactly once, nothing else.
        EXPECT_EQ(accepted_runs(), expected) << "round " << round;
    }
}

TEST_F(Acceptance, AcceptingNeedsAnSnpGuest) {
    accept_memory_range(0x100000, 0x102000);
    EXPECT_EQ(accepted_runs(), (runs{{0x100000, 0x102000}}));
    std::vector<std::string> psc;
    for (const auto& e : hv->events)
        if (e.rfind("psc", 0) == 0) psc.push_back(e);
    EXPECT_EQ(psc, (std::vector<std::string>{"psc private 0x100", "psc private 0x101"}));

    for (auto kind : {guest_models::guest_kind::not_encrypted, guest_models::guest_kind::sev_es}) {
        SetUp();
        guest_models::make_guest(kind, *hv);
        EXPECT_HALTS_WITH(console, accept_memory_range(0x100000, 0x102000), "Cannot accept memory: unknown platform\n");
        EXPECT_TRUE(hv->events.empty());
    }
}

// ---- Discovery on the boot-loader path --------------------------------------

class TableDiscovery : public Acceptance {
protected:
    void SetUp() override {
        Acceptance::SetUp();
        h.reset();
        h = std::make_unique<guest_models::handover>();
        boot_record_ptr = reinterpret_cast<u64>(h->record.get());
        table = std::make_unique<unaccepted_memory_table>(unaccepted_memory_table{1, 2 * MiB, 16 * MiB, 0});
    }
    void TearDown() override {
        boot_record_ptr = 0;
        Acceptance::TearDown();
    }
    u64 table_address() { return reinterpret_cast<u64>(table.get()); }

    std::unique_ptr<guest_models::handover> h;
    std::unique_ptr<unaccepted_memory_table> table;
};

TEST_F(TableDiscovery, AVersionOneTableWithAPageSizedUnitBecomesCurrent) {
    h->efi_tables({{make_guid("00000000-0000-0000-0000-000000000001"), 0x1000}, {unaccepted_handoff_guid, table_address()}});
    EXPECT_TRUE(find_unaccepted_memory_table());
    EXPECT_EQ(unaccepted_memory_table_ptr, table_address());
    EXPECT_TRUE(console.printed().empty());
}

TEST_F(TableDiscovery, NoTableIsNoError) {
    // A loader without EFI information.
    EXPECT_FALSE(find_unaccepted_memory_table());
    // EFI, but no table under the GUID.
    h->efi_tables({{make_guid("00000000-0000-0000-0000-000000000001"), 0x1000}});
    EXPECT_FALSE(find_unaccepted_memory_table());
    EXPECT_TRUE(console.printed().empty());
    // EFI without a system table: a warning, and the boot goes on.
    std::memcpy(h->record->firmware.loader_signature, "EL64", 4);
    h->record->firmware.fw_table_low = 0;
    EXPECT_FALSE(find_unaccepted_memory_table());
    EXPECT_EQ(console.printed(), console_capture::warning_text("EFI config table not found."));
    EXPECT_EQ(unaccepted_memory_table_ptr, 0u);
}

TEST_F(TableDiscovery, TablesThatCannotBeUsedStopTheBootWithAMessage) {
    struct Case {
        u32 version, unit;
        const char* message;
    };
    // A unit of 0 would divide by zero in every walk, after the firmware is
    // gone; a unit that is no whole number of pages cannot be accepted.
    const Case cases[] = {
        {2, 2 * MiB, "Unknown version of unaccepted memory table\n"},
        {0, 2 * MiB, "Unknown version of unaccepted memory table\n"},
        {1, 0, "Invalid unit size in unaccepted memory table\n"},
        {1, 0x1800, "Invalid unit size in unaccepted memory table\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        SetUp();
        table->table_version = c.version;
        table->unit_bytes = c.unit;
        h->efi_tables({{unaccepted_handoff_guid, table_address()}});
        EXPECT_HALTS_WITH(console, find_unaccepted_memory_table(), c.message);
        EXPECT_EQ(unaccepted_memory_table_ptr, 0u);
    }
}

}  // namespace
