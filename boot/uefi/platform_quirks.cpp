// The platform steps (see platform_quirks.h).
#include "boot/uefi/platform_quirks.h"

#include "boot/core/physical_memory.h"
#include "boot/core/string.h"
#include "boot/uefi/boot_services.h"
#include "boot/uefi/efi_pci_io.h"
#include "boot/uefi/efi_platform_protocols.h"
#include "boot/uefi/held_allocations.h"
#include "boot/uefi/memory_services.h"
#include "boot/uefi/pci_dma.h"
#include "boot/uefi/setup_nodes.h"
#include "boot/uefi/stub_log.h"

const char apple_model_list[APPLE_MODEL_COUNT][APPLE_MODEL_NAME_ROOM] = {
    "MacBookPro11,3", "MacBookPro11,5", "MacBookPro13,3", "MacBookPro14,3",
    "MacBookPro15,1", "MacBookPro15,3", "MacBookPro16,1", "MacBookPro16,4",
};

namespace {

constexpr char16_t APPLE_VENDOR[] = u"Apple";

u64 located(const efi_guid& guid)
{
    u64 protocol = 0;
    if (efi_failed(efi_locate_protocol(&guid, &protocol))) {
        return 0;
    }
    return protocol;
}

// Appended after every node already there; a list from a loader that
// never ends takes no more, and the node goes back to the pool.
void append_or_free(boot_record* record, u64 node)
{
    u64 link = 0;
    if (!append_setup_node(record, reinterpret_cast<setup_node*>(node), &link)) {
        free_pool_ref(&node);
        return;
    }
    hold_setup_nodes(link);
}

// A node for the device's ROM, or 0 when it has none or a step failed.
u64 pci_rom_node_of(u64 pci_io)
{
    u64 rom_size = fw_member<efi_pci_io_layout>(pci_io, [](auto& t) { return t.rom_size; });
    u64 rom_image = fw_member<efi_pci_io_layout>(pci_io, [](auto& t) { return t.rom_image; });
    if (rom_size == 0 || rom_size > PCI_ROM_SIZE_LIMIT || rom_image == 0) {
        return 0;
    }
    u64 address = 0;
    if (efi_failed(efi_allocate_pool(EfiLoaderData, rom_size + sizeof(pci_rom_node), &address))) {
        stub_log("\0013ERROR: Failed to allocate memory for 'rom'\n");
        return 0;
    }
    auto* node = reinterpret_cast<pci_rom_node*>(address);
    boot::memset(node, 0, sizeof(pci_rom_node));
    node->node.type = SETUP_NODE_PCI_ROM;
    node->node.length = u32(rom_size + sizeof(pci_rom_node) - sizeof(setup_node));
    node->rom_size = rom_size;
    u16 vendor = 0;
    u16 devid = 0;
    pci_location location{};
    if (efi_failed(pci_read16(pci_io, PCI_VENDOR_ID, &vendor))) {
        stub_log("\0013ERROR: Failed to read rom->vendor\n");
    } else if (efi_failed(pci_read16(pci_io, PCI_DEVICE_ID, &devid))) {
        stub_log("\0013ERROR: Failed to read rom->devid\n");
    } else if (!efi_failed(pci_get_location(pci_io, &location))) {
        node->vendor = vendor;
        node->devid = devid;
        node->segment = location.segment;
        node->bus = location.bus;
        node->device = location.device;
        node->function = location.function;
        boot::memcpy(node->rom(), reinterpret_cast<const void*>(rom_image), rom_size);
        return address;
    }
    free_pool_ref(&address);
    return 0;
}

// The whole vendor string must be "Apple", case included.
bool firmware_vendor_is_apple()
{
    u64 vendor = fw_member<efi_system_table_layout>(fw_systab, [](auto& t) { return t.firmware_vendor; });
    for (u32 i = 0; i < sizeof(APPLE_VENDOR) / 2; ++i) {
        if (read_physical<u16>(vendor + 2 * i) != APPLE_VENDOR[i]) {
            return false;
        }
    }
    return true;
}

void add_apple_properties_node(boot_record* record)
{
    u64 properties = located(apple_device_properties_guid);
    if (properties == 0) {
        return;
    }
    if (fw_member<apple_device_properties_layout>(properties, [](auto& t) { return t.version; }) !=
        APPLE_PROPERTIES_VERSION) {
        stub_log("\0013ERROR: Unsupported properties proto version\n");
        return;
    }
    auto get_all = [properties](u64 buffer, u32* size) {
        return fw_call<apple_device_properties_layout>(properties, [](auto& t) { return t.get_all; }, properties,
                                                       buffer, size);
    };
    u32 size = 0;
    get_all(0, &size);
    if (size == 0) {
        return;
    }
    u64 node = 0;
    efi_status status = EFI_BUFFER_TOO_SMALL;
    // Properties that grow between calls get a larger buffer, a few times:
    // a firmware that never stops growing them would hold the boot for ever.
    for (u32 tries = 0; status == EFI_BUFFER_TOO_SMALL && tries < APPLE_PROPERTIES_TRIES; ++tries) {
        free_pool_ref(&node);
        node = 0;
        // In 64 bits: a size near 4 GiB must not wrap into a small buffer.
        if (efi_failed(efi_allocate_pool(EfiLoaderData, u64(size) + sizeof(setup_node), &node))) {
            stub_log("\0013ERROR: Failed to allocate memory for 'properties'\n");
            return;
        }
        status = get_all(node + sizeof(setup_node), &size);
    }
    // Only properties the firmware actually delivered reach the kernel
    // proper; a failed answer (or one still too small) leaves the buffer as
    // uninitialised pool.
    if (efi_failed(status)) {
        stub_log("\0013ERROR: Failed to get device properties: 0x%lx\n", status);
        free_pool_ref(&node);
        return;
    }
    auto* header = reinterpret_cast<setup_node*>(node);
    header->type = SETUP_NODE_APPLE_PROPERTIES;
    header->length = size;
    append_or_free(record, node);
}

bool is_listed_model(const char* product)
{
    for (const char* model : apple_model_list) {
        if (boot::strcmp(product, model) == 0) {
            return true;
        }
    }
    return false;
}

// Some MacBook Pro models switch their integrated graphics off unless the
// firmware is told the vendor and version of the system that boots.
void apple_set_os()
{
    u64 system = smbios_record_of_type(SMBIOS_TYPE_SYSTEM_INFORMATION);
    if (system == 0) {
        return;
    }
    const char* product = smbios_string_at(system, reinterpret_cast<const u8*>(system + SMBIOS_SYSTEM_PRODUCT_NAME));
    if (product == nullptr || !is_listed_model(product)) {
        return;
    }
    u64 set_os = located(apple_set_os_guid);
    if (set_os == 0) {
        return;
    }
    u64 version = fw_member<apple_set_os_layout>(set_os, [](auto& t) { return t.version; });
    if (version > 1 &&
        efi_failed(fw_call<apple_set_os_layout>(set_os, [](auto& t) { return t.set_os_vendor; }, "Apple Inc."))) {
        stub_log("\0013ERROR: Failed to set OS vendor via apple_set_os\n");
    }
    if (version != 0 &&
        efi_failed(fw_call<apple_set_os_layout>(set_os, [](auto& t) { return t.set_os_version; }, "Mac OS X 10.9"))) {
        stub_log("\0013ERROR: Failed to set OS version via apple_set_os\n");
    }
}

}  // namespace

