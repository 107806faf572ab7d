// PCI DMA quiescing and the platform steps (option-ROM and Apple property
// nodes, the set-OS strings, the memory acceptance call) against fake PCI
// devices and platform protocols.
#include <cstring>
#include <deque>
#include <string>
#include <tuple>

#include "boot/core/boot_record.h"
#include "boot/uefi/efi_pci_io.h"
#include "boot/uefi/efi_platform_protocols.h"
#include "boot/uefi/pci_dma.h"
#include "boot/uefi/platform_quirks.h"
#include "platform/fake_firmware/fake_devices.h"
#include "platform/fake_firmware/fake_firmware32.h"
#include "platform/fake_firmware/fake_platform_protocols.h"
#include "tests/uefi/firmware_fixture.h"

namespace {

using fake_firmware::apple_properties;
using fake_firmware::apple_set_os_protocol;
using fake_firmware::disconnect_recorder;
using fake_firmware::firmware32;
using fake_firmware::memory_acceptance_protocol;
using fake_firmware::pci_device;
using fake_firmware::smbios_protocol;
using bytes = std::vector<u8>;

// Class words (base class in the high byte) and configuration offsets as
// the PCI specification gives them.
constexpr u16 NETWORK = 0x0200;
constexpr u16 OTHER_DISPLAY = 0x0380;
constexpr u16 VGA = 0x0300;
constexpr u16 PCI_BRIDGE = 0x0604;
constexpr u32 VENDOR_ID = 0x00;
constexpr u32 DEVICE_ID = 0x02;
constexpr u32 COMMAND = 0x04;
// A 16-bit read here takes the subclass from byte 0x0a and the base class from byte 0x0b, which
// little-endian order puts in the high half.
constexpr u32 CLASS_WORD = 0x0a;

// Holds the boot record that the platform steps append to, and reads its node list back. Nodes are
// linked by address, starting at header.setup_node_list and ending at 0.
class platform_test : public firmware_test {
protected:
    // Nodes of the record's list: (address, type, length) in order.
    std::vector<std::tuple<u64, u32, u32>> nodes() const
    {
        std::vector<std::tuple<u64, u32, u32>> list;
        // The limit of 100 ends the walk even when the list loops, so a bad link shows up as a
        // wrong node count and not as a hang.
        for (u64 at = record.header.setup_node_list; at != 0 && list.size() < 100;) {
            const auto* node = reinterpret_cast<const setup_node*>(at);
            list.emplace_back(at, node->type, node->length);
            at = node->next;
        }
        return list;
    }

    std::vector<u32> node_types() const
    {
        std::vector<u32> types;
        for (const auto& n : nodes()) types.push_back(std::get<1>(n));
        return types;
    }

    // A node a loader put there before the stub ran.
    void loader_node(u32 type)
    {
        // This memory does not come from AllocatePool, so a loader's node is not counted in
        // live_pool().
        auto* node = static_cast<setup_node*>(fw.firmware_alloc(sizeof(setup_node)));
        node->type = type;
        // The walk holds the address of a link, not of a node, so an empty list needs no special
        // case. It relies on next being the first member of setup_node: a node's address is then
        // also the address of its link.
        u64 link = reinterpret_cast<uintptr_t>(&record.header.setup_node_list);
        while (*reinterpret_cast<u64*>(link) != 0) link = *reinterpret_cast<u64*>(link);
        *reinterpret_cast<u64*>(link) = reinterpret_cast<uintptr_t>(node);
    }

    static bytes pattern(size_t n)
    {
        bytes b(n);
        // The second term keeps the pattern from repeating every 256 bytes: byte 0 is 0 but byte
        // 256 is 1. A copy shifted by a multiple of 256 would otherwise go unnoticed.
        for (size_t i = 0; i < n; ++i) b[i] = u8(i * 7 + (i >> 8));
        return b;
    }

