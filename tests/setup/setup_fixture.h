// A fresh modelled PC for each test, with the setup's port table filled as
// its main sequence fills it and an empty heap.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "boot/setup/console.h"
#include "boot/setup/heap.h"
#include "boot/setup/setup.h"
#include "platform/fake_cpu/fake_cpu.h"
#include "platform/pc_bios/pc_bios.h"

namespace setup_test {

class SetupMachine : public ::testing::Test {
protected:
    void SetUp() override {
        pc_bios::reset();
        setup_port_table = {port_read8_setup, port_write8_setup, port_write16_setup};
        setup_heap_reset();
    }

    pc_bios::machine& pc = pc_bios::pc();
    boot_record& record = setup_boot_record;

    // The loader's command line, at QEMU's place for it.
    void give_cmdline(const std::string& text, u32 linear = 0x20000) {
        pc_bios::put_cmdline(linear, text);
        record.header.cmdline_low = linear;
    }

    // A heap as a loader with heap support leaves it (QEMU's values).
    void give_heap(u16 heap_end_offset = 0xfe00, u32 stack_pointer = 0xfff0) {
        record.header.loader_flags |= LOADER_FLAG_HEAP_VALID;
        record.header.heap_end_offset = heap_end_offset;
        pc.stack_pointer = stack_pointer;
        heap_limit_setup();
    }
};

}  // namespace setup_test
