// A fresh fake firmware per test, made the stub's firmware.
#pragma once

#include <gtest/gtest.h>

#include "boot/uefi/stub_log.h"
#include "platform/fake_firmware/fake_firmware.h"
#include "platform/fake_firmware/fake_protocols.h"

// Single pages of `type` at every other page from start: 2 x count more
// descriptors in the map, none of which merge.
inline void scatter_pages(fake_firmware::firmware& fw, u64 start, u32 count, u32 type)
{
    for (u32 i = 0; i < count; ++i) {
        u64 page = start + 2ull * i * EFI_PAGE_SIZE;
        ASSERT_EQ(fw.allocate_pages(AllocateAddress, type, 1, &page), EFI_SUCCESS);
    }
}

class firmware_test : public ::testing::Test {
public:
    firmware_test()
    {
        fw.make_current_for_stub();
        stub_loglevel = 5;
    }

    fake_firmware::firmware fw;
};