    // Zeroed, so each test starts with an empty node list.
    boot_record record{};
};

TEST_F(platform_test, QuiescingDisconnectsOffBus0AndStopsBridges)
{
    // Must be in place before quiesce_pci_dma() runs, as it collects the handles in the order they
    // are disconnected.
    disconnect_recorder recorder(fw);
    // The braces give segment, bus, device and function; the last argument is the command word.
    // 0x0007 has bit 2, bus mastering, set.
    pci_device nic_bus2(fw, {0, 2, 0, 0}, 0x1234, 0x10, NETWORK, 0x0007);
    pci_device nic_bus0(fw, {0, 0, 3, 0}, 0x1234, 0x10, NETWORK, 0x0007);
    // Class 0x0380 is a display controller but not VGA, so it is disconnected like other devices
    // off bus 0. The VGA device beside it is spared.
    pci_device other_display(fw, {0, 1, 0, 0}, 0x1234, 0x20, OTHER_DISPLAY);
    pci_device vga(fw, {0, 1, 0, 1}, 0x1234, 0x21, VGA);
    pci_device root_port(fw, {0, 0, 1, 0}, 0x1234, 0x30, PCI_BRIDGE, 0x0107);
    // Its command word 0x0103 already has bus mastering off. Being on bus 1 it is still
    // disconnected, but there is nothing to write.
    pci_device idle_bridge(fw, {0, 1, 2, 0}, 0x1234, 0x31, PCI_BRIDGE, 0x0103);
    pci_device unreadable(fw, {0, 3, 0, 0}, 0x1234, 0x40, PCI_BRIDGE, 0x0007);
    // Without a class word the device can be recognised neither as VGA nor as a bridge, so it is
    // neither disconnected nor written to.
    unreadable.read_errors[CLASS_WORD] = EFI_DEVICE_ERROR;
    pci_device nowhere(fw, {0, 4, 0, 0}, 0x1234, 0x41, NETWORK);
    // A device whose bus is unknown is left connected, since it might be on bus 0.
    nowhere.location_error = EFI_DEVICE_ERROR;
    pci_device stuck_bridge(fw, {0, 2, 1, 0}, 0x1234, 0x32, PCI_BRIDGE, 0x0004);
    // The write is attempted and refused. This must not stop the devices after it from being
    // handled.
    stuck_bridge.write_error = EFI_DEVICE_ERROR;
    pci_device command_unreadable(fw, {0, 0, 5, 0}, 0x1234, 0x33, PCI_BRIDGE, 0x0004);
    command_unreadable.read_errors[COMMAND] = EFI_DEVICE_ERROR;

    quiesce_pci_dma();

    EXPECT_EQ(recorder.disconnected,
              (std::vector<efi_handle>{nic_bus2.handle(), other_display.handle(), idle_bridge.handle(),
                                       stuck_bridge.handle()}));
    // Only bit 2 is cleared: 0x0107 & ~0x0004 = 0x0103. The port sits on bus 0, so it is stopped
    // without being disconnected.
    EXPECT_EQ(root_port.writes, (std::vector<std::pair<u32, u16>>{{COMMAND, 0x0103}}));
    EXPECT_EQ(root_port.command(), 0x0103);
    EXPECT_TRUE(idle_bridge.writes.empty());
    EXPECT_TRUE(unreadable.writes.empty());
    // The new command value is derived from the old one, so after a failed read there is nothing
    // sensible to write.
    EXPECT_TRUE(command_unreadable.writes.empty());
    EXPECT_EQ(stuck_bridge.writes.size(), 1u);
    // This controller had bus mastering on, yet its command word is untouched: ordinary devices
    // are quieted by the disconnect, and only bridges through the command register.
    EXPECT_TRUE(nic_bus2.writes.empty());
    // One line in total, although two bridges have a failing command access.
    EXPECT_EQ(fw.console_text(), "EFI stub: ERROR: Failed to disable PCI busmastering\r\n");
    EXPECT_TRUE(fw.live_pool().empty());
}

// ---- 32-bit firmware ----

class platform32_test : public platform_test {
protected:
    // Built on the same fake firmware, so handles, pool and console are shared between the 64-bit
    // and the 32-bit view.
    platform32_test() : fw32(fw) {}

