// Measurements and the event-log hand-over (see measurements.h).
#include "boot/uefi/measurements.h"

#include "boot/core/physical_memory.h"
#include "boot/core/string.h"
#include "boot/uefi/boot_services.h"
#include "boot/uefi/efi_measurement.h"
#include "boot/uefi/held_allocations.h"
#include "boot/uefi/memory_services.h"
#include "boot/uefi/stub_log.h"

// Measures caller data as tagged events and hands a copy of the firmware's event log to the kernel
// proper. Both jobs look for the TCG2 protocol first and turn to the confidential-computing one
// only when it is absent. measure_tagged_data builds a record from a row of this table and has the
// firmware hash, extend and log it. install_event_log_table finds the log, works out its length,
// copies it behind a header and installs that as a configuration table. The firmware gives
// addresses, not a length, so crypto_agile_event_size parses records against the spec ID record
// opening the log.
const tagged_event_row tagged_event_rows[2] = {
    {9, 0x8f3b22ec, 13, "Tesqa initrd"},
    {9, 0x8f3b22ed, 26, "LOADED_IMAGE::LoadOptions"},
};

namespace {

// The firmware's log as GetEventLog reports it.
struct firmware_log {
    u64 first;  // first event
    u64 last;   // last event, 0 for an empty log
    // The format that was asked for, not an answer from the firmware; it decides how the records
    // are parsed.
    u8 version;
    efi_guid final_events_guid;
};

// Folds a failed look-up into 0, so callers test only the handle.
u64 located(const efi_guid& guid)
{
    u64 protocol = 0;
    if (efi_failed(efi_locate_protocol(&guid, &protocol))) {
        return 0;
    }
    return protocol;
}

efi_status hash_log_extend(u64 tcg2, u64 cc, u64 data, u64 size, u64 record)
{
    // Flags 0: the firmware hashes the data, extends the PCR and logs the
    // record.
    if (tcg2 != 0) {
        // With a TCG2 handle, cc is not looked at; callers leave it 0.
        return fw_call<efi_tcg2_layout>(tcg2, [](auto& t) { return t.hash_log_extend_event; }, tcg2, fw_u64{0},
                                        fw_u64{data}, fw_u64{size}, record);
    }
    return fw_call<efi_cc_measurement_layout>(cc, [](auto& t) { return t.hash_log_extend_event; }, cc, fw_u64{0},
                                              fw_u64{data}, fw_u64{size}, record);
}

template <template <typename> class Layout>
efi_status get_event_log(u64 protocol, u32 format, firmware_log* log)
{
    u8 truncated = 0;
    // Cleared before each attempt: callers take a first of 0 for "no log", and a second attempt
    // must not see addresses left by an earlier one.
    log->first = 0;
    log->last = 0;
    log->version = u8(format);
    return fw_call<Layout>(protocol, [](auto& t) { return t.get_event_log; }, protocol, format, &log->first,
                           &log->last, &truncated);
}

// The log of the TPM (format 2, else format 1) or of the confidential-
// computing protocol (format 2 only); false when there is none.
bool find_firmware_log(firmware_log* log)
{
    if (u64 tcg2 = located(EFI_TCG2_PROTOCOL_GUID); tcg2 != 0) {
        log->final_events_guid = EFI_TCG2_FINAL_EVENTS_TABLE_GUID;
        efi_status status = get_event_log<efi_tcg2_layout>(tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, log);
        // Success with no first event counts as a miss too. The retry also sets version to the
        // older format, which log_size and final_events_size go by.
        if (efi_failed(status) || log->first == 0) {
            status = get_event_log<efi_tcg2_layout>(tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2, log);
        }
        return !efi_failed(status) && log->first != 0;
    }
    if (u64 cc = located(EFI_CC_MEASUREMENT_PROTOCOL_GUID); cc != 0) {
        log->final_events_guid = EFI_CC_FINAL_EVENTS_TABLE_GUID;
        efi_status status = get_event_log<efi_cc_measurement_layout>(cc, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, log);
        return !efi_failed(status) && log->first != 0;
    }
    return false;
}

// last is where the final event starts, so that event's own size is added: first 0x1000, last
// 0x1400 and a final event of 0x60 bytes give 0x460.
u32 log_size(const firmware_log& log)
{
    if (log.last == 0) {
        return 0;
    }
    u32 before_last = u32(log.last - log.first);
    if (log.version == EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2) {
        return before_last + TCG_PCR_EVENT_DATA + read_physical<u32>(log.last + TCG_PCR_EVENT_SIZE);
    }
    return before_last + crypto_agile_event_size(log.last, log.first);
}

// Bytes of the final events that the firmware logged before this copy.
u32 final_events_size(const firmware_log& log)
{
    // The final events are walked as crypto-agile records, which need the spec ID record of a
    // format 2 log.
    if (log.version != EFI_TCG2_EVENT_LOG_FORMAT_TCG_2) {
        return 0;
    }
    u64 table = find_config_table(log.final_events_guid);
    if (table == 0) {
        return 0;
    }
    // Only the low 32 bits count, as a signed number: with bit 31 set the loop does not run.
    s32 count = s32(read_physical<u64>(table + FINAL_EVENTS_COUNT));
    u64 event = table + FINAL_EVENTS_FIRST;
    u32 total = 0;
    for (s32 i = 0; i < count; ++i) {
        u32 size = crypto_agile_event_size(event, log.first);
        // Without a size the next event cannot be found, so the total covers only the events
        // before this one.
        if (size == 0) {
            break;
        }
        total += size;
        event += size;
    }
    return total;
}

// Recognised by PCR 0, type EV_NO_ACTION, an all-zero digest and the signature; only then may the
// data behind it be read as an algorithm table.
bool is_spec_id_event(u64 first)
{
    if (read_physical<u32>(first) != 0 || read_physical<u32>(first + TCG_PCR_EVENT_TYPE) != EV_NO_ACTION) {
        return false;
    }
    const auto* digest = static_cast<const u8*>(physical_bytes(first + TCG_PCR_EVENT_DIGEST, TCG_PCR_EVENT_DIGEST_SIZE));
    for (u32 i = 0; i < TCG_PCR_EVENT_DIGEST_SIZE; ++i) {
        if (digest[i] != 0) {
            return false;
        }
    }
    return bytes_differ(physical_bytes(first + TCG_PCR_EVENT_DATA, sizeof(SPEC_ID_SIGNATURE)), SPEC_ID_SIGNATURE,
                        sizeof(SPEC_ID_SIGNATURE)) == 0;
}

// Digest size the spec ID record lists for an algorithm (the first pair
// that names it); 0 for an algorithm it does not list.
u32 listed_digest_size(u64 first, u32 algorithms, u16 algorithm)
{
    for (u32 i = 0; i < algorithms; ++i) {
        // Each pair is 4 bytes: a 16-bit algorithm, then its 16-bit digest size.
        u64 pair = first + SPEC_ID_DIGEST_SIZES + u64(i) * 4;
        if (read_physical<u16>(pair) == algorithm) {
            return read_physical<u16>(pair + 2);
        }
    }
    return 0;
}

}  // namespace

