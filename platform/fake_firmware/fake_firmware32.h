// The fake firmware as 32-bit UEFI firmware, the way the stub meets it in
// mixed mode, written from the UEFI specification's IA-32 calling
// convention and table layouts.
//
// The system table, the boot services and the console output protocol are
// laid out with 4-byte pointers, handles and UINTN (efi_tables.h,
// efi_width32) in the firmware's memory below 4 GiB. Their function members
// hold tokens: the host stand-in of the 32-bit call gate
// (firmware_call_host.h) brings each call here with its eight 32-bit
// argument slots, and the token selects the function. The services work on
// the 64-bit fake's memory, protocol database, call log, scripted answers
// and exit rules; they write 4-byte values where 32-bit firmware does and
// answer with 32-bit statuses. Modelled: FreePages, AllocatePool, FreePool,
// HandleProtocol, LocateProtocol, LocateHandleBuffer, DisconnectController
// and OutputString; any other member is a violation. Protocols in their
// 32-bit layout are built from add_function and firmware memory.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "boot/uefi/efi_tables.h"
#include "platform/fake_firmware/fake_firmware.h"

namespace fake_firmware {

class firmware32 {
public:
    // A 32-bit function: the call's eight argument slots in, its 32-bit
    // result out.
    using function = std::function<u32(const u32* slots)>;

    // While it lives the stub sees 32-bit firmware (fw_systab and
    // fw_native64 set); its end gives the stub back the 64-bit view.
    explicit firmware32(firmware& fw);
    ~firmware32();
    firmware32(const firmware32&) = delete;
    firmware32& operator=(const firmware32&) = delete;

    u32 system_table() const { return address_of(system_table_); }
    efi_boot_services_layout<efi_width32>& boot_services() { return *boot_services_; }
    void set_firmware_vendor(const std::u16string& vendor);

    // The entry address of a new function member.
    u32 add_function(function body);
    // A structure of 4-byte words in firmware memory (a protocol's members
    // in their 32-bit layout); its address.
    u32 add_words(const std::vector<u32>& words);

    // The memory that pointer slot `index` of the call under way names. In
    // mixed mode that memory lies below 4 GiB; in a host test the stub's
    // stack and data lie above, so the slot's whole argument word is used,
    // once its low half is seen to be the slot.
    template <typename T>
    static T* pointer(const u32* slots, u32 index)
    {
        return reinterpret_cast<T*>(uintptr_t(argument_address(slots, index)));
    }
    // A 32-bit address for what lies in the firmware's memory, and back.
    static u32 address_of(const void* p);
    static u32 address_of(u64 address);
    template <typename T>
    static T* at(u32 address)
    {
        return reinterpret_cast<T*>(uintptr_t(address));
    }
    // A status as 32-bit firmware returns it.
    static u32 status32(efi_status status);

private:
    // The firmware's own rules, log entry and scripted answer for a call:
    // true, with *status, when the test scripted this call's answer.
    bool scripted(const char* service, efi_status* status);
    static u64 argument_address(const u32* slots, u32 index);
    static u32 dispatch(u32 entry, const u32 slots[8]);
    void install_boot_services();

    firmware& fw_;
    std::vector<function> functions_;
    efi_system_table_layout<efi_width32>* system_table_;
    efi_boot_services_layout<efi_width32>* boot_services_;
};

}  // namespace fake_firmware