    // The device's EFI_PCI_IO_PROTOCOL in its 32-bit layout, in place of
    // the 64-bit one on the device's handle.
    void present_32bit(pci_device& device)
    {
        auto* layout = static_cast<efi_pci_io_layout<efi_width32>*>(fw.firmware_alloc(sizeof(efi_pci_io_layout<efi_width32>), 8));
        const u32 self = firmware32::address_of(layout);
        // Word 0 of the argument list is This. Checking it catches a caller that passes the wrong
        // protocol or arguments of the wrong width.
        auto check_self = [self](const u32* s) {
            if (s[0] != self) throw fake_firmware::violation("Pci: This is not the protocol called");
        };
        u32* functions = reinterpret_cast<u32*>(layout);
        // Fills the 4-byte members ahead of rom_size with functions that throw. This has to come
        // before the three assignments below, which replace the members the code may call; the
        // other way round they would be overwritten.
        for (size_t i = 0; i < offsetof(efi_pci_io_layout<efi_width32>, rom_size) / 4; ++i) {
            functions[i] = fw32.add_function([](const u32*) -> u32 {
                throw fake_firmware::violation("an EFI_PCI_IO_PROTOCOL member the fake does not model was called");
            });
        }
        // Pci.Read and Pci.Write(This, width, u32 offset, UINTN count, buffer).
        layout->pci_read = fw32.add_function([&device, check_self](const u32* s) {
            check_self(s);
            // An EFI error has its flag in the top bit of a native word, so a 64-bit status must
            // be converted: 0x8000000000000007 becomes 0x80000007.
            return firmware32::status32(device.config_read(s[1], s[2], s[3], firmware32::pointer<void>(s, 4)));
        });
        layout->pci_write = fw32.add_function([&device, check_self](const u32* s) {
            check_self(s);
            return firmware32::status32(device.config_write(s[1], s[2], s[3], firmware32::pointer<void>(s, 4)));
        });
        // GetLocation(This, UINTN* segment, UINTN* bus, UINTN* device,
        // UINTN* function): four 4-byte stores.
        layout->get_location = fw32.add_function([&device, check_self](const u32* s) {
            check_self(s);
            fake_firmware::pci_address where{};
            efi_status status = device.location(&where);
            // The outputs are written only on success, so a failing call leaves the caller's
            // variables as they were.
            if (status == EFI_SUCCESS) {
                *firmware32::pointer<u32>(s, 1) = u32(where.segment);
                *firmware32::pointer<u32>(s, 2) = u32(where.bus);
                *firmware32::pointer<u32>(s, 3) = u32(where.device);
                *firmware32::pointer<u32>(s, 4) = u32(where.function);
            }
            return firmware32::status32(status);
        });
        fw.install(device.handle(), EFI_PCI_IO_PROTOCOL_GUID, self);
    }

    // A protocol of 4-byte members on a handle of its own.
    void install_32bit(const efi_guid& guid, const std::vector<u32>& members)
    {
        // add_words lays the members out four bytes apart and gives back the address that serves
        // as the interface pointer.
        fw.install(fw.new_handle(), guid, fw32.add_words(members));
    }

    // Gives the address of a function that throws, to fill members that a test expects nobody to
    // call.
    u32 unmodelled()
    {
        return fw32.add_function([](const u32*) -> u32 {
            throw fake_firmware::violation("a protocol member the fake does not model was called");
        });
    }

