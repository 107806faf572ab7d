/*
 * Walks PCI configuration space breadth-first from bus 0, writing two report lines for each
 * PCI-to-PCI bridge it meets and a total at the end. Every bridge found feeds its secondary bus
 * back into the queue that drives the outer loop, so the walk ends once no new bus number turns
 * up.
 */
#include "platform/kernel/pci_scan.h"

namespace standin {

namespace {

constexpr u32 PCI_BUSES = 256;
constexpr u32 PCI_DEVICES = 32;
constexpr u32 PCI_FUNCTIONS = 8;
constexpr u32 HEADER_MULTIFUNCTION = 0x80;
constexpr u16 CLASS_BRIDGE_PCI = 0x0604;
constexpr u16 COMMAND_BUS_MASTER = 0x0004;

// Entries from head up to tail are still to be scanned. A bus enters once at most, so tail cannot
// pass 256 and the array needs no wrap-around.
struct bus_queue {
    u8 buses[PCI_BUSES];
    bool seen[PCI_BUSES] = {};
    u32 head = 0;
    u32 tail = 0;

    void add(u32 bus)
    {
        // Repeated numbers stop here, which keeps looping bridge settings from scanning forever. A
        // secondary bus of 0 is dropped too, since bus 0 is queued first.
        if (bus < PCI_BUSES && !seen[bus]) {
            seen[bus] = true;
            buses[tail++] = u8(bus);
        }
    }
};

void report_bridge(report_writer& out, u32 bus, u32 device, u32 function, u16 command)
{
    out.text("pci.bridge.").hex_digits(bus, 2).text(":").hex_digits(device, 2).text(".").hex_digits(function, 1);
    out.text(".command=").hex(command).end_line();
    out.text("pci.bridge.").hex_digits(bus, 2).text(":").hex_digits(device, 2).text(".").hex_digits(function, 1);
    out.text(".bus_master=").text((command & COMMAND_BUS_MASTER) != 0 ? "on" : "off").end_line();
}

}  // namespace

u32 report_pci_bridges(report_writer& out, const pci_config_access& pci)
{
    bus_queue queue;
    queue.add(0);
    u32 bridges = 0;
    while (queue.head < queue.tail) {
        u32 bus = queue.buses[queue.head++];
        for (u32 device = 0; device < PCI_DEVICES; ++device) {
            for (u32 function = 0; function < PCI_FUNCTIONS; ++function) {
                u32 id = pci.read32(pci.context, bus, device, function, 0x00);
                // Vendor ID 0xffff means nothing answers. Without function 0 the device does not
                // exist, but later functions may have gaps, so those are only skipped.
                if ((id & 0xffff) == 0xffff) {
                    if (function == 0) break;
                    continue;
                }
                u32 header = pci.read32(pci.context, bus, device, function, 0x0c) >> 16;
                // The upper half holds base class and subclass: 0x06040001 gives 0x0604, leaving
                // out the programming interface and revision.
                u16 class_word = u16(pci.read32(pci.context, bus, device, function, 0x08) >> 16);
                if (class_word == CLASS_BRIDGE_PCI) {
                    ++bridges;
                    report_bridge(out, bus, device, function, u16(pci.read32(pci.context, bus, device, function, 0x04)));
                    // Secondary bus number: byte 1 of the bus-number register.
                    queue.add((pci.read32(pci.context, bus, device, function, 0x18) >> 8) & 0xff);
                }
                // Tested after the bridge check, so a single-function bridge is still reported
                // before its device is left.
                if (function == 0 && (header & HEADER_MULTIFUNCTION) == 0) break;
            }
        }
    }
    out.key_dec("pci.bridges", bridges);
    return bridges;
}

}  // namespace standin
