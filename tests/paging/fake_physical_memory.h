// Stand-in physical memory for host tests of code that reads physical
// addresses (BIOS data area, low memory, firmware tables).
//
// A test adds windows of host bytes at chosen physical addresses below
// 4 GiB. Addresses from 4 GiB up to the end of the host's user space
// (2^47) translate to themselves, so host objects (records, page tables,
// strings) are used by their own addresses. Any other access outside every
// window fails the test.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <utility>
#include <vector>

#include "boot/core/physical_memory.h"

class fake_physical_memory {
public:
    fake_physical_memory() {
        current() = this;
        physical_memory_translator = translate;
    }
    ~fake_physical_memory() {
        physical_memory_translator = nullptr;
        current() = nullptr;
    }
    fake_physical_memory(const fake_physical_memory&) = delete;
    fake_physical_memory& operator=(const fake_physical_memory&) = delete;

    u8* add_window(u64 base, u64 size, u8 fill = 0) {
        auto& bytes = windows_[base];
        bytes.assign(size, fill);
        return bytes.data();
    }

    u8* at(u64 address, u64 length = 1) {
        for (auto& [base, bytes] : windows_) {
            if (address >= base && address - base <= bytes.size() && length <= bytes.size() - (address - base)) {
                return bytes.data() + (address - base);
            }
        }
        return nullptr;
    }

    template <typename T>
    void put(u64 address, T value) {
        u8* p = at(address, sizeof(T));
        ASSERT_NE(p, nullptr) << std::hex << address;
        std::memcpy(p, &value, sizeof(T));
    }

    void put_bytes(u64 address, const void* data, u64 length) {
        u8* p = at(address, length);
        ASSERT_NE(p, nullptr) << std::hex << address;
        std::memcpy(p, data, length);
    }

    template <typename T>
    T get(u64 address) {
        T value{};
        u8* p = at(address, sizeof(T));
        EXPECT_NE(p, nullptr) << std::hex << address;
        if (p) std::memcpy(&value, p, sizeof(T));
        return value;
    }

    std::vector<u8> snapshot(u64 base) { return windows_.at(base); }

    // Every translated access inside the windows, as (address, length).
    std::vector<std::pair<u64, u64>> accesses;

private:
    static fake_physical_memory*& current() {
        static fake_physical_memory* instance = nullptr;
        return instance;
    }

    static void* translate(u64 address, u64 length) {
        fake_physical_memory* self = current();
        if (address >= (1ull << 32) && address < (1ull << 47)) return reinterpret_cast<void*>(address);
        self->accesses.emplace_back(address, length);
        if (u8* p = self->at(address, length)) return p;
        ADD_FAILURE() << "access outside the fake physical memory at 0x" << std::hex << address << " length 0x"
                      << length;
        static std::vector<u8> scratch;
        scratch.assign(length, 0);
        return scratch.data();
    }

    std::map<u64, std::vector<u8>> windows_;
};