    firmware32 fw32;
};

TEST_F(platform32_test, QuiescingReadsFourByteHandlesAndLocations)
{
    // In handle order; the network controller on bus 2 and the root port
    // sit at odd positions of the handle buffer, so stepping through it 8
    // bytes at a time misses them.
    pci_device vga(fw, {0, 1, 0, 1}, 0x1234, 0x21, VGA);
    pci_device nic_bus2(fw, {0, 2, 0, 0}, 0x1234, 0x10, NETWORK, 0x0007);
    pci_device nic_bus0(fw, {0, 0, 3, 0}, 0x1234, 0x10, NETWORK, 0x0007);
    pci_device root_port(fw, {0, 0, 1, 0}, 0x1234, 0x30, PCI_BRIDGE, 0x0107);
    pci_device idle_bridge(fw, {0, 1, 2, 0}, 0x1234, 0x31, PCI_BRIDGE, 0x0103);
    // Needed before the quiescing call: a device's handle still carries the 64-bit layout until it
    // is replaced.
    for (pci_device* device : {&vga, &nic_bus2, &nic_bus0, &root_port, &idle_bridge}) {
        present_32bit(*device);
    }
    std::vector<efi_handle> disconnected;
    // The handle arrives as one 4-byte word, s[0]. Returning 0 is EFI_SUCCESS.
    fw32.boot_services().disconnect_controller = fw32.add_function([&](const u32* s) -> u32 {
        disconnected.push_back(s[0]);
        return 0;
    });

    quiesce_pci_dma();

    // The VGA device is spared for its class, and the second network controller and the root port
    // for being on bus 0.
    EXPECT_EQ(disconnected, (std::vector<efi_handle>{nic_bus2.handle(), idle_bridge.handle()}));
    EXPECT_EQ(root_port.writes, (std::vector<std::pair<u32, u16>>{{COMMAND, 0x0103}}));
    EXPECT_TRUE(idle_bridge.writes.empty());
    EXPECT_TRUE(nic_bus0.writes.empty());
    EXPECT_EQ(fw.console_text(), "");
    // The buffer of 4-byte handles went back.
    EXPECT_EQ(fw.count_calls("LocateHandleBuffer"), 1u);
    EXPECT_TRUE(fw.live_pool().empty());
}

TEST_F(platform32_test, AppleStepsRunButSetOsIsSkipped)
{
    fw32.set_firmware_vendor(u"Apple");
    // Device properties (GetAll(This, buffer, u32* size)) in their 32-bit
    // layout: their node shows that the Apple steps ran.
    const bytes blob = pattern(40);
    const u32 get_all = fw32.add_function([&blob](const u32* s) -> u32 {
        u32* size = firmware32::pointer<u32>(s, 2);
        // A null or short buffer gets the needed size back with EFI_BUFFER_TOO_SMALL, which makes
        // the caller ask again with a buffer of that size, here 40 bytes.
        if (s[1] == 0 || *size < blob.size()) {
            *size = u32(blob.size());
            return firmware32::status32(EFI_BUFFER_TOO_SMALL);
        }
        std::memcpy(firmware32::pointer<void>(s, 1), blob.data(), blob.size());
        *size = u32(blob.size());
        return 0;
    });
    // The version comes first and GetAll is the fifth word. The three members between them are not
    // expected to be called.
    install_32bit(apple_device_properties_guid, {0x10000, unmodelled(), unmodelled(), unmodelled(), get_all});

    // A listed model in SMBIOS (GetNext(This, u16* handle, u8* type,
    // record**, producer*)) and a set-OS protocol of version 2 that records.
    bytes system_information = {1, 8, 0, 0, 1, 2, 0, 0};
    // The record starts with type 1, length 8 and a two-byte handle, followed by string numbers: 1
    // for the manufacturer and 2 for the product. Its strings begin right after those 8 bytes.
    // Each is copied with its terminator, and the empty third one adds the lone zero that ends the
    // set.
    for (const char* text : {"Apple Inc.", "MacBookPro11,3", ""}) {
        system_information.insert(system_information.end(), text, text + std::strlen(text) + 1);
    }
    // Rounds up to whole words: 8 + 11 + 15 + 1 = 35 bytes need 9 words. Rounding down would leave
    // the closing zero outside the allocation.
    const u32 record_address = fw32.add_words(std::vector<u32>((system_information.size() + 3) / 4));
    std::memcpy(firmware32::at<void>(record_address), system_information.data(), system_information.size());
    const u32 get_next = fw32.add_function([record_address](const u32* s) -> u32 {
        u16* handle = firmware32::pointer<u16>(s, 1);
        // 0xfffe is the SMBIOS protocol's value for starting a search. Once the record has been
        // found the handle is 0, so a further call ends with EFI_NOT_FOUND.
        if (*handle != 0xfffe || s[2] == 0 || *firmware32::pointer<const u8>(s, 2) != 1) {
            return firmware32::status32(EFI_NOT_FOUND);
        }
        *handle = 0;
        *firmware32::pointer<u32>(s, 3) = record_address;
        return 0;
    });
    install_32bit(EFI_SMBIOS_PROTOCOL_GUID, {unmodelled(), unmodelled(), unmodelled(), get_next, 0});
    std::vector<std::string> set_os_calls;
    auto recording = [&set_os_calls](const char* what) {
        return [&set_os_calls, what](const u32* s) -> u32 {
            // These functions take no This pointer; the string is their first argument.
            set_os_calls.push_back(std::string(what) + firmware32::pointer<const char>(s, 0));
            return 0;
        };
    };
    // Version 2 with a listed model would lead to both calls on 64-bit firmware, so an empty call
    // list can only come from the skip.
    install_32bit(apple_set_os_guid, {2, fw32.add_function(recording("version:")), fw32.add_function(recording("vendor:"))});

    apply_apple_quirks(&record);

    // The node proves that the vendor check passed. Without it, the empty call list below could
    // just mean that the Apple steps never started.
    ASSERT_EQ(node_types(), (std::vector<u32>{SETUP_NODE_APPLE_PROPERTIES}));
    const auto* node = reinterpret_cast<const setup_node*>(record.header.setup_node_list);
    EXPECT_EQ(bytes(node->data(), node->data() + node->length), blob);
    EXPECT_TRUE(set_os_calls.empty());
    EXPECT_EQ(fw.console_text(), "");
}

TEST_F(platform_test, QuiescingWithoutPciDevicesSaysSo)
{
    quiesce_pci_dma();
    EXPECT_EQ(fw.console_text(), "EFI stub: ERROR: Failed to locate PCI I/O handles\r\n");
}

TEST_F(platform_test, OptionRomsBecomeNodesAfterTheLoadersOwn)
{
    // The loader's node must stay at the head, with the new ones linked behind it.
    loader_node(SETUP_NODE_CC_BLOB);
    // A device without a ROM is passed over silently and gets no node.
    pci_device no_rom(fw, {0, 0, 2, 0}, 0x1234, 0x10, NETWORK);
    pci_device nic(fw, {0, 1, 3, 0}, 0x1234, 0x5678, NETWORK, 0, pattern(0x10000));
    pci_device display(fw, {1, 2, 4, 5}, 0xabcd, 0x0101, VGA, 0, pattern(0x800));
    add_pci_rom_nodes(&record);

    auto list = nodes();
    ASSERT_EQ(node_types(), (std::vector<u32>{SETUP_NODE_CC_BLOB, SETUP_NODE_PCI_ROM, SETUP_NODE_PCI_ROM}));
    const auto* first = reinterpret_cast<const pci_rom_node*>(std::get<0>(list[1]));
    // The length leaves out the setup_node header but counts the 0x30 bytes of fields ahead of the
    // image, giving 0x10030. The unary plus passes a copy of the member, so EXPECT_EQ binds no
    // reference into the node.
    EXPECT_EQ(+first->node.length, 0x10000u + 0x30);
    EXPECT_EQ(+first->vendor, 0x1234);
    EXPECT_EQ(+first->devid, 0x5678);
    EXPECT_EQ(+first->rom_size, 0x10000u);
    EXPECT_EQ((std::vector<u64>{first->segment, first->bus, first->device, first->function}),
              (std::vector<u64>{0, 1, 3, 0}));
    // The padding must be zero, so that no leftover pool contents are handed on with the node.
    EXPECT_EQ(bytes(first->reserved_14, first->reserved_14 + 4), bytes(4, 0));
    EXPECT_EQ(bytes(first->rom(), first->rom() + 0x10000), pattern(0x10000));
    EXPECT_EQ(fw.type_at(std::get<0>(list[1])), int(EfiLoaderData));
    const auto* second = reinterpret_cast<const pci_rom_node*>(std::get<0>(list[2]));
    EXPECT_EQ((std::vector<u64>{second->segment, second->bus, second->device, second->function}),
              (std::vector<u64>{1, 2, 4, 5}));
    // The last node has to end the list, as later readers follow next until it is 0.
    EXPECT_EQ(+second->node.next, 0u);
    EXPECT_EQ(bytes(second->rom(), second->rom() + 0x800), pattern(0x800));
    // The handle buffer went back; the nodes stay for the kernel proper.
    EXPECT_EQ(fw.live_pool().size(), 2u);
}

TEST_F(platform_test, ALoopingListTakesNoNodes)
{
    // Two nodes that point at each other: a search for the end of this list never reaches a zero
    // link.
    auto* a = static_cast<setup_node*>(fw.firmware_alloc(sizeof(setup_node)));
    auto* b = static_cast<setup_node*>(fw.firmware_alloc(sizeof(setup_node)));
    a->next = reinterpret_cast<uintptr_t>(b);
    b->next = reinterpret_cast<uintptr_t>(a);
    record.header.setup_node_list = reinterpret_cast<uintptr_t>(a);
    fw.set_firmware_vendor(u"Apple");
    pci_device nic(fw, {0, 1, 3, 0}, 0x1234, 0x5678, NETWORK, 0, pattern(0x200));
    apple_properties properties(fw, pattern(30));
    add_pci_rom_nodes(&record);
    apply_apple_quirks(&record);
    // Both nodes were made and given back; the loop is as it was.
    EXPECT_TRUE(fw.live_pool().empty());
    EXPECT_EQ(a->next, reinterpret_cast<uintptr_t>(b));
    EXPECT_EQ(b->next, reinterpret_cast<uintptr_t>(a));
    // One call asked for the size and one offered a buffer, so the properties node really was
    // built before it proved impossible to link.
    EXPECT_EQ(properties.sizes_offered.size(), 2u);
}

TEST_F(platform_test, RomSizeLimitsAndFailures)
{
    struct Case {
        const char* name;
        // What the protocol claims, which is independent of how many bytes the image really has.
        u64 reported_size;
        bool null_image;
        u32 failing_read;  // configuration offset, or 0xff for none
        bool location_fails;
        bool allocation_fails;
        bool node;
        // Empty for devices that simply offer no usable ROM or location. Only failed reads of the
        // IDs and a failed allocation are reported.
        const char* message;
    };
    const Case cases[] = {
        {"16 MiB", 0x1000000, false, 0xff, false, false, true, ""},
        {"one byte more", 0x1000001, false, 0xff, false, false, false, ""},
        {"no size", 0, false, 0xff, false, false, false, ""},
        {"no image", 0x800, true, 0xff, false, false, false, ""},
        {"vendor unreadable", 0x800, false, VENDOR_ID, false, false, false,
         "EFI stub: ERROR: Failed to read rom->vendor\r\n"},
        {"device unreadable", 0x800, false, DEVICE_ID, false, false, false,
         "EFI stub: ERROR: Failed to read rom->devid\r\n"},
        {"no location", 0x800, false, 0xff, true, false, false, ""},
        {"no memory", 0x800, false, 0xff, false, true, false, "EFI stub: ERROR: Failed to allocate memory for 'rom'\r\n"},
    };
    // One byte over the 16 MiB limit, so each reported size is backed by real memory and the last
    // byte can be checked.
    bytes big(0x1000001, 0x5a);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The node of an earlier case has been freed, so the record must not keep pointing at it.
        record = {};
        fw.clear_console();
        pci_device device(fw, {0, 1, 0, 0}, 0x1234, 0x10, NETWORK);
        device.rom = big;
        device.reported_rom_size = c.reported_size;
        device.null_rom_image = c.null_image;
        device.publish_rom();
        if (c.failing_read != 0xff) device.read_errors[c.failing_read] = EFI_DEVICE_ERROR;
        if (c.location_fails) device.location_error = EFI_DEVICE_ERROR;
        // The refusal reaches the node's allocation, as the message shows; the handle buffer is
        // not obtained through a call that this answer would catch.
        if (c.allocation_fails) fw.answer_next("AllocatePool", EFI_OUT_OF_RESOURCES);
        add_pci_rom_nodes(&record);
        EXPECT_EQ(nodes().size(), c.node ? 1u : 0u);
        EXPECT_EQ(fw.console_text(), c.message);
        if (c.node) {
            const auto* node = reinterpret_cast<const pci_rom_node*>(record.header.setup_node_list);
            EXPECT_EQ(+node->rom_size, c.reported_size);
            // The last byte shows that the copy runs to the full 16 MiB.
            EXPECT_EQ(node->rom()[c.reported_size - 1], 0x5a);
            u64 address = record.header.setup_node_list;
            // The node is meant to stay allocated, so the test frees it itself; the check below
            // can then demand an empty pool in each case.
            fw.free_pool(address);
        }
        EXPECT_TRUE(fw.live_pool().empty());
    }
}

