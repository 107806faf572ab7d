// The firmware's measurement protocols, EFI_TCG2_PROTOCOL (TCG EFI Protocol
// Specification) and EFI_CC_MEASUREMENT_PROTOCOL (UEFI specification), the
// event records handed to them, the layouts of the TCG event logs they keep
// (TCG PC Client Platform Firmware Profile), and the event-log table this
// image hands to the kernel proper.
#pragma once

#include "boot/uefi/efi.h"
#include "boot/uefi/efi_layout_check.h"
#include "boot/uefi/efi_tables.h"

constexpr efi_guid EFI_TCG2_FINAL_EVENTS_TABLE_GUID = make_guid("1e2ed096-30e2-4254-bd89-863bbef82325");
constexpr efi_guid EFI_CC_FINAL_EVENTS_TABLE_GUID = make_guid("dd4a4648-2de7-4665-964d-21d9ef5fb446");
// The event-log table of this image's hand-over.
constexpr efi_guid eventlog_handoff_guid = make_guid("b7799cb0-eca2-4943-9667-1fae07b747fa");

// EFI_TCG2_PROTOCOL.
template <typename W>
struct efi_tcg2_layout {
    using word = typename W::word;
    word get_capability;
    // (This, u32 format, EFI_PHYSICAL_ADDRESS* first, EFI_PHYSICAL_ADDRESS* last, BOOLEAN* truncated)
    word get_event_log;
    // (This, UINT64 flags, EFI_PHYSICAL_ADDRESS data, UINT64 length, EFI_TCG2_EVENT*)
    word hash_log_extend_event;
    word submit_command;
    word get_active_pcr_banks;
    word set_active_pcr_banks;
    word get_result_of_set_active_pcr_banks;
};
EFI_LAYOUT_OFFSETS(efi_tcg2_layout, get_event_log, 0x08, 0x04);
EFI_LAYOUT_OFFSETS(efi_tcg2_layout, hash_log_extend_event, 0x10, 0x08);

// EFI_CC_MEASUREMENT_PROTOCOL: the same first three members, then the
// mapping of a TPM PCR to the platform's measurement register.
template <typename W>
struct efi_cc_measurement_layout {
    using word = typename W::word;
    word get_capability;
    word get_event_log;
    word hash_log_extend_event;
    word map_pcr_to_mr_index;  // (This, u32 pcr, u32* mr_index)
};
EFI_LAYOUT_OFFSETS(efi_cc_measurement_layout, get_event_log, 0x08, 0x04);
EFI_LAYOUT_OFFSETS(efi_cc_measurement_layout, hash_log_extend_event, 0x10, 0x08);
EFI_LAYOUT_OFFSETS(efi_cc_measurement_layout, map_pcr_to_mr_index, 0x18, 0x0c);


// EFI_TCG2_EVENT_LOG_FORMAT.
constexpr u32 EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 = 1;
constexpr u32 EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 = 2;

// Event types.
constexpr u32 EV_NO_ACTION = 3;
constexpr u32 EV_EVENT_TAG = 6;

// EFI_TCG2_EVENT / EFI_CC_EVENT with a tagged-event body (TCG_PCClientTaggedEvent);
// the description follows. The index is a PCR for the TPM and a measurement
// register for the confidential-computing protocol.
struct [[gnu::packed]] tagged_event_record {
    u32 size;            // whole record
    u32 header_size;     // 14
    u16 header_version;  // 1
    u32 index;
    u32 event_type;      // EV_EVENT_TAG
    u32 tagged_event_id;
    u32 tagged_event_data_size;
};
static_assert(sizeof(tagged_event_record) == 26);
static_assert(offsetof(tagged_event_record, header_size) == 4);
static_assert(offsetof(tagged_event_record, header_version) == 8);
static_assert(offsetof(tagged_event_record, index) == 10);
static_assert(offsetof(tagged_event_record, event_type) == 14);
static_assert(offsetof(tagged_event_record, tagged_event_id) == 18);
static_assert(offsetof(tagged_event_record, tagged_event_data_size) == 22);
constexpr u32 TCG2_EVENT_HEADER_SIZE = 14;
constexpr u16 TCG2_EVENT_HEADER_VERSION = 1;

// TCG_PCR_EVENT, the SHA-1 record of a format-1 log and the first record of
// a format-2 log: PCR index, event type, 20-byte digest, event size, event.
constexpr u32 TCG_PCR_EVENT_TYPE = 4;
constexpr u32 TCG_PCR_EVENT_DIGEST = 8;
constexpr u32 TCG_PCR_EVENT_DIGEST_SIZE = 20;
constexpr u32 TCG_PCR_EVENT_SIZE = 28;
constexpr u32 TCG_PCR_EVENT_DATA = 32;

// TCG_EfiSpecIDEventStruct, the body of a format-2 log's first record, by
// offsets from the start of that record.
constexpr u32 SPEC_ID_ALGORITHM_COUNT = 56;
constexpr u32 SPEC_ID_DIGEST_SIZES = 60;  // {u16 algorithm, u16 digest size} pairs
constexpr char SPEC_ID_SIGNATURE[16] = "Spec ID Event03";

// TCG_PCR_EVENT2, a crypto-agile record: PCR index, event type, digest
// count, then {u16 algorithm, digest} each, the u32 event size and the event.
constexpr u32 TCG_PCR_EVENT2_DIGEST_COUNT = 8;
constexpr u32 TCG_PCR_EVENT2_DIGESTS = 12;

// EFI_TCG2_FINAL_EVENTS_TABLE / EFI_CC_FINAL_EVENTS_TABLE: u64 version, u64
// number of events, then the events.
constexpr u32 FINAL_EVENTS_COUNT = 8;
constexpr u32 FINAL_EVENTS_FIRST = 16;

// The event-log table handed to the kernel proper: this header, the copy of
// the log, and three zero bytes.
struct [[gnu::packed]] event_log_table {
    u32 size;                // bytes of the log copy
    u32 final_events_size;   // bytes of final events that existed at copy time
    u8 version;              // log format, 1 or 2
};
static_assert(sizeof(event_log_table) == 9);
static_assert(offsetof(event_log_table, final_events_size) == 4);
static_assert(offsetof(event_log_table, version) == 8);
constexpr u32 EVENT_LOG_TABLE_OVERHEAD = 12;
