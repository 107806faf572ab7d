// Stopping PCI bus-master DMA before boot services are left, when the
// "efi=disable_early_pci_dma" option asks for it.
#pragma once

// Disconnects drivers from PCI devices off bus 0 (VGA controllers stay) and
// clears bus mastering on PCI-to-PCI bridges; failures are logged only.
void quiesce_pci_dma();