TEST_F(platform_test, ApplePropertiesOnlyOnApple)
{
    apple_properties properties(fw, pattern(300));
    struct Case {
        const char16_t* vendor;
        bool node;
    };
    // The vendor has to match exactly. The other rows vary the length, the case and a missing last
    // letter, so neither a prefix comparison nor one that ignores case would pass.
    const Case cases[] = {{u"Apple", true}, {u"Apple Inc.", false}, {u"apple", false}, {u"Appl", false},
                          {u"EDK II", false}};
    for (const Case& c : cases) {
        // Drops the node of the previous case, so the count below covers this call alone.
        record = {};
        fw.set_firmware_vendor(c.vendor);
        apply_apple_quirks(&record);
        EXPECT_EQ(nodes().size(), c.node ? 1u : 0u);
    }
}

TEST_F(platform_test, ThePropertiesNodeComesAfterTheRomNodes)
{
    fw.set_firmware_vendor(u"Apple");
    loader_node(SETUP_NODE_CC_BLOB);
    pci_device nic(fw, {0, 1, 3, 0}, 0x1234, 0x5678, NETWORK, 0, pattern(0x200));
    apple_properties properties(fw, pattern(300));
    // Each entry answers one call that offers too little: 0 bytes gets 200, 200 gets 250 and 250
    // gets 300. The fourth call offers 300 and succeeds.
    properties.reported_sizes = {200, 250, 300};  // the properties grow while being read
    add_pci_rom_nodes(&record);
    apply_apple_quirks(&record);
    // This firmware has no such protocol, so the call must change nothing in the list.
    call_memory_acceptance_protocol();
    ASSERT_EQ(node_types(), (std::vector<u32>{SETUP_NODE_CC_BLOB, SETUP_NODE_PCI_ROM, SETUP_NODE_APPLE_PROPERTIES}));
    const auto* node = reinterpret_cast<const setup_node*>(std::get<0>(nodes()[2]));
    EXPECT_EQ(+node->length, 300u);
    EXPECT_EQ(+node->next, 0u);
    // The contents must come from the last, full-sized buffer and not from one of the earlier
    // tries.
    EXPECT_EQ(bytes(node->data(), node->data() + 300), pattern(300));
    EXPECT_EQ(properties.sizes_offered, (std::vector<u32>{0, 200, 250, 300}));
    EXPECT_EQ(fw.live_pool().size(), 2u);  // the two nodes; the too-small buffers went back
}

