/*
 * Reads one SHA-256 PCR by driving the TPM's FIFO registers through caller-supplied access
 * callbacks. A read claims locality 0, makes the TPM ready, sends a fixed 20-byte command, starts
 * it, then collects the response and parses the digest out of it. Each step relies on the one
 * before, and waits are bounded by a poll count, so a silent device leads to an error result
 * rather than a hang.
 */
#include "platform/kernel/tpm_tis.h"

namespace standin {

namespace {

// Register polls before giving up; QEMU answers a command within a few
// thousand polls even under emulation, a missing device never.
constexpr u32 POLL_LIMIT = 50000000;

constexpr u16 TPM_ST_NO_SESSIONS = 0x8001;
constexpr u32 TPM_CC_PCR_READ = 0x0000017e;
constexpr u32 RESPONSE_HEADER = 10;
constexpr u32 RESPONSE_LIMIT = 128;

// All bits of the mask must be set in the same read; a partial match keeps polling.
bool wait_for(const tis_access& tis, u32 offset, u8 mask)
{
    for (u32 i = 0; i < POLL_LIMIT; ++i) {
        if ((tis.read8(tis.context, offset) & mask) == mask) {
            return true;
        }
    }
    return false;
}

// Bits 8 to 23 of the status register say how many bytes the FIFO can move now without another
// check.
u32 burst_count(const tis_access& tis) { return (tis.read32(tis.context, TPM_STS) >> 8) & 0xffff; }

bool send(const tis_access& tis, const u8* command, u32 length)
{
    u32 sent = 0;
    // The burst count is read again each round, and a zero count uses up one poll. With a steady
    // burst of 8, the 20-byte command goes out as 8, 8 and 4 bytes.
    for (u32 polls = 0; sent < length && polls < POLL_LIMIT; ++polls) {
        for (u32 burst = burst_count(tis); burst != 0 && sent < length; --burst) {
            tis.write8(tis.context, TPM_DATA_FIFO, command[sent++]);
        }
    }
    return sent == length;
}

// Mirrors send for the opposite direction. Successive calls continue in the same response, which
// lets the caller fetch the header first and the rest once its size is known.
bool receive(const tis_access& tis, u8* response, u32 length)
{
    u32 got = 0;
    for (u32 polls = 0; got < length && polls < POLL_LIMIT; ++polls) {
        for (u32 burst = burst_count(tis); burst != 0 && got < length; --burst) {
            response[got++] = tis.read8(tis.context, TPM_DATA_FIFO);
        }
    }
    return got == length;
}

u32 big_endian32(const u8* p) { return u32(p[0]) << 24 | u32(p[1]) << 16 | u32(p[2]) << 8 | p[3]; }
u16 big_endian16(const u8* p) { return u16(p[0] << 8 | p[1]); }

// Response parameters: update counter, the selection echoed back, then the
// digest list.
tpm_read_result parse_pcr_values(const u8* response, u32 size, u8 digest[32])
{
    // Skips the 4-byte update counter. With one 3-byte selection, the selection count is at 14,
    // the selection at 18, the digest count at 24, its size at 28 and the digest at 30, for 62
    // bytes in total.
    u32 at = RESPONSE_HEADER + 4;
    if (at + 4 > size) return tpm_read_result::bad_response;
    u32 selections = big_endian32(response + at);
    at += 4;
    for (u32 i = 0; i < selections; ++i) {
        if (at + 3 > size) return tpm_read_result::bad_response;
        // A selection is a 2-byte algorithm, a size byte and that many bitmap bytes. Each pass
        // moves at least 3 bytes on, so an absurd count soon runs into the size check.
        at += 3 + response[at + 2];
    }
    // The first test must precede the reads of the count and digest size. A reply with no digest
    // is rejected here as well, and digest stays untouched unless every check passes.
    if (at + 6 > size || big_endian32(response + at) != 1 || big_endian16(response + at + 4) != 32 ||
        at + 6 + 32 > size) {
        return tpm_read_result::bad_response;
    }
    for (u32 i = 0; i < 32; ++i) digest[i] = response[at + 6 + i];
    return tpm_read_result::ok;
}

}  // namespace

const char* tpm_read_result_name(tpm_read_result result)
{
    switch (result) {
    case tpm_read_result::ok: return "ok";
    case tpm_read_result::absent: return "absent";
    case tpm_read_result::no_locality: return "no-locality";
    case tpm_read_result::not_ready: return "not-ready";
    case tpm_read_result::timeout: return "timeout";
    case tpm_read_result::bad_response: return "bad-response";
    case tpm_read_result::error_response: return "error-response";
    }
    // Reached only by a value outside the enumerators.
    return "?";
}

// digest is written only when the result is ok. *response_code is set once a full response header
// has arrived; on earlier failures it keeps the caller's value.
tpm_read_result tpm_pcr_read_sha256(const tis_access& tis, u32 pcr, u8 digest[32], u32* response_code)
{
    u32 id = tis.read32(tis.context, TPM_DID_VID);
    // An ID of all zeros or all ones is taken as no device. A pcr above 23 also ends here, before
    // it could index past the 3-byte bitmap.
    if (id == 0 || id == 0xffffffff || pcr > 23) {
        return tpm_read_result::absent;
    }
    if ((tis.read8(tis.context, TPM_ACCESS) & ACCESS_ACTIVE_LOCALITY) == 0) {
        tis.write8(tis.context, TPM_ACCESS, ACCESS_REQUEST_USE);
    }
    if (!wait_for(tis, TPM_ACCESS, ACCESS_VALID | ACCESS_ACTIVE_LOCALITY)) {
        return tpm_read_result::no_locality;
    }
    tis.write8(tis.context, TPM_STS, STS_COMMAND_READY);
    if (!wait_for(tis, TPM_STS, STS_COMMAND_READY)) {
        return tpm_read_result::not_ready;
    }
    // TPM2_PCR_Read of one PCR in the SHA-256 bank: the selection is a
    // 3-byte bitmap of PCRs 0-23.
    u8 command[20] = {u8(TPM_ST_NO_SESSIONS >> 8), u8(TPM_ST_NO_SESSIONS), 0, 0, 0, sizeof(command),
                      0, 0, u8(TPM_CC_PCR_READ >> 8), u8(TPM_CC_PCR_READ), 0, 0, 0, 1,
                      u8(TPM_ALG_SHA256 >> 8), u8(TPM_ALG_SHA256), 3, 0, 0, 0};
    // The bitmap starts at byte 17, lowest PCR in the lowest bit: PCR 10 sets byte 18 to 0x04.
    command[17 + pcr / 8] = u8(1u << (pcr % 8));
    if (!send(tis, command, sizeof(command))) {
        return tpm_read_result::timeout;
    }
    tis.write8(tis.context, TPM_STS, STS_GO);
    // The data-available bit counts only together with the valid bit, so both are awaited.
    if (!wait_for(tis, TPM_STS, STS_VALID | STS_DATA_AVAIL)) {
        return tpm_read_result::timeout;
    }
    u8 response[RESPONSE_LIMIT];
    tpm_read_result result = tpm_read_result::timeout;
    if (receive(tis, response, RESPONSE_HEADER)) {
        u32 size = big_endian32(response + 2);
        *response_code = big_endian32(response + 6);
        // Below 10 the subtraction in the next receive would wrap around; above 128 the response
        // would overrun the buffer.
        if (size < RESPONSE_HEADER || size > RESPONSE_LIMIT) {
            result = tpm_read_result::bad_response;
        } else if (!receive(tis, response + RESPONSE_HEADER, size - RESPONSE_HEADER)) {
            result = tpm_read_result::timeout;
        } else if (*response_code != 0) {
            // Checked after the whole response is read, so an error reply is drained from the FIFO
            // as well.
            result = tpm_read_result::error_response;
        } else {
            result = parse_pcr_values(response, size, digest);
        }
    }
    // Done with the command: the TPM goes back to idle and the locality is
    // given up for whoever comes next.
    tis.write8(tis.context, TPM_STS, STS_COMMAND_READY);
    // Writing a one to the active-locality bit gives the locality up; it does not claim it.
    tis.write8(tis.context, TPM_ACCESS, ACCESS_ACTIVE_LOCALITY);
    return result;
}

}  // namespace standin
