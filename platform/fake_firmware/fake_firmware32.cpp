/*
 * Carries 32-bit firmware calls over to the 64-bit fake. The constructor fills the tables with
 * tokens from add_function, publishes the system table and sets fw32_host_handler to dispatch. A
 * call then enters dispatch, which turns the token into an index into functions_ and runs that
 * function; boot services ask scripted first and then work on fw_. Since dispatch is static, it
 * finds its object through live_firmware32, so one object may live at a time.
 */
#include "platform/fake_firmware/fake_firmware32.h"

#include <cstring>

#include "boot/uefi/firmware_call_host.h"

namespace fake_firmware {

namespace {

firmware32* live_firmware32 = nullptr;

// Function tokens: never executed, only handed back to dispatch.
constexpr u32 FIRST_TOKEN = 0xf0000000;

}  // namespace

// Throws instead of truncating: 0x100000000 cut to 32 bits would be 0 and look like a null pointer
// to the caller.
u32 firmware32::address_of(u64 address)
{
    if (address > 0xffffffffu) {
        throw violation("32-bit firmware handed an address above 4 GiB");
    }
    return u32(address);
}

u32 firmware32::address_of(const void* p) { return address_of(u64(reinterpret_cast<uintptr_t>(p))); }

u32 firmware32::status32(efi_status status) { return narrow_status64(status); }

// Takes the full 64-bit word of the argument, because a host stack address does not fit a slot.
// With slot 0x2000 and word 0x7fff00002000 the low halves agree and the whole word is returned; a
// mismatch means slots and words are out of step.
u64 firmware32::argument_address(const u32* slots, u32 index)
{
    u64 whole = fw32_host_argument_words[index];
    if (u32(whole) != slots[index]) {
        throw violation("a 32-bit argument slot that is not the low half of its argument");
    }
    return whole;
}

u32 firmware32::dispatch(u32 entry, const u32 slots[8])
{
    if (live_firmware32 == nullptr) {
        throw violation("32-bit firmware call with no 32-bit firmware alive");
    }
    // Token 0xf0000002 gives index 2. An entry below FIRST_TOKEN wraps around to a large index, so
    // the next test compares the entry itself as well.
    u32 index = entry - FIRST_TOKEN;
    if (entry < FIRST_TOKEN || index >= live_firmware32->functions_.size()) {
        throw violation("32-bit call to an address that is no function of the firmware");
    }
    // A copy: the function may add functions of its own.
    function body = live_firmware32->functions_[index];
    return body(slots);
}

// On true the calling service must return *status at once and write no outputs, even for
// EFI_SUCCESS. The call is logged before the scripted answer is looked up, so scripted calls
// appear in the log too.
bool firmware32::scripted(const char* service, efi_status* status)
{
    fw_.check_boot_services_usable(service);
    fw_.log_call(service);
    return fw_.injected(service, status);
}

// A second object throws before it changes anything, and its destructor does not run, so the live
// one keeps its registration.
firmware32::firmware32(firmware& fw) : fw_(fw)
{
    if (live_firmware32 != nullptr) {
        throw std::logic_error("only one 32-bit fake firmware at a time");
    }
    live_firmware32 = this;
    boot_services_ = static_cast<efi_boot_services_layout<efi_width32>*>(
        fw.firmware_alloc(sizeof(efi_boot_services_layout<efi_width32>), 8));
    const u32 unmodelled = add_function([](const u32*) -> u32 {
        throw violation("a 32-bit boot service the fake firmware does not model was called");
    });
    u32* slots = reinterpret_cast<u32*>(&boot_services_->raise_tpl);
    // Treats everything after the table header as 4-byte slots and gives them one shared token
    // that throws. This must come before install_boot_services, whose tokens it would otherwise
    // overwrite.
    for (size_t i = 0; i < (sizeof(*boot_services_) - sizeof(efi_table_header)) / 4; ++i) {
        slots[i] = unmodelled;
    }
    boot_services_->hdr.signature = 0x56524553544f4f42;  // "BOOTSERV"
    boot_services_->hdr.header_size = sizeof(*boot_services_);
    install_boot_services();

    auto* con_out = static_cast<efi_simple_text_output_layout<efi_width32>*>(
        fw.firmware_alloc(sizeof(efi_simple_text_output_layout<efi_width32>), 4));
    // Slot 0 is the protocol itself, slot 1 the text. This does not go through scripted, so
    // answer_next has no effect here. The test counts ExitBootServices calls, so even a refused
    // exit closes the console.
    con_out->output_string = add_function([this](const u32* s) -> u32 {
        if (fw_.exit_boot_services_calls() != 0) {
            throw violation("ConOut used after ExitBootServices was called");
        }
        fw_.log_call("OutputString");
        fw_.capture_console(pointer<const u16>(s, 1));
        return 0;
    });

    system_table_ = static_cast<efi_system_table_layout<efi_width32>*>(
        fw.firmware_alloc(sizeof(efi_system_table_layout<efi_width32>), 8));
    system_table_->hdr.signature = EFI_SYSTEM_TABLE_SIGNATURE;
    // The major version sits in the upper 16 bits and the minor in the lower: 2.70 is 0x00020046.
    system_table_->hdr.revision = (2 << 16) | 70;
    system_table_->hdr.header_size = sizeof(*system_table_);
    system_table_->con_out = address_of(con_out);
    system_table_->boot_services = address_of(boot_services_);
    set_firmware_vendor(u"Fake Firmware");

    // Published last, once the tables are complete.
    fw_systab = system_table();
    fw_native64 = 0;
    fw32_host_handler = dispatch;
}

// Uses fw_, so the 64-bit fake must outlive this object. Clearing the handler keeps later 32-bit
// calls from reaching dispatch.
firmware32::~firmware32()
{
    live_firmware32 = nullptr;
    fw32_host_handler = nullptr;
    fw_.make_current_for_stub();
}

void firmware32::set_firmware_vendor(const std::u16string& vendor)
{
    system_table_->firmware_vendor = address_of(fw_.firmware_string(vendor));
}

// Tokens are positions in functions_, which only grows, so a token stays valid for the life of the
// object. The first is 0xf0000000.
u32 firmware32::add_function(function body)
{
    functions_.push_back(std::move(body));
    return FIRST_TOKEN + u32(functions_.size() - 1);
}

u32 firmware32::add_words(const std::vector<u32>& words)
{
    void* structure = fw_.firmware_alloc(words.size() * 4, 8);
    std::memcpy(structure, words.data(), words.size() * 4);
    return address_of(structure);
}

void firmware32::install_boot_services()
{
    efi_boot_services_layout<efi_width32>& bs = *boot_services_;
    // AllocatePool(type, UINTN size, VOID** buffer)
    bs.allocate_pool = add_function([this](const u32* s) -> u32 {
        efi_status status;
        if (scripted("AllocatePool", &status)) return status32(status);
        u64 buffer = 0;
        status = fw_.allocate_pool(s[0], s[1], &buffer);
        // The caller's pointer is written only on success, and as 4 bytes: an 8-byte write would
        // overrun a 32-bit variable.
        if (status == EFI_SUCCESS) *pointer<u32>(s, 2) = address_of(buffer);
        return status32(status);
    });
    // FreePool(VOID* buffer)
    bs.free_pool = add_function([this](const u32* s) -> u32 {
        efi_status status;
        if (scripted("FreePool", &status)) return status32(status);
        // The slot value itself is the buffer address, since pool memory lies below 4 GiB; pointer
        // is for arguments that may lie in host memory.
        return status32(fw_.free_pool(s[0]));
    });
    // FreePages(EFI_PHYSICAL_ADDRESS memory: two slots, low half first;
    // UINTN pages)
    bs.free_pages = add_function([this](const u32* s) -> u32 {
        efi_status status;
        if (scripted("FreePages", &status)) return status32(status);
        // The high half is widened before the shift, as shifting a 32-bit value by 32 is
        // undefined. Slots 0x01200000, 0, 3 free three pages at 0x01200000.
        return status32(fw_.free_pages(s[0] | u64(s[1]) << 32, s[2]));
    });
    // HandleProtocol(EFI_HANDLE, EFI_GUID*, VOID** interface)
    bs.handle_protocol = add_function([this](const u32* s) -> u32 {
        efi_status status;
        if (scripted("HandleProtocol", &status)) return status32(status);
        u64 found = fw_.interface_of(s[0], *pointer<const efi_guid>(s, 1));
        if (found == 0) return status32(EFI_UNSUPPORTED);
        *pointer<u32>(s, 2) = address_of(found);
        return 0;
    });
    // LocateProtocol(EFI_GUID*, VOID* registration, VOID** interface)
    bs.locate_protocol = add_function([this](const u32* s) -> u32 {
        efi_status status;
        if (scripted("LocateProtocol", &status)) return status32(status);
        for (const auto& [handle, protocols] : fw_.handles()) {
            // The first handle in map order that has the protocol wins; the registration argument
            // in slot 1 is ignored.
            if (u64 found = fw_.interface_of(handle, *pointer<const efi_guid>(s, 0)); found != 0) {
                *pointer<u32>(s, 2) = address_of(found);
                return 0;
            }
        }
        *pointer<u32>(s, 2) = 0;
        return status32(EFI_NOT_FOUND);
    });
    // LocateHandleBuffer(search type, EFI_GUID*, VOID* key, UINTN* count,
    // EFI_HANDLE** buffer): a pool of 4-byte handles.
    bs.locate_handle_buffer = add_function([this](const u32* s) -> u32 {
        efi_status status;
        if (scripted("LocateHandleBuffer", &status)) return status32(status);
        if (s[0] != ByProtocol) throw violation("LocateHandleBuffer: only ByProtocol is modelled");
        std::vector<u32> found;
        for (const auto& [handle, protocols] : fw_.handles()) {
            if (fw_.interface_of(handle, *pointer<const efi_guid>(s, 1)) != 0) found.push_back(address_of(handle));
        }
        if (found.empty()) return status32(EFI_NOT_FOUND);
        u64 pool = 0;
        // Any nonzero status is a failure and leaves both outputs unwritten. Three handles need 12
        // bytes, and the caller owns the buffer.
        if (efi_status s2 = fw_.allocate_pool(EfiBootServicesData, found.size() * 4, &pool)) return status32(s2);
        std::memcpy(at<void>(address_of(pool)), found.data(), found.size() * 4);
        *pointer<u32>(s, 3) = u32(found.size());
        *pointer<u32>(s, 4) = address_of(pool);
        return 0;
    });
    // DisconnectController(EFI_HANDLE controller, driver, child)
    bs.disconnect_controller = add_function([this](const u32*) -> u32 {
        efi_status status;
        if (scripted("DisconnectController", &status)) return status32(status);
        return 0;
    });
}

}  // namespace fake_firmware
