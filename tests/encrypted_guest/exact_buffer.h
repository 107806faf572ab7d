// A heap copy of some bytes that ends exactly where its allocation ends, so
// AddressSanitizer reports a read of even one byte past it. An empty copy
// points just past a one-byte block: the allocator does not guard the inside
// of a zero-byte allocation.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>

#include "boot/core/types.h"

class exact_buffer {
public:
    exact_buffer(const u8* bytes, size_t size)
        : block_(std::make_unique<u8[]>(size ? size : 1)), data_(block_.get() + (size ? 0 : 1)) {
        if (size) std::memcpy(data_, bytes, size);
    }
    const u8* data() const { return data_; }

private:
    std::unique_ptr<u8[]> block_;
    u8* data_;
};
