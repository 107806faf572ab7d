// Measurements into PCR 9 and the event-log table, against a fake TPM and a
// fake confidential-computing measurement protocol with logs built from the
// TCG record layouts.
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "boot/uefi/efi_measurement.h"
#include "boot/uefi/measurements.h"
#include "platform/fake_firmware/fake_measurement.h"
#include "tests/uefi/firmware_fixture.h"

namespace {

using fake_firmware::crypto_agile_event;
using fake_firmware::measurement_protocol;
using fake_firmware::sha1_event;
using fake_firmware::spec_id_event;
using fake_firmware::TPM_ALG_SHA1;
using fake_firmware::TPM_ALG_SHA256;
using fake_firmware::TPM_ALG_SHA384;
using kind = measurement_protocol::kind;
using bytes = std::vector<u8>;

using measure_test = firmware_test;

// Checks what the measurement code sends to a fake TPM or confidential-computing protocol, and the
// event-log table it builds from their logs. The first tests call measure_tagged_data and compare
// the recorded address, size and event bytes; crypto_agile_event_size is then tried alone on
// hand-made records. The later tests place a log in fake memory, tell the fake where its first and
// last events start, run install_event_log_table and read the result back from the configuration
// table. The log answers and planted failures have to be in place before the tested call.
u32 u32_at(const bytes& b, size_t offset)
{
    u32 value = 0;
    // Fields are read at offsets such as 10 and 18, which are not aligned for a u32, so the bytes
    // are copied.
    std::memcpy(&value, b.data() + offset, 4);
    return value;
}

bytes concat(std::initializer_list<bytes> parts)
{
    bytes all;
    for (const bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

TEST_F(measure_test, TaggedEventRecordsOfBothRows)
{
    measurement_protocol tpm(fw, kind::tpm);
    const char initrd[] = "initrd bytes";
    ASSERT_EQ(measure_tagged_data(reinterpret_cast<uintptr_t>(initrd), 12, MEASURE_ROW_INITRD), EFI_SUCCESS);
    ASSERT_EQ(measure_tagged_data(0x123000, 0x456, MEASURE_ROW_LOAD_OPTIONS), EFI_SUCCESS);
    ASSERT_EQ(tpm.measurements.size(), 2u);

    const auto& first = tpm.measurements[0];
    EXPECT_EQ(first.flags, 0u);
    EXPECT_EQ(first.data, reinterpret_cast<uintptr_t>(initrd));
    EXPECT_EQ(first.size, 12u);
    // 26 bytes of header and tag, then the 13-byte description.
    bytes expected = {39, 0, 0, 0, 14, 0, 0, 0, 1, 0, 9, 0, 0, 0, 6, 0, 0, 0, 0xec, 0x22, 0x3b, 0x8f, 13, 0, 0, 0};
    // The header bytes read, in little-endian order: total size 39 = 26 + 13, header size 14,
    // version 1, PCR 9, event type 6, then tag 0x8f3b22ec and its data size 13. The description is
    // 12 characters and the terminating zero, which is counted and measured too.
    expected.insert(expected.end(), {'T', 'e', 's', 'q', 'a', ' ', 'i', 'n', 'i', 't', 'r', 'd', 0});
    EXPECT_EQ(first.event, expected);

    const auto& second = tpm.measurements[1];
    EXPECT_EQ(second.data, 0x123000u);
    EXPECT_EQ(second.size, 0x456u);
    // The 25 characters of the description and its zero make 26 bytes, after 26 bytes of header
    // and tag: 52.
    EXPECT_EQ(second.event.size(), 52u);
    EXPECT_EQ(u32_at(second.event, 18), 0x8f3b22edu);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(second.event.data()) + 26), "LOADED_IMAGE::LoadOptions");
    EXPECT_TRUE(fw.live_pool().empty());
    EXPECT_EQ(fw.console_text(), "");
}

TEST_F(measure_test, ConfidentialComputingRecordsCarryTheMeasurementRegister)
{
    measurement_protocol cc(fw, kind::confidential_computing);
    ASSERT_EQ(measure_tagged_data(0x5000, 16, MEASURE_ROW_INITRD), EFI_SUCCESS);
    EXPECT_EQ(cc.mapped_pcrs, std::vector<u32>{9});
    ASSERT_EQ(cc.measurements.size(), 1u);
    // Offset 10 holds the PCR index for a TPM. The fake maps PCR 9 to register 109, so an unmapped
    // 9 would show here.
    EXPECT_EQ(u32_at(cc.measurements[0].event, 10), 109u);
}

TEST_F(measure_test, TheTpmIsPreferredToConfidentialComputing)
{
    // The confidential-computing protocol is installed first, so the order of installation cannot
    // explain why the TPM wins.
    measurement_protocol cc(fw, kind::confidential_computing);
    measurement_protocol tpm(fw, kind::tpm);
    ASSERT_EQ(measure_tagged_data(0x5000, 16, MEASURE_ROW_INITRD), EFI_SUCCESS);
    EXPECT_EQ(tpm.measurements.size(), 1u);
    EXPECT_TRUE(cc.measurements.empty());
    EXPECT_TRUE(cc.mapped_pcrs.empty());
}

TEST_F(measure_test, WithoutAProtocolNothingIsMeasuredOrSaid)
{
    EXPECT_EQ(measure_tagged_data(0x5000, 16, MEASURE_ROW_INITRD), EFI_UNSUPPORTED);
    EXPECT_EQ(fw.console_text(), "");
    // The protocol is looked for before the event is allocated, so there is nothing to free on
    // this path.
    EXPECT_EQ(fw.count_calls("AllocatePool"), 0u);
}

TEST_F(measure_test, FailuresAreWarnedAndReturned)
{
    struct Case {
        const char* name;
        kind protocol;
        efi_status map_error, allocation_error, hash_error;
        efi_status expected;
    };
    // One step fails in each case: mapping the PCR, allocating the event, or hashing. An error of
    // 0 leaves its step working, and the planted status has to come back unchanged.
    const Case cases[] = {
        {"mapping", kind::confidential_computing, EFI_INVALID_PARAMETER, 0, 0, EFI_INVALID_PARAMETER},
        {"allocation", kind::tpm, 0, EFI_OUT_OF_RESOURCES, 0, EFI_OUT_OF_RESOURCES},
        {"hash", kind::tpm, 0, 0, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR},
        {"hash cc", kind::confidential_computing, 0, 0, EFI_VOLUME_CORRUPTED, EFI_VOLUME_CORRUPTED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The fake lives for one case, so that a TPM from an earlier case is not preferred when a
        // later one tests confidential computing.
        measurement_protocol p(fw, c.protocol);
        p.map_error = c.map_error;
        p.hash_error = c.hash_error;
        if (c.allocation_error != 0) fw.answer_next("AllocatePool", c.allocation_error);
        fw.clear_console();
        EXPECT_EQ(measure_tagged_data(0x5000, 16, MEASURE_ROW_LOAD_OPTIONS), c.expected);
        char message[128];
        std::snprintf(message, sizeof(message), "EFI stub: WARNING: Failed to measure data for event 1: 0x%llx\r\n",
                      static_cast<unsigned long long>(c.expected));
        EXPECT_EQ(fw.console_text(), message);
        // A failed hash comes after the allocation, so the event has to be freed on that path too.
        EXPECT_TRUE(fw.live_pool().empty());
    }
}

TEST_F(measure_test, CryptoAgileEventSizes)
{
    const bytes spec = spec_id_event({TPM_ALG_SHA1, TPM_ALG_SHA256, TPM_ALG_SHA384});
    // Each broken copy differs in one checked field of the first record: PCR at offset 0, type at
    // 4, the 20-byte digest at 8, and the event data at 32. The digest is changed in its last
    // byte, so a check of its beginning alone would miss it.
    bytes broken_pcr = spec;
    broken_pcr[0] = 1;
    bytes broken_type = spec;
    broken_type[4] = 4;
    bytes broken_digest = spec;
    broken_digest[8 + 19] = 1;
    bytes broken_signature = spec;
    broken_signature[32 + 14] = '4';
    const bytes no_algorithms = spec_id_event({});
    // The digest-size table must lie inside the spec ID record: one whose
    // event size leaves room for two of its three pairs, and one whose
    // count is corrupt (with a measured event that claims as many digests).
    bytes short_record = spec;
    const u32 two_pairs = 24 + 2 * 4;
    std::memcpy(short_record.data() + 28, &two_pairs, 4);
    bytes corrupt_count = spec;
    const u32 huge = 0x40000000;
    // The count is at 32 + 24 = 56. At four bytes a pair, 0x40000000 pairs take 2^32 bytes, which
    // wraps to 0 in 32 bits and would look like an empty table. The event claims the same count,
    // so comparing the counts does not reject it.
    std::memcpy(corrupt_count.data() + 56, &huge, 4);
    bytes huge_event = crypto_agile_event(9, 6, {TPM_ALG_SHA1, TPM_ALG_SHA256, TPM_ALG_SHA384}, bytes(7, 0x99));
    std::memcpy(huge_event.data() + 8, &huge, 4);
    // The table is searched for the first pair naming the algorithm.
    const bytes duplicate = spec_id_event({TPM_ALG_SHA256, {0x000b, 20}});
    struct Case {
        const char* name;
        bytes first;
        bytes event;
        u32 expected;
    };
    // A size is 12 bytes for PCR, type and digest count, then 2 + digest length for each digest, 4
    // for the data size, and the data: 12 + 22 + 34 + 50 + 4 + 7 = 129 in the first case. 0 means
    // that the event cannot be sized or ends the log. In the last case the first pair gives
    // SHA-256 32 bytes, so two digests take 68; the second pair would give 44.
    const Case cases[] = {
        {"three digests", spec, crypto_agile_event(9, 6, {TPM_ALG_SHA1, TPM_ALG_SHA256, TPM_ALG_SHA384}, bytes(7)),
         12 + 22 + 34 + 50 + 4 + 7},
        {"digests in another order", spec,
         crypto_agile_event(9, 6, {TPM_ALG_SHA384, TPM_ALG_SHA1, TPM_ALG_SHA256}, bytes(0)), 12 + 22 + 34 + 50 + 4},
        {"digest count differs", spec, crypto_agile_event(9, 6, {TPM_ALG_SHA1, TPM_ALG_SHA256}, bytes(7)), 0},
        {"algorithm not listed", spec, crypto_agile_event(9, 6, {TPM_ALG_SHA1, {0x0012, 32}, TPM_ALG_SHA384}, bytes(7)),
         0},
        {"end of log", spec, crypto_agile_event(0, 0, {TPM_ALG_SHA1, TPM_ALG_SHA256, TPM_ALG_SHA384}, bytes(0)), 0},
        {"type 0 with data", spec,
         crypto_agile_event(0, 0, {TPM_ALG_SHA1, TPM_ALG_SHA256, TPM_ALG_SHA384}, bytes(1)), 12 + 106 + 4 + 1},
        {"first record not PCR 0", broken_pcr, crypto_agile_event(9, 6, {TPM_ALG_SHA1, TPM_ALG_SHA256, TPM_ALG_SHA384}, {}), 0},
        {"first record not EV_NO_ACTION", broken_type, crypto_agile_event(9, 6, {TPM_ALG_SHA1, TPM_ALG_SHA256, TPM_ALG_SHA384}, {}), 0},
        {"first digest not zero", broken_digest, crypto_agile_event(9, 6, {TPM_ALG_SHA1, TPM_ALG_SHA256, TPM_ALG_SHA384}, {}), 0},
        {"wrong signature", broken_signature, crypto_agile_event(9, 6, {TPM_ALG_SHA1, TPM_ALG_SHA256, TPM_ALG_SHA384}, {}), 0},
        {"no algorithms", no_algorithms, crypto_agile_event(9, 6, {}, {}), 0},
        {"table beyond its record", short_record,
         crypto_agile_event(9, 6, {TPM_ALG_SHA1, TPM_ALG_SHA256, TPM_ALG_SHA384}, {}), 0},
        {"corrupt algorithm count", corrupt_count, huge_event, 0},
        {"first matching pair", duplicate, crypto_agile_event(9, 6, {TPM_ALG_SHA256, TPM_ALG_SHA256}, {}), 12 + 68 + 4},
    };
    for (const Case& c : cases) {
        bytes log = concat({c.first, c.event});
        u64 first = reinterpret_cast<uintptr_t>(log.data());
        // The address of the first record is passed along because the digest lengths come from its
        // table, not from the event.
        EXPECT_EQ(crypto_agile_event_size(first + c.first.size(), first), c.expected) << c.name;
    }
}

// A format-2 log of the spec ID record and two SHA-256 events, the last
// with 10 event bytes.
struct format2_log {
    bytes spec = spec_id_event({TPM_ALG_SHA256});
    bytes middle = crypto_agile_event(7, 0x80000001, {TPM_ALG_SHA256}, bytes(33, 0x33));
    bytes last = crypto_agile_event(9, 6, {TPM_ALG_SHA256}, bytes(10, 0x44));
    bytes all() const { return concat({spec, middle, last}); }
};

const event_log_table* installed_table(fake_firmware::firmware& fw)
{
    return reinterpret_cast<const event_log_table*>(fw.config_table(eventlog_handoff_guid));
}

TEST_F(measure_test, FormatTwoLogIsCopiedWhole)
{
    measurement_protocol tpm(fw, kind::tpm);
    format2_log log;
    ASSERT_EQ(log.last.size(), 60u);
    u64 first = tpm.place(log.all());
    // The protocol tells where the last event starts, not where it ends, so the tested code has to
    // size that event itself: 12 + 34 + 4 + 10 = 60 bytes.
    tpm.logs[2] = {EFI_SUCCESS, first, first + log.spec.size() + log.middle.size()};
    install_event_log_table();
    const event_log_table* table = installed_table(fw);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(+table->size, log.all().size());
    EXPECT_EQ(+table->version, 2);
    EXPECT_EQ(+table->final_events_size, 0u);
    const u8* copy = reinterpret_cast<const u8*>(table + 1);
    EXPECT_EQ(bytes(copy, copy + table->size), log.all());
    // The buffer goes on past the log with zeros, so a reader that steps beyond the last event
    // does not meet stale memory.
    EXPECT_EQ(bytes(copy + table->size, copy + table->size + 3), bytes(3, 0));
    // This memory type is kept for the operating system, which reads the table after boot services
    // have ended.
    EXPECT_EQ(fw.type_at(reinterpret_cast<uintptr_t>(table)), int(EfiACPIReclaimMemory));
    // Format 1 is not even asked for once format 2 has given a log.
    EXPECT_EQ(tpm.formats_asked, std::vector<u32>{2});
}

TEST_F(measure_test, FinalEventsLoggedBeforeTheCopyAreCounted)
{
    struct Case {
        const char* name;
        std::vector<bytes> events;
        u64 count;
        u32 expected;
    };
    const bytes a = crypto_agile_event(9, 6, {TPM_ALG_SHA256}, bytes(5));
    const bytes b = crypto_agile_event(10, 6, {TPM_ALG_SHA256}, bytes(0));
    const bytes end = crypto_agile_event(0, 0, {TPM_ALG_SHA256}, {});
    // Event a takes 12 + 34 + 4 + 5 = 55 bytes and b 50, so both give 105. In the third case the
    // walk stops at the empty event with 55, although the count of 3 would also reach b. The count
    // 0xffffffff is taken as the signed 32-bit value -1, which counts nothing.
    const Case cases[] = {
        {"two events", {a, b}, 2, u32(a.size() + b.size())},
        {"count caps the walk", {a, b}, 1, u32(a.size())},
        {"a zero-sized event ends the walk", {a, end, b}, 3, u32(a.size())},
        {"no events", {a}, 0, 0},
        {"negative count", {a}, 0xffffffff, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        measurement_protocol tpm(fw, kind::tpm);
        format2_log log;
        u64 first = tpm.place(log.all());
        tpm.logs[2] = {EFI_SUCCESS, first, first + log.spec.size() + log.middle.size()};
        // The final-events table begins with 16 bytes, the second 8 of them the count, and the
        // events follow directly.
        bytes final_table(16, 0);
        std::memcpy(final_table.data() + 8, &c.count, 8);
        for (const bytes& e : c.events) final_table.insert(final_table.end(), e.begin(), e.end());
        // These events have no spec ID record of their own; their digest lengths come from the
        // first record of the main log.
        fw.install_configuration_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, tpm.place(final_table));
        install_event_log_table();
        ASSERT_NE(installed_table(fw), nullptr);
        EXPECT_EQ(installed_table(fw)->final_events_size, c.expected);
    }
}

TEST_F(measure_test, FormatOneWhenFormatTwoIsMissing)
{
    struct Case {
        const char* name;
        efi_status format2_status;
    };
    const Case cases[] = {{"format 2 at address 0", EFI_SUCCESS}, {"format 2 refused", EFI_INVALID_PARAMETER}};
    const bytes first_event = sha1_event(0, 8, bytes(4));
    const bytes last_event = sha1_event(9, 6, bytes(25));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        measurement_protocol tpm(fw, kind::tpm);
        u64 first = tpm.place(concat({first_event, last_event}));
        // Success with a first address of 0 means no log, just as a refusal does.
        tpm.logs[2] = {c.format2_status, 0, 0};
        tpm.logs[1] = {EFI_SUCCESS, first, first + first_event.size()};
        // A final-events table is a format-2 matter only.
        bytes final_table(16, 0);
        final_table[8] = 1;
        bytes extra = crypto_agile_event(9, 6, {TPM_ALG_SHA256}, {});
        final_table.insert(final_table.end(), extra.begin(), extra.end());
        fw.install_configuration_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, tpm.place(final_table));
        install_event_log_table();
        const event_log_table* table = installed_table(fw);
        ASSERT_NE(table, nullptr);
        EXPECT_EQ(+table->version, 1);
        // A SHA-1 record has 32 bytes before its data, so the log takes 36 + 57 = 93 bytes.
        EXPECT_EQ(+table->size, first_event.size() + 32 + 25);
        EXPECT_EQ(+table->final_events_size, 0u);
        EXPECT_EQ(tpm.formats_asked, (std::vector<u32>{2, 1}));
    }
}

