// The firmware's measurement protocols for the fake firmware: a TPM behind
// EFI_TCG2_PROTOCOL or a confidential-computing EFI_CC_MEASUREMENT_PROTOCOL,
// written from the TCG EFI Protocol Specification and the UEFI
// specification, and builders for the event-log records of the TCG PC
// Client Platform Firmware Profile.
#pragma once

#include <map>
#include <vector>

#include "platform/fake_firmware/fake_firmware.h"

namespace fake_firmware {

class measurement_protocol {
public:
    enum class kind { tpm, confidential_computing };
    measurement_protocol(firmware& fw, kind k);
    ~measurement_protocol();
    u64 protocol() const { return protocol_; }
    bool is_tpm() const { return kind_ == kind::tpm; }

    // What GetEventLog answers for a log format; formats not listed fail
    // with EFI_INVALID_PARAMETER.
    struct log_answer {
        efi_status status;
        u64 first;
        u64 last;
    };
    std::map<u32, log_answer> logs;
    // A copy of bytes in firmware memory (the firmware keeps its log there).
    u64 place(const std::vector<u8>& bytes);

    // Faults.
    efi_status hash_error = EFI_SUCCESS;
    efi_status map_error = EFI_SUCCESS;
    // MapPcrToMrIndex: measurement register = PCR + this.
    u32 register_offset = 100;

    // Observations.
    struct measurement {
        u64 flags;
        u64 data;
        u64 size;
        std::vector<u8> event;  // the record as handed over
    };
    std::vector<measurement> measurements;
    std::vector<u32> formats_asked;
    std::vector<u32> mapped_pcrs;

private:
    firmware& fw_;
    kind kind_;
    efi_handle handle_;
    efi_guid guid_;
    u64 protocol_;
};

// ---- event-log records ----
struct tcg_algorithm {
    u16 id;
    u16 digest_size;
};
constexpr tcg_algorithm TPM_ALG_SHA1{0x0004, 20};
constexpr tcg_algorithm TPM_ALG_SHA256{0x000b, 32};
constexpr tcg_algorithm TPM_ALG_SHA384{0x000c, 48};

// The first record of a crypto-agile log: a SHA-1-format EV_NO_ACTION
// record whose body is the spec ID event listing the algorithms.
std::vector<u8> spec_id_event(const std::vector<tcg_algorithm>& algorithms);
// A crypto-agile record with one digest (filled with `fill`) per algorithm.
std::vector<u8> crypto_agile_event(u32 pcr, u32 type, const std::vector<tcg_algorithm>& digests,
                                   const std::vector<u8>& data, u8 fill = 0x5a);
// A SHA-1-format record.
std::vector<u8> sha1_event(u32 pcr, u32 type, const std::vector<u8>& data);

}  // namespace fake_firmware
