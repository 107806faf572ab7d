// The PCI-to-PCI bridges the kernel finds by walking configuration space
// from bus 0 down every bridge's secondary bus, with their command
// registers: whether they still forward bus-master DMA.
//
// Output: pci.bridge.BB:DD.F.command=0x.... and .bus_master=on|off, then
// pci.bridges=N.
#pragma once

#include "boot/core/types.h"
#include "platform/kernel/report_writer.h"

namespace standin {

struct pci_config_access {
    // A 32-bit configuration read (offset 4-byte aligned); all ones where no
    // function answers.
    u32 (*read32)(void* context, u32 bus, u32 device, u32 function, u32 offset);
    void* context;
};

// Returns the number of bridges found.
u32 report_pci_bridges(report_writer& out, const pci_config_access& pci);

}  // namespace standin