TEST_F(platform_test, PropertiesFailuresLeaveNoNode)
{
    struct Case {
        const char* name;
        u64 version;
        // Sizes to report in turn; with none listed, the size of the 64-byte pattern is reported.
        std::deque<u32> sizes;
        efi_status fill_error;
        bool allocation_fails;
        const char* message;
    };
    // Version 0x10000 is the one accepted. A size of 0 is not an error and ends the step without a
    // message.
    const Case cases[] = {
        {"old version", 0x20000, {}, 0, false, "EFI stub: ERROR: Unsupported properties proto version\r\n"},
        {"nothing to copy", 0x10000, {0}, 0, false, ""},
        // The answer is not copied when the firmware fails to deliver it.
        {"fill fails", 0x10000, {}, EFI_DEVICE_ERROR, false,
         "EFI stub: ERROR: Failed to get device properties: 0x8000000000000007\r\n"},
        {"no memory", 0x10000, {}, 0, true, "EFI stub: ERROR: Failed to allocate memory for 'properties'\r\n"},
        // 0xfffffff8 + 16 wraps to 8 in 32 bits; in 64 bits there is no such
        // pool, and no buffer of 8 bytes is ever offered.
        {"size near 4 GiB", 0x10000, {0xfffffff8}, 0, false,
         "EFI stub: ERROR: Failed to allocate memory for 'properties'\r\n"},
    };
    fw.set_firmware_vendor(u"Apple");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        record = {};
        fw.clear_console();
        apple_properties properties(fw, pattern(64), c.version);
        properties.reported_sizes = c.sizes;
        properties.fill_error = c.fill_error;
        if (c.allocation_fails) fw.answer_next("AllocatePool", EFI_OUT_OF_RESOURCES);
        apply_apple_quirks(&record);
        EXPECT_EQ(nodes().size(), 0u);
        EXPECT_EQ(fw.console_text(), c.message);
        EXPECT_TRUE(fw.live_pool().empty());
        // No failure here is worth a retry: at most the size query and one call with a buffer are
        // made.
        EXPECT_LE(properties.sizes_offered.size(), 2u);
        if (properties.sizes_offered.size() == 2) {
            // The buffer offered must have the size that was reported. The setup_node header is
            // extra and is not counted in it.
            EXPECT_EQ(properties.sizes_offered[1], 64u);
        }
    }
}

