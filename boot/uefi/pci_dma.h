// Stopping PCI bus-master DMA before boot services are left, when the
// "efi=disable_early_pci_dma" option asks for it.
#pragma once

#include "boot/uefi/efi.h"

// Disconnects drivers from PCI devices off bus 0 (VGA controllers stay) and
// clears bus mastering on PCI-to-PCI bridges; failures are logged only.
void quiesce_pci_dma();

// ---- PCI I/O protocol calls shared with the option-ROM step ----

// Pci.Read / Pci.Write of one 16-bit configuration word.
efi_status pci_read16(u64 pci_io, u32 offset, u16* value);
efi_status pci_write16(u64 pci_io, u32 offset, u16 value);

struct pci_location {
    u64 segment;
    u64 bus;
    u64 device;
    u64 function;
};
// GetLocation; on 32-bit firmware the four values arrive zero-extended.
efi_status pci_get_location(u64 pci_io, pci_location* location);