// Digests carry an algorithm but no length, so the walk takes each length from the spec ID record.
// With digests of 20 and 32 bytes the cursor moves 22 + 34 = 56 bytes to the event size field.
u32 crypto_agile_event_size(u64 event, u64 first)
{
    if (!is_spec_id_event(first)) {
        return 0;
    }
    u32 algorithms = read_physical<u32>(first + SPEC_ID_ALGORITHM_COUNT);
    // The digest-size table lies inside the spec ID record: a count that
    // its record's size cannot hold is corrupt, and looking algorithms up
    // in such a table would read on past the record.
    u64 record_end = first + TCG_PCR_EVENT_DATA + read_physical<u32>(first + TCG_PCR_EVENT_SIZE);
    if (algorithms == 0 || first + SPEC_ID_DIGEST_SIZES + u64(algorithms) * 4 > record_end ||
        algorithms != read_physical<u32>(event + TCG_PCR_EVENT2_DIGEST_COUNT)) {
        return 0;
    }
    u64 cursor = event + TCG_PCR_EVENT2_DIGESTS;
    for (u32 i = 0; i < algorithms; ++i) {
        u32 digest_size = listed_digest_size(first, algorithms, read_physical<u16>(cursor));
        if (digest_size == 0) {
            // A digest of unknown length hides where the next one starts.
            return 0;
        }
        cursor += 2 + digest_size;
    }
    u32 event_size = read_physical<u32>(cursor);
    // Both zero marks the end of a log, not an event.
    if (event_size == 0 && read_physical<u32>(event + TCG_PCR_EVENT_TYPE) == 0) {
        return 0;
    }
    // The 4 bytes are the event size field itself, which the cursor still points at.
    return u32(cursor + 4 + event_size - event);
}