void add_pci_rom_nodes(boot_record* record)
{
    u64 count = 0;
    u64 handles = 0;
    if (efi_failed(efi_locate_handle_buffer(ByProtocol, &EFI_PCI_IO_PROTOCOL_GUID, &count, &handles))) {
        free_pool_ref(&handles);
        return;
    }
    for (u64 i = 0; i < count; ++i) {
        u64 pci_io = 0;
        if (efi_failed(efi_handle_protocol(efi_handle_at(handles, i), &EFI_PCI_IO_PROTOCOL_GUID, &pci_io)) ||
            pci_io == 0) {
            continue;
        }
        if (u64 node = pci_rom_node_of(pci_io); node != 0) {
            append_or_free(record, node);
        }
    }
    free_pool_ref(&handles);
}

void apply_apple_quirks(boot_record* record)
{
    if (!firmware_vendor_is_apple()) {
        return;
    }
    add_apple_properties_node(record);
    if (fw_native64) {
        apple_set_os();
    }
}

void call_memory_acceptance_protocol()
{
    u64 acceptance = located(memory_acceptance_guid);
    if (acceptance == 0) {
        return;
    }
    if (efi_failed(fw_call<memory_acceptance_layout>(acceptance, [](auto& t) { return t.accept; }, acceptance))) {
        stub_log("\0013ERROR: Memory acceptance protocol failed\n");
    }
}

u64 smbios_record_of_type(u8 type)
{
    u64 smbios = located(EFI_SMBIOS_PROTOCOL_GUID);
    if (smbios == 0) {
        return 0;
    }
    u16 handle = SMBIOS_HANDLE_PI_RESERVED;
    u8 wanted = type;
    u64 record = 0;
    if (efi_failed(fw_call<efi_smbios_layout>(smbios, [](auto& t) { return t.get_next; }, smbios, &handle, &wanted,
                                              &record, nullptr))) {
        return 0;
    }
    return record;
}

const char* smbios_string_at(u64 record, const u8* number)
{
    if (record == 0 || *number == 0) {
        return nullptr;
    }
    // The strings follow the formatted area, whose length is the header's
    // second byte; an empty string ends the set.
    const char* text = reinterpret_cast<const char*>(record + read_physical<u8>(record + SMBIOS_HEADER_LENGTH));
    for (u32 i = 1; i < *number; ++i) {
        if (*text == '\0') {
            return nullptr;
        }
        text += boot::strlen(text) + 1;
    }
    return *text == '\0' ? nullptr : text;
}
