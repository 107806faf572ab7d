// The configuration tables a UEFI stub hands over beside the boot record:
// the seed table and the event-log table, whose PCR-9 events are replayed
// in the SHA-256 bank the way the TPM extended them.
//
// Output (key=value lines, after the boot record's):
//   efi.seed_table.size / .bytes          or efi.seed_table=none
//   efi.event_log.version / .size / .final_events_size / .events
//   efi.event_log.pcr9.N.type / .sha256 / .data     each PCR-9 event
//   efi.event_log.pcr9_events / .pcr9_sha256        the replay
//   tpm.pcr9_sha256                       or tpm=none
#pragma once

#include "boot/core/types.h"
#include "platform/kernel/hand_over.h"
#include "platform/kernel/physical_window.h"
#include "platform/kernel/report_writer.h"
#include "platform/kernel/sha256.h"
#include "platform/kernel/tpm_tis.h"

namespace standin {

// Tables larger than these are taken as corrupt.
constexpr u32 SEED_TABLE_LIMIT = 4096;
constexpr u32 EVENT_LOG_LIMIT = 16u << 20;

struct event_log_replay {
    bool replayed = false;  // a crypto-agile log with a SHA-256 bank was walked
    u32 pcr9_events = 0;
    u8 pcr9[SHA256_DIGEST_BYTES] = {};
};

// Both tables of the record's EFI firmware; the replay of the event log.
event_log_replay report_efi_handover_tables(report_writer& out, const physical_window& memory,
                                            u64 record_address, verdict& result);

// PCR 9 of the TPM's SHA-256 bank, read through its registers; it must
// equal the replay when there is one.
void report_tpm_pcr9(report_writer& out, const tis_access& tis, const event_log_replay& replay, verdict& result);

// The walk itself over a log copy of `size` bytes in crypto-agile format.
event_log_replay replay_crypto_agile_log(report_writer& out, const u8* log, u32 size, verdict& result);

}  // namespace standin