TEST_F(platform_test, PropertiesThatNeverFitAreGivenUpAfterAFewTries)
{
    fw.set_firmware_vendor(u"Apple");
    apple_properties properties(fw, pattern(64));
    // However large a buffer is offered, the reply is that more is needed, so only the limit on
    // tries can end the loop.
    properties.keeps_growing = true;
    apply_apple_quirks(&record);
    EXPECT_EQ(nodes().size(), 0u);
    // The status ends in 5, EFI_BUFFER_TOO_SMALL, from the last try.
    EXPECT_EQ(fw.console_text(), "EFI stub: ERROR: Failed to get device properties: 0x8000000000000005\r\n");
    EXPECT_TRUE(fw.live_pool().empty());
    // The size query, then one call per buffer offered.
    EXPECT_EQ(properties.sizes_offered.size(), 1u + APPLE_PROPERTIES_TRIES);
}

TEST_F(platform_test, SetOsOnListedModels)
{
    struct Case {
        const char* product;
        // The number of the product string within the record, counted from 1. 0 means that there
        // is none, and 3 lies past the last string.
        u8 string_number;
        // Decides which calls exist: 2 has vendor and version, 1 has only version, and 0 has
        // neither.
        u64 version;
        efi_status vendor_error;
        efi_status version_error;
        std::vector<std::string> calls;
        const char* message;
    };
    const std::string vendor = "vendor:Apple Inc.";
    const std::string version = "version:Mac OS X 10.9";
    // The model must be listed exactly, including its case. Where the vendor call fails, the
    // version call is still made, since one string does not depend on the other.
    const Case cases[] = {
        {"MacBookPro11,3", 2, 2, 0, 0, {vendor, version}, ""},
        {"MacBookPro16,4", 2, 1, 0, 0, {version}, ""},
        {"MacBookPro15,1", 2, 0, 0, 0, {}, ""},
        {"MacBookPro11,4", 2, 2, 0, 0, {}, ""},
        {"macbookpro11,3", 2, 2, 0, 0, {}, ""},
        {"MacBookPro11,3", 0, 2, 0, 0, {}, ""},
        {"MacBookPro11,3", 3, 2, 0, 0, {}, ""},
        {"MacBookPro14,3", 2, 2, EFI_DEVICE_ERROR, 0, {vendor, version},
         "EFI stub: ERROR: Failed to set OS vendor via apple_set_os\r\n"},
        {"MacBookPro15,3", 2, 1, 0, EFI_DEVICE_ERROR, {version},
         "EFI stub: ERROR: Failed to set OS version via apple_set_os\r\n"},
    };
    fw.set_firmware_vendor(u"Apple");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.product);
        fw.clear_console();
        smbios_protocol smbios(fw);
        // A record of another type comes first, so the search has to select by type and not take
        // whatever it meets.
        smbios.add(0, bytes(14), {"firmware"});
        fake_firmware::add_system_information(smbios, c.product, c.string_number);
        apple_set_os_protocol set_os(fw, c.version);
        set_os.vendor_error = c.vendor_error;
        set_os.version_error = c.version_error;
        apply_apple_quirks(&record);
        EXPECT_EQ(set_os.calls, c.calls);
        EXPECT_EQ(fw.console_text(), c.message);
    }
}

