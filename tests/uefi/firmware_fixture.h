// A fresh fake firmware per test, made the stub's firmware.
#pragma once

#include <gtest/gtest.h>

#include "boot/uefi/stub_log.h"
#include "platform/fake_firmware/fake_firmware.h"
#include "platform/fake_firmware/fake_protocols.h"

class firmware_test : public ::testing::Test {
public:
    firmware_test()
    {
        fw.make_current_for_stub();
        stub_loglevel = 5;
    }

    fake_firmware::firmware fw;
};
