/*
 * Prints the seed and event-log tables found through the EFI system table, and checks the log's
 * PCR 9 value against the TPM's. The boot record supplies the system table address, and its loader
 * signature selects the 32-bit or 64-bit layout. The log walk takes digest sizes from the first
 * record, then extends a running value with the SHA-256 digest of each PCR 9 event. That replay is
 * returned to the caller, who passes it to the TPM report; a mismatch there fails the verdict only
 * if the replay is marked as done.
 */
#include "platform/kernel/efi_handover_report.h"

#include "boot/core/boot_record.h"
#include "boot/uefi/efi_measurement.h"
#include "boot/uefi/seed_and_secure_boot.h"
#include "platform/kernel/efi_system_table.h"

namespace standin {

namespace {

constexpr u32 SHOWN_EVENT_DATA = 64;
constexpr u32 SPEC_ID_ALGORITHM_LIMIT = 16;

// Built from single bytes because log fields follow variable-length data and may be unaligned.
u32 read32(const u8* p) { return u32(p[0]) | u32(p[1]) << 8 | u32(p[2]) << 16 | u32(p[3]) << 24; }
u16 read16(const u8* p) { return u16(p[0] | p[1] << 8); }

// The digest sizes the spec ID record lists, by algorithm.
struct algorithm_table {
    u32 count = 0;
    u16 id[SPEC_ID_ALGORITHM_LIMIT];
    u16 size[SPEC_ID_ALGORITHM_LIMIT];