TEST_F(measure_test, ShortLogs)
{
    struct Case {
        const char* name;
        bytes last;
        bool last_at_zero;
        u32 expected_size;  // beyond the spec ID record
    };
    // Algorithm 0x0012 is not in the log's digest table, so the last event cannot be sized and is
    // left out of the copy.
    const Case cases[] = {
        {"last event unrecognised", crypto_agile_event(9, 6, {{0x0012, 32}}, bytes(10)), false, 0},
        {"no last event", {}, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        measurement_protocol tpm(fw, kind::tpm);
        bytes spec = spec_id_event({TPM_ALG_SHA256});
        u64 first = tpm.place(concat({spec, c.last}));
        tpm.logs[2] = {EFI_SUCCESS, first, c.last_at_zero ? 0 : first + spec.size()};
        install_event_log_table();
        const event_log_table* table = installed_table(fw);
        // A table is installed even for an empty log. With no last event its size is 0, and the
        // spec ID record is not copied either.
        ASSERT_NE(table, nullptr);
        // The copy ends where the unrecognised last event starts.
        EXPECT_EQ(+table->size, c.last_at_zero ? 0 : spec.size() + c.expected_size);
        const u8* after = reinterpret_cast<const u8*>(table + 1) + table->size;
        EXPECT_EQ(bytes(after, after + 3), bytes(3, 0));
    }
}

TEST_F(measure_test, ConfidentialComputingLogUsesItsOwnFinalEvents)
{
    measurement_protocol cc(fw, kind::confidential_computing);
    format2_log log;
    u64 first = cc.place(log.all());
    cc.logs[2] = {EFI_SUCCESS, first, first + log.spec.size() + log.middle.size()};
    cc.logs[1] = {EFI_SUCCESS, first, first};
    const bytes a = crypto_agile_event(9, 6, {TPM_ALG_SHA256}, bytes(5));
    bytes final_table(16, 0);
    final_table[8] = 1;
    final_table.insert(final_table.end(), a.begin(), a.end());
    fw.install_configuration_table(EFI_CC_FINAL_EVENTS_TABLE_GUID, cc.place(final_table));
    // A decoy with a count of 0: if it were read instead of the CC table, the final-events size
    // would be 0.
    fw.install_configuration_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, cc.place(bytes(16, 0)));
    install_event_log_table();
    const event_log_table* table = installed_table(fw);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(+table->version, 2);
    EXPECT_EQ(+table->size, log.all().size());
    EXPECT_EQ(+table->final_events_size, a.size());
    EXPECT_EQ(cc.formats_asked, std::vector<u32>{2});
}