// row is not checked: it must be one of the MEASURE_ROW constants.
efi_status measure_tagged_data(u64 data, u64 size, u32 row)
{
    const tagged_event_row& r = tagged_event_rows[row];
    // TCG2 takes the PCR number as it is; the confidential-computing protocol has its own
    // registers, so its mapping call overwrites this.
    u32 index = r.pcr;
    u64 tcg2 = located(EFI_TCG2_PROTOCOL_GUID);
    u64 cc = 0;
    u64 record = 0;
    efi_status status = EFI_SUCCESS;
    if (tcg2 == 0) {
        cc = located(EFI_CC_MEASUREMENT_PROTOCOL_GUID);
        if (cc == 0) {
            // Having no protocol is an ordinary case and returns without the warning below.
            return EFI_UNSUPPORTED;
        }
        status = fw_call<efi_cc_measurement_layout>(cc, [](auto& t) { return t.map_pcr_to_mr_index; }, cc, r.pcr,
                                                    &index);
    }
    // The description follows the fixed part directly: 13 more bytes for the initrd row. The
    // measured data itself is not put in the record.
    u32 record_size = sizeof(tagged_event_record) + r.description_length;
    if (!efi_failed(status)) {
        status = efi_allocate_pool(EfiLoaderData, record_size, &record);
    }
    if (!efi_failed(status)) {
        auto* event = reinterpret_cast<tagged_event_record*>(record);
        event->size = record_size;
        event->header_size = TCG2_EVENT_HEADER_SIZE;
        event->header_version = TCG2_EVENT_HEADER_VERSION;
        event->index = index;
        event->event_type = EV_EVENT_TAG;
        event->tagged_event_id = r.event_id;
        event->tagged_event_data_size = r.description_length;
        boot::memcpy(event + 1, r.description, r.description_length);
        status = hash_log_extend(tcg2, cc, data, size, record);
    }
    if (efi_failed(status)) {
        stub_log("\0014WARNING: Failed to measure data for event %d: 0x%lx\n", int(row), status);
    }
    // Reached on success and failure alike; record is still 0 when the mapping or the allocation
    // failed, and then nothing is freed.
    free_pool_ref(&record);
    return status;
}

void install_event_log_table()
{
    firmware_log log{};
    if (!find_firmware_log(&log)) {
        return;
    }
    u32 size = log_size(log);
    u64 table = 0;
    // ACPI reclaim memory, since the table must outlast the stub: the kernel proper reads it after
    // boot services end.
    if (efi_failed(efi_allocate_pool(EfiACPIReclaimMemory, u64(size) + EVENT_LOG_TABLE_OVERHEAD, &table))) {
        stub_log("\0013ERROR: Unable to allocate memory for event log\n");
        return;
    }
    u32 final_size = final_events_size(log);
    boot::memset(reinterpret_cast<void*>(table), 0, u64(size) + EVENT_LOG_TABLE_OVERHEAD);
    auto* header = reinterpret_cast<event_log_table*>(table);
    header->size = size;
    header->final_events_size = final_size;
    header->version = log.version;
    boot::memcpy(header + 1, physical_bytes(log.first, size), size);
    // Installed only once filled in. If refused, no list entry names the buffer, so it can be
    // freed at once.
    if (efi_failed(efi_install_configuration_table(&eventlog_handoff_guid, table))) {
        free_pool_ref(&table);
        return;
    }
    hold_table(eventlog_handoff_guid, table);
}
