// Synthetic physical memory for the stand-in kernel's portable code: a few
// regions at chosen physical addresses, everything else absent.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

#include "platform/kernel/physical_window.h"

// Regions live in a map from base address to bytes, and tests fill them through the put functions.
// Code under test reads them through a window, whose callback returns a pointer only when one
// region holds the whole range, and null otherwise. The window refers back to this object, so the
// object must outlive it.
class fake_physical_memory {
public:
    // Adds (or replaces) a zeroed region; returns its bytes.
    uint8_t* add(uint64_t base, size_t size)
    {
        regions_[base].assign(size, 0);
        return regions_[base].data();
    }

    uint8_t* at(uint64_t address)
    {
        for (auto& [base, bytes] : regions_) {
            if (address >= base && address - base < bytes.size()) {
                return bytes.data() + (address - base);
            }
        }
        return nullptr;
    }

    template <typename T>
    void put(uint64_t address, const T& value)
    {
        // The address must lie in an added region with room for the whole value, since only the
        // start is looked up.
        std::memcpy(at(address), &value, sizeof(T));
    }

    void put_bytes(uint64_t address, const void* bytes, size_t size)
    {
        std::memcpy(at(address), bytes, size);
    }

    standin::physical_window window() const { return standin::physical_window{map, this}; }

private:
    static const uint8_t* map(const void* context, uint64_t address, uint64_t length)
    {
        const auto* self = static_cast<const fake_physical_memory*>(context);
        for (const auto& [base, bytes] : self->regions_) {
            // Comparing the length with what is left after the address keeps a huge length from
            // overflowing.
            if (address >= base && address - base <= bytes.size() &&
                length <= bytes.size() - (address - base)) {
                return bytes.data() + (address - base);
            }
        }
        return nullptr;
    }

    std::map<uint64_t, std::vector<uint8_t>> regions_;
};