TEST_F(platform_test, SmbiosStrings)
{
    smbios_protocol smbios(fw);
    // The four bytes are the record's fields, and the strings are kept after them, numbered from
    // 1.
    smbios.add(1, {1, 2, 0, 0}, {"one", "two"});
    u64 record_address = smbios_record_of_type(1);
    ASSERT_NE(record_address, 0u);
    EXPECT_EQ(smbios_record_of_type(17), 0u);
    struct Case {
        u8 number;
        const char* expected;
    };
    // 3 is just past the end and 200 far past it. Both must stop at the empty string that closes
    // the set and not read on into whatever follows.
    const Case cases[] = {{0, nullptr}, {1, "one"}, {2, "two"}, {3, nullptr}, {200, nullptr}};
    for (const Case& c : cases) {
        // The number is passed by address, because in a real record it is a byte inside the record
        // itself.
        const char* text = smbios_string_at(record_address, &c.number);
        // A std::string cannot be made from a null pointer, so null is turned into a marker on
        // both sides first.
        EXPECT_EQ(text == nullptr ? std::string("(none)") : std::string(text),
                  c.expected == nullptr ? std::string("(none)") : std::string(c.expected));
    }
    // A failed record look-up gives address 0, which can be passed straight on without a check in
    // between.
    EXPECT_EQ(smbios_string_at(0, &cases[1].number), nullptr);
    smbios.error = EFI_NOT_FOUND;
    EXPECT_EQ(smbios_record_of_type(1), 0u);
}

TEST_F(platform_test, MemoryAcceptanceProtocolIsCalledWithItself)
{
    // Without the protocol the step is skipped silently, as most firmware does not need it.
    call_memory_acceptance_protocol();
    EXPECT_EQ(fw.console_text(), "");
    for (efi_status answer : {EFI_SUCCESS, EFI_DEVICE_ERROR}) {
        fw.clear_console();
        memory_acceptance_protocol acceptance(fw, answer);
        call_memory_acceptance_protocol();
        // A single entry means exactly one call, with the protocol's own address as This.
        EXPECT_EQ(acceptance.calls, std::vector<u64>{acceptance.protocol()});
        EXPECT_EQ(fw.console_text(), answer == 0 ? "" : "EFI stub: ERROR: Memory acceptance protocol failed\r\n");
    }
}

}  // namespace
