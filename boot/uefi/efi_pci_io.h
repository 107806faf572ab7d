// EFI_PCI_IO_PROTOCOL (UEFI specification), with the 64-bit and 32-bit
// layouts asserted side by side, and the configuration-space values the
// stub reads.
#pragma once

#include "boot/uefi/efi.h"
#include "boot/uefi/efi_layout_check.h"
#include "boot/uefi/efi_tables.h"

template <typename W>
struct efi_pci_io_layout {
    using word = typename W::word;
    word poll_mem;
    word poll_io;
    word mem_read;
    word mem_write;
    word io_read;
    word io_write;
    word pci_read;   // Pci.Read(This, width, u32 offset, UINTN count, buffer)
    word pci_write;  // Pci.Write, the same arguments
    word copy_mem;
    word map;
    word unmap;
    word allocate_buffer;
    word free_buffer;
    word flush;
    word get_location;  // (This, UINTN* segment, UINTN* bus, UINTN* device, UINTN* function)
    word attributes;
    word get_bar_attributes;
    word set_bar_attributes;
    u64 rom_size;
    word rom_image;
};
EFI_LAYOUT_OFFSETS(efi_pci_io_layout, pci_read, 0x30, 0x18);
EFI_LAYOUT_OFFSETS(efi_pci_io_layout, pci_write, 0x38, 0x1c);
EFI_LAYOUT_OFFSETS(efi_pci_io_layout, get_location, 0x70, 0x38);
EFI_LAYOUT_OFFSETS(efi_pci_io_layout, rom_size, 0x90, 0x48);
EFI_LAYOUT_OFFSETS(efi_pci_io_layout, rom_image, 0x98, 0x50);

// EFI_PCI_IO_PROTOCOL_WIDTH.
constexpr u32 EfiPciIoWidthUint8 = 0;
constexpr u32 EfiPciIoWidthUint16 = 1;
constexpr u32 EfiPciIoWidthUint32 = 2;

// Configuration space: offsets and values the stub reads.
constexpr u32 PCI_VENDOR_ID = 0x00;
constexpr u32 PCI_DEVICE_ID = 0x02;
constexpr u32 PCI_COMMAND = 0x04;
constexpr u32 PCI_CLASS_WORD = 0x0a;  // sub-class in the low byte, base class in the high byte
constexpr u16 PCI_COMMAND_BUS_MASTER = 0x0004;
constexpr u16 PCI_CLASS_DISPLAY_VGA = 0x0300;
constexpr u16 PCI_CLASS_BRIDGE_PCI = 0x0604;

