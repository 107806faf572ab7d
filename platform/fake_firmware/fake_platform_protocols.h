// Further protocols for the fake firmware: EFI_RNG_PROTOCOL (UEFI), the
// SMBIOS protocol (PI), the Apple device-properties and set-OS protocols and
// the memory acceptance protocol, each written from its interface.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "platform/fake_firmware/fake_firmware.h"

namespace fake_firmware {

// A protocol on a handle of its own, removed again with its fake.
class installation {
public:
    installation(firmware& fw, const efi_guid& guid) : fw_(fw), handle_(fw.new_handle()), guid_(guid) {}
    ~installation() { fw_.uninstall(handle_, guid_); }
    installation(const installation&) = delete;
    installation& operator=(const installation&) = delete;
    void publish(u64 interface) { fw_.install(handle_, guid_, interface); }

private:
    firmware& fw_;
    efi_handle handle_;
    efi_guid guid_;
};

// ---- EFI_RNG_PROTOCOL: hands out `bytes` in order ----
class rng_protocol {
public:
    explicit rng_protocol(firmware& fw, std::vector<u8> bytes);
    ~rng_protocol();
    std::vector<u8> bytes;
    size_t consumed = 0;
    bool raw_supported = true;     // else the raw algorithm answers EFI_UNSUPPORTED
    efi_status error = EFI_SUCCESS;  // every GetRNG fails with this
    // Observations: per call, whether the raw algorithm (true) or the
    // default (false) was asked for, and the length.
    std::vector<std::pair<bool, u64>> calls;

private:
    installation installed_;
    u64 protocol_;
};

// ---- EFI_SMBIOS_PROTOCOL ----
class smbios_protocol {
public:
    explicit smbios_protocol(firmware& fw);
    ~smbios_protocol();
    // A record of `type` with the given formatted area after the 4-byte
    // header (the length byte counts the header) and its strings.
    void add(u8 type, const std::vector<u8>& formatted, const std::vector<std::string>& strings);
    efi_status error = EFI_SUCCESS;
    std::vector<std::pair<u64, u8>> records;  // (address, type) in order

private:
    firmware& fw_;
    installation installed_;
    u64 protocol_;
};
// A system-information record (type 1) with the strings "Apple Inc." and
// the product; its product-name string number is `number` (2 names the
// product).
void add_system_information(smbios_protocol& smbios, const std::string& product, u8 number = 2);

// ---- Apple device-properties protocol ----
constexpr size_t APPLE_PROPERTIES_PATIENCE = 1000;
class apple_properties {
public:
    apple_properties(firmware& fw, std::vector<u8> blob, u64 version = 0x10000);
    ~apple_properties();
    std::vector<u8> blob;
    // Sizes reported by the successive calls, overriding the blob's size
    // (a firmware whose properties grow between calls).
    std::deque<u32> reported_sizes;
    // Every call answers EFI_BUFFER_TOO_SMALL with a size 16 bytes larger
    // than the last; asked more than APPLE_PROPERTIES_PATIENCE times, the
    // fake reports a caller that never stops.
    bool keeps_growing = false;
    // Status of the fill call once the buffer is big enough.
    efi_status fill_error = EFI_SUCCESS;
    std::vector<u32> sizes_offered;  // the size each call was given

private:
    installation installed_;
    u64 protocol_;
};

// ---- Apple set-OS protocol ----
class apple_set_os_protocol {
public:
    apple_set_os_protocol(firmware& fw, u64 version);
    ~apple_set_os_protocol();
    efi_status vendor_error = EFI_SUCCESS;
    efi_status version_error = EFI_SUCCESS;
    std::vector<std::string> calls;  // "vendor:..." and "version:..." in order

private:
    installation installed_;
};

// ---- memory acceptance protocol ----
class memory_acceptance_protocol {
public:
    explicit memory_acceptance_protocol(firmware& fw, efi_status answer = EFI_SUCCESS);
    ~memory_acceptance_protocol();
    efi_status answer;
    std::vector<u64> calls;  // the protocol address each call was given
    u64 protocol() const { return protocol_; }

private:
    installation installed_;
    u64 protocol_;
};

}  // namespace fake_firmware
