// PCI DMA quiescing (see pci_dma.h).
#include "boot/uefi/pci_dma.h"

#include "boot/uefi/boot_services.h"
#include "boot/uefi/efi_pci_io.h"
#include "boot/uefi/memory_services.h"
#include "boot/uefi/stub_log.h"

// The protocol counts in units of the access width, so a count of 1 moves one 16-bit word; offset
// is in bytes.
efi_status pci_read16(u64 pci_io, u32 offset, u16* value)
{
    return fw_call<efi_pci_io_layout>(pci_io, [](auto& t) { return t.pci_read; }, pci_io, EfiPciIoWidthUint16,
                                      offset, u64(1), value);
}

// The protocol takes a buffer for writes too, so the by-value argument is passed by its own
// address, which holds until the call returns.
efi_status pci_write16(u64 pci_io, u32 offset, u16 value)
{
    return fw_call<efi_pci_io_layout>(pci_io, [](auto& t) { return t.pci_write; }, pci_io, EfiPciIoWidthUint16,
                                      offset, u64(1), &value);
}

efi_status pci_get_location(u64 pci_io, pci_location* location)
{
    *location = pci_location{};
    return fw_call<efi_pci_io_layout>(pci_io, [](auto& t) { return t.get_location; }, pci_io, &location->segment,
                                      &location->bus, &location->device, &location->function);
}

namespace {

// Devices behind bridges lose their drivers, so nothing keeps a DMA
// running into memory the kernel proper is about to reuse. VGA controllers
// keep theirs: the firmware console may still be drawing.
void disconnect_devices_off_bus0(u64 handles, u64 count)
{
    for (u64 i = 0; i < count; ++i) {
        efi_handle handle = efi_handle_at(handles, i);
        u64 pci_io = 0;
        pci_location location{};
        u16 class_word = 0;
        // Each test guards the next: the class word is read only once the protocol and the
        // location are known. A failure at any step skips the device, and its drivers stay
        // connected.
        if (efi_failed(efi_handle_protocol(handle, &EFI_PCI_IO_PROTOCOL_GUID, &pci_io)) || pci_io == 0 ||
            efi_failed(pci_get_location(pci_io, &location)) || location.bus == 0 ||
            efi_failed(pci_read16(pci_io, PCI_CLASS_WORD, &class_word)) || class_word == PCI_CLASS_DISPLAY_VGA) {
            continue;
        }
        // Zero for the driver and child handles asks the firmware to disconnect all drivers from
        // this controller.
        efi_disconnect_controller(handle, 0, 0);
    }
}

// A bridge without bus mastering forwards no DMA from behind it, whichever
// bus it sits on.
void stop_bridge_bus_mastering(u64 handles, u64 count)
{
    for (u64 i = 0; i < count; ++i) {
        efi_handle handle = efi_handle_at(handles, i);
        u64 pci_io = 0;
        u16 class_word = 0;
        u16 command = 0;
        // The handle list predates the disconnects, so a handle that has lost the protocol since
        // then fails here and is skipped.
        if (efi_failed(efi_handle_protocol(handle, &EFI_PCI_IO_PROTOCOL_GUID, &pci_io)) || pci_io == 0 ||
            efi_failed(pci_read16(pci_io, PCI_CLASS_WORD, &class_word)) || class_word != PCI_CLASS_BRIDGE_PCI ||
            efi_failed(pci_read16(pci_io, PCI_COMMAND, &command)) || (command & PCI_COMMAND_BUS_MASTER) == 0) {
            continue;
        }
        // Only the bus-master bit changes: a command word of 0x0007 is written back as 0x0003,
        // which keeps I/O and memory decoding on.
        if (efi_failed(pci_write16(pci_io, PCI_COMMAND, u16(command & ~PCI_COMMAND_BUS_MASTER)))) {
            stub_log("\0013ERROR: Failed to disable PCI busmastering\n");
        }
    }
}

}  // namespace

void quiesce_pci_dma()
{
    u64 count = 0;
    u64 handles = 0;
    if (efi_failed(efi_locate_handle_buffer(ByProtocol, &EFI_PCI_IO_PROTOCOL_GUID, &count, &handles))) {
        stub_log("\0013ERROR: Failed to locate PCI I/O handles\n");
        free_pool_ref(&handles);
        return;
    }
    // Drivers go first, while the bridges still forward DMA, so a driver being stopped can finish
    // its transfers.
    disconnect_devices_off_bus0(handles, count);
    stop_bridge_bus_mastering(handles, count);
    free_pool_ref(&handles);
}
