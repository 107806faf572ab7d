// Reading a PCR of a TPM 2.0 through its FIFO (TIS) registers at locality
// 0, as the TCG PC Client Platform TPM Profile lays them out, with the
// TPM2_PCR_Read command of the TPM 2.0 library specification. The kernel
// reaches the registers as memory at TPM_TIS_BASE; host tests supply a
// modelled TPM.
#pragma once

#include "boot/core/types.h"

namespace standin {

constexpr u64 TPM_TIS_BASE = 0xfed40000;

// Locality-0 registers (offsets from TPM_TIS_BASE).
constexpr u32 TPM_ACCESS = 0x000;
constexpr u32 TPM_STS = 0x018;
constexpr u32 TPM_DATA_FIFO = 0x024;
constexpr u32 TPM_DID_VID = 0xf00;

constexpr u8 ACCESS_REQUEST_USE = 0x02;
constexpr u8 ACCESS_ACTIVE_LOCALITY = 0x20;
constexpr u8 ACCESS_VALID = 0x80;
constexpr u8 STS_EXPECT = 0x08;
constexpr u8 STS_DATA_AVAIL = 0x10;
constexpr u8 STS_GO = 0x20;
constexpr u8 STS_COMMAND_READY = 0x40;
constexpr u8 STS_VALID = 0x80;

constexpr u16 TPM_ALG_SHA256 = 0x000b;

struct tis_access {
    u8 (*read8)(void* context, u32 offset);
    void (*write8)(void* context, u32 offset, u8 value);
    u32 (*read32)(void* context, u32 offset);
    void* context;
};

enum class tpm_read_result {
    ok,
    absent,           // no TPM answers at the registers
    no_locality,      // locality 0 was not granted
    not_ready,        // the TPM did not become ready for a command
    timeout,          // no response came
    bad_response,     // the response does not hold one SHA-256 digest
    error_response,   // the TPM answered with a non-zero response code
};

const char* tpm_read_result_name(tpm_read_result result);

// The SHA-256 bank's value of PCR `pcr` (0-23). *response_code gets the
// TPM's response code when there was one.
tpm_read_result tpm_pcr_read_sha256(const tis_access& tis, u32 pcr, u8 digest[32], u32* response_code);

}  // namespace standin