TEST_F(measure_test, NoLogNoTable)
{
    struct Case {
        const char* name;
        bool tpm;
        std::map<u32, measurement_protocol::log_answer> logs;
        const char* allocation;  // an AllocatePool or InstallConfigurationTable failure
        const char* message;
    };
    const Case cases[] = {
        {"no protocol", false, {}, nullptr, ""},
        {"both formats refused", true, {}, nullptr, ""},
        {"format 1 at address 0", true, {{1, {EFI_SUCCESS, 0, 0}}}, nullptr, ""},
        {"confidential computing refuses", false, {}, nullptr, ""},
        {"no memory", true, {}, "AllocatePool", "EFI stub: ERROR: Unable to allocate memory for event log\r\n"},
        {"not installed", true, {}, "InstallConfigurationTable", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fw.clear_console();
        std::unique_ptr<measurement_protocol> p;
        // The protocol is chosen by the case's name: one without a TPM gets confidential computing
        // if its name starts with that word, else none. Renaming such a case changes what it
        // tests.
        if (c.tpm || std::string(c.name).find("confidential") == 0) {
            p = std::make_unique<measurement_protocol>(fw, c.tpm ? kind::tpm : kind::confidential_computing);
            p->logs = c.logs;
            // The planted failure is reached only when there is a log to copy, so these cases get
            // a valid one.
            if (c.allocation != nullptr) {
                format2_log log;
                u64 first = p->place(log.all());
                p->logs[2] = {EFI_SUCCESS, first, first + log.spec.size() + log.middle.size()};
                fw.answer_next(c.allocation, EFI_OUT_OF_RESOURCES);
            }
        }
        install_event_log_table();
        EXPECT_EQ(installed_table(fw), nullptr);
        EXPECT_EQ(fw.console_text(), c.message);
        // When installing fails, the table has already been allocated and has to be freed again.
        EXPECT_TRUE(fw.live_pool().empty());
    }
}

}  // namespace