    // Returns 0 for an algorithm that is not listed. The walk then has to stop, since it cannot
    // tell where the next digest starts.
    u32 size_of(u16 algorithm) const
    {
        for (u32 i = 0; i < count; ++i) {
            if (id[i] == algorithm) return size[i];
        }
        return 0;
    }
};

// The first record: its length, and the algorithms it lists; 0 when it is
// not a spec ID record.
u32 read_spec_id(const u8* log, u32 size, algorithm_table* algorithms)
{
    if (size < TCG_PCR_EVENT_DATA) return 0;
    u32 body = read32(log + TCG_PCR_EVENT_SIZE);
    // The size test above keeps this subtraction from wrapping. The body must fit in the log and
    // reach at least to the start of the digest size list.
    if (body > size - TCG_PCR_EVENT_DATA || body < SPEC_ID_DIGEST_SIZES - TCG_PCR_EVENT_DATA) return 0;
    for (u32 i = 0; i < sizeof(SPEC_ID_SIGNATURE); ++i) {
        if (log[TCG_PCR_EVENT_DATA + i] != u8(SPEC_ID_SIGNATURE[i])) return 0;
    }
    u32 count = read32(log + SPEC_ID_ALGORITHM_COUNT);
    // The count is limited before it is multiplied and before it fills the fixed arrays. Each list
    // entry takes 4 bytes, a 2-byte algorithm ID and a 2-byte digest size.
    if (count == 0 || count > SPEC_ID_ALGORITHM_LIMIT || SPEC_ID_DIGEST_SIZES + 4 * count > TCG_PCR_EVENT_DATA + body) {
        return 0;
    }
    algorithms->count = count;
    for (u32 i = 0; i < count; ++i) {
        algorithms->id[i] = read16(log + SPEC_ID_DIGEST_SIZES + 4 * i);
        algorithms->size[i] = read16(log + SPEC_ID_DIGEST_SIZES + 4 * i + 2);
    }
    return TCG_PCR_EVENT_DATA + body;
}

// The index counts PCR 9 events only, not positions in the log. The digest line is left out when
// the event has no SHA-256 digest, and at most 64 bytes of event data are shown.
void report_pcr9_event(report_writer& out, u32 index, u32 type, const u8* sha256_digest, const u8* data,
                       u32 data_size)
{
    out.text("efi.event_log.pcr9.").dec(index).text(".type=").hex(type).end_line();
    if (sha256_digest != nullptr) {
        out.text("efi.event_log.pcr9.").dec(index).text(".sha256=").hex_bytes(sha256_digest, SHA256_DIGEST_BYTES);
        out.end_line();
    }
    out.text("efi.event_log.pcr9.").dec(index).text(".data=");
    out.quoted(data, data_size < SHOWN_EVENT_DATA ? data_size : SHOWN_EVENT_DATA).end_line();
}

void report_seed_table(report_writer& out, const physical_window& memory, u64 table, verdict& result)
{
    if (table == 0) {
        out.key_word("efi.seed_table", "none");
        return;
    }
    seed_table header{};
    // The size covers the bytes after the header. It is checked against the limit before it is
    // used to reach them.
    if (!memory.read(table, &header) || header.size > SEED_TABLE_LIMIT) {
        fail_check(out, result, "seed-table-unreadable");
        return;
    }
    const u8* seed = memory.bytes(table + sizeof(header), header.size);
    if (seed == nullptr) {
        fail_check(out, result, "seed-table-unreadable");
        return;
    }
    out.key_dec("efi.seed_table.size", header.size);
    out.key_hex_bytes("efi.seed_table.bytes", seed, header.size);
}

event_log_replay report_event_log(report_writer& out, const physical_window& memory, u64 table, verdict& result)
{
    if (table == 0) {
        out.key_word("efi.event_log", "none");
        return {};
    }
    event_log_table header{};
    const u8* log = nullptr;
    if (memory.read(table, &header) && header.size <= EVENT_LOG_LIMIT) {
        log = memory.bytes(table + sizeof(header), header.size);
    }
    if (log == nullptr) {
        fail_check(out, result, "event-log-unreadable");
        return {};
    }
    out.key_dec("efi.event_log.version", header.version);
    out.key_dec("efi.event_log.size", header.size);
    out.key_dec("efi.event_log.final_events_size", header.final_events_size);
    // Other log formats get their header values printed but no replay. The default result has
    // replayed false, so the TPM value is later shown without being compared.
    if (header.version != EFI_TCG2_EVENT_LOG_FORMAT_TCG_2) {
        return {};
    }
    return replay_crypto_agile_log(out, log, header.size, result);
}

}  // namespace

event_log_replay replay_crypto_agile_log(report_writer& out, const u8* log, u32 size, verdict& result)
{
    event_log_replay replay;
    algorithm_table algorithms;
    u32 at = read_spec_id(log, size, &algorithms);
    if (at == 0) {
        fail_check(out, result, "event-log-spec-id");
        return replay;
    }
    u32 events = 0;
    while (at < size) {
        // A remainder shorter than an event's fixed head ends the walk without failing the check.
        if (size - at < TCG_PCR_EVENT2_DIGESTS) break;
        u32 pcr = read32(log + at);
        u32 type = read32(log + at + TCG_PCR_EVENT_TYPE);
        u32 digests = read32(log + at + TCG_PCR_EVENT2_DIGEST_COUNT);
        u32 cursor = at + TCG_PCR_EVENT2_DIGESTS;
        const u8* sha256_digest = nullptr;
        // An event may not carry more digests than the spec ID record lists algorithms.
        bool readable = digests <= algorithms.count;
        for (u32 i = 0; readable && i < digests; ++i) {
            // The cursor never passes size, so size - cursor cannot wrap. A nonzero digest size
            // also proves that the 2-byte ID was there, which makes the further subtraction of 2
            // valid. A SHA-256 entry moves the cursor by 2 + 32 = 34 bytes.
            u32 digest_size = size - cursor >= 2 ? algorithms.size_of(read16(log + cursor)) : 0;
            readable = digest_size != 0 && size - cursor - 2 >= digest_size;
            if (readable && read16(log + cursor) == TPM_ALG_SHA256 && digest_size == SHA256_DIGEST_BYTES) {
                sha256_digest = log + cursor + 2;
            }
            cursor += readable ? 2 + digest_size : 0;
        }
        u32 data_size = readable && size - cursor >= 4 ? read32(log + cursor) : 0;
        // The test for 4 remaining bytes comes before the subtraction of 4, so a data size running
        // past the log is caught without wrapping.
        if (!readable || size - cursor < 4 || data_size > size - cursor - 4) {
            fail_check(out, result, "event-log-layout");
            return replay;
        }
        const u8* data = log + cursor + 4;
        if (pcr == 9) {
            report_pcr9_event(out, replay.pcr9_events, type, sha256_digest, data, data_size);
            // An event without a SHA-256 digest is still reported and counted, but leaves the
            // replayed value as it was.
            if (sha256_digest != nullptr) {
                sha256_extend(replay.pcr9, sha256_digest);
            }
            ++replay.pcr9_events;
        }
        ++events;
        at = cursor + 4 + data_size;
    }
    // Reached only when no layout error stopped the walk. With no PCR 9 events the replay still
    // counts as done, and its value is the initial 32 zero bytes.
    replay.replayed = algorithms.size_of(TPM_ALG_SHA256) == SHA256_DIGEST_BYTES;
    out.key_dec("efi.event_log.events", events);
    out.key_dec("efi.event_log.pcr9_events", replay.pcr9_events);
    if (replay.replayed) {
        out.key_hex_bytes("efi.event_log.pcr9_sha256", replay.pcr9, SHA256_DIGEST_BYTES);
    }
    return replay;
}

// Returns an empty replay and prints nothing when the record cannot be read or its loader
// signature is not an EFI one. A lookup result of 0 is passed on and reported as none.
event_log_replay report_efi_handover_tables(report_writer& out, const physical_window& memory,
                                            u64 record_address, verdict& result)
{
    boot_record record{};
    if (record_address == 0 || !memory.read(record_address, &record)) {
        return {};
    }
    const firmware_info& info = record.firmware;
    auto signature_is = [&info](const u8 (&signature)[4]) {
        return info.loader_signature[0] == signature[0] && info.loader_signature[1] == signature[1] &&
               info.loader_signature[2] == signature[2] && info.loader_signature[3] == signature[3];
    };
    const bool efi64 = signature_is(LOADER_SIGNATURE_EFI64);
    if (!efi64 && !signature_is(LOADER_SIGNATURE_EFI32)) {
        return {};
    }
    const u64 system_table = u64(info.fw_table_high) << 32 | info.fw_table_low;
    const efi_system_table_view view = read_efi_system_table(memory, system_table, efi64);
    report_seed_table(out, memory, efi_config_table_lookup(memory, view, efi64, seed_handoff_guid), result);
    return report_event_log(out, memory, efi_config_table_lookup(memory, view, efi64, eventlog_handoff_guid),
                            result);
}

void report_tpm_pcr9(report_writer& out, const tis_access& tis, const event_log_replay& replay, verdict& result)
{
    u8 pcr[SHA256_DIGEST_BYTES] = {};
    u32 response_code = 0;
    const tpm_read_result read = tpm_pcr_read_sha256(tis, 9, pcr, &response_code);
    // A missing TPM is reported but is not a failure, while any other unsuccessful read fails the
    // verdict.
    if (read == tpm_read_result::absent) {
        out.key_word("tpm", "none");
        return;
    }
    if (read != tpm_read_result::ok) {
        out.key_word("tpm.pcr9", tpm_read_result_name(read));
        out.key_hex("tpm.response_code", response_code);
        fail_check(out, result, "tpm-pcr-read");
        return;
    }
    out.key_hex_bytes("tpm.pcr9_sha256", pcr, SHA256_DIGEST_BYTES);
    bool same = true;
    for (u32 i = 0; i < SHA256_DIGEST_BYTES; ++i) {
        same = same && pcr[i] == replay.pcr9[i];
    }
    if (replay.replayed && !same) {
        fail_check(out, result, "tpm-pcr9-not-event-log");
    }
}

}  // namespace standin
