// SHA-256 (FIPS 180-4), for replaying measurements the way a TPM extends
// its PCRs.
#pragma once

#include "boot/core/types.h"

namespace standin {

constexpr u32 SHA256_DIGEST_BYTES = 32;

class sha256 {
public:
    sha256();
    void update(const u8* bytes, size_t length);
    // The digest of everything given; the object is spent afterwards.
    void finish(u8 digest[SHA256_DIGEST_BYTES]);

private:
    void compress(const u8 block[64]);

    u32 state_[8];
    u8 block_[64];
    u64 total_ = 0;
    u32 filled_ = 0;
};

void sha256_of(const u8* bytes, size_t length, u8 digest[SHA256_DIGEST_BYTES]);

// A PCR extend: pcr = SHA-256(pcr || digest).
void sha256_extend(u8 pcr[SHA256_DIGEST_BYTES], const u8 digest[SHA256_DIGEST_BYTES]);

}  // namespace standin
