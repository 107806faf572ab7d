/*
 * Provides the firmware side of several UEFI protocols as tables of function pointers called
 * through the Microsoft ABI. A constructor allocates the table in firmware memory, fills in the
 * modelled slots, registers the object and publishes the table's address on a handle. A call
 * arrives with that address as This, finds the object through a registry map, notes its arguments
 * and answers from the object's public fields, which may be changed between calls. The set-OS
 * functions get no This and use one global pointer instead.
 */
#include "platform/fake_firmware/fake_platform_protocols.h"

#include <cstring>
#include <map>

#include "boot/uefi/efi_platform_protocols.h"

namespace fake_firmware {

namespace {

// UEFI specification: the raw entropy algorithm of EFI_RNG_PROTOCOL.
constexpr efi_guid RNG_ALGORITHM_RAW = make_guid("e43176d7-b6e8-4827-b784-7ffdc4b68561");
// PI specification: GetNext starts a walk from SMBIOS_HANDLE_PI_RESERVED.
constexpr u16 SMBIOS_WALK_START = 0xfffe;
// SMBIOS: structure type 1 (System Information).
constexpr u8 SMBIOS_SYSTEM_INFORMATION = 1;

template <typename F>
u64 entry(F* function)
{
    return reinterpret_cast<uintptr_t>(function);
}

// Logs the call before the lookup, so a call with a bad This pointer still shows in the log when
// it throws. The pointer is only compared as a number here, not dereferenced.
template <typename T>
T& called(std::map<u64, T*>& registry, u64 self, const char* what)
{
    firmware::current().check_boot_services_usable(what);
    firmware::current().log_call(what);
    auto it = registry.find(self);
    if (it == registry.end()) throw violation(std::string(what) + " called with an unknown This pointer");
    return *it->second;
}

[[gnu::ms_abi]] efi_status unmodelled()
{
    throw violation("a protocol member the fake does not model was called");
}

// Points every slot at the throwing function first, so a constructor overwrites just the members
// it models and a call to one it left out ends in a violation instead of a jump through an unset
// pointer.
u64* protocol_slots(firmware& fw, int count)
{
    auto* slots = static_cast<u64*>(fw.firmware_alloc(u64(count) * 8));
    for (int i = 0; i < count; ++i) slots[i] = entry(unmodelled);
    return slots;
}

// ---- RNG ----

std::map<u64, rng_protocol*> rngs;

[[gnu::ms_abi]] efi_status get_rng(u64 self, const efi_guid* algorithm, u64 length, u8* value)
{
    rng_protocol& r = called(rngs, self, "GetRNG");
    bool raw = algorithm != nullptr;
    if (raw && !same_guid(*algorithm, RNG_ALGORITHM_RAW)) return EFI_UNSUPPORTED;
    r.calls.emplace_back(raw, length);
    if (r.error != EFI_SUCCESS) return r.error;
    if (raw && !r.raw_supported) return EFI_UNSUPPORTED;
    // A request is served whole or not at all: with 32 bytes of which 24 are consumed, asking for
    // 16 finds 8 left, fails and leaves consumed at 24.
    if (r.bytes.size() - r.consumed < length) return EFI_NOT_READY;
    std::memcpy(value, r.bytes.data() + r.consumed, length);
    r.consumed += length;
    return EFI_SUCCESS;
}

// ---- SMBIOS ----

std::map<u64, smbios_protocol*> smbioses;

[[gnu::ms_abi]] efi_status smbios_get_next(u64 self, u16* handle, const u8* type, u64* record, u64* producer)
{
    smbios_protocol& s = called(smbioses, self, "GetNext");
    if (s.error != EFI_SUCCESS) return s.error;
    if (handle == nullptr || record == nullptr) return EFI_INVALID_PARAMETER;
    // Handles are the records' positions; 0xfffe starts the walk.
    size_t start = *handle == SMBIOS_WALK_START ? 0 : size_t(*handle) + 1;
    // With records of types 1, 4 and 1 and a filter of 1, the walk from 0xfffe yields handle 0,
    // then starts at 1 and yields 2, then starts at 3 and ends. A handle past the last record also
    // skips the loop.
    for (size_t i = start; i < s.records.size(); ++i) {
        if (type == nullptr || s.records[i].second == *type) {
            *handle = u16(i);
            *record = s.records[i].first;
            if (producer != nullptr) *producer = 0;
            return EFI_SUCCESS;
        }
    }
    *handle = SMBIOS_WALK_START;
    return EFI_NOT_FOUND;
}

// ---- Apple ----

std::map<u64, apple_properties*> property_protocols;
// A single pointer rather than a map, since the set-OS calls carry no This to look up; keep only
// one such fake alive at a time.
apple_set_os_protocol* live_set_os = nullptr;

[[gnu::ms_abi]] efi_status apple_get_all(u64 self, u8* buffer, u32* size)
{
    apple_properties& a = called(property_protocols, self, "AppleGetAllProperties");
    a.sizes_offered.push_back(*size);
    u32 needed = u32(a.blob.size());
    if (a.keeps_growing) {
        if (a.sizes_offered.size() > APPLE_PROPERTIES_PATIENCE) {
            throw violation("AppleGetAllProperties asked again and again for properties that keep growing");
        }
        // sizes_offered already counts this call, so a 100-byte blob needs 116 bytes on the first
        // call and 132 on the second; a caller that offers exactly the last answer is always 16
        // short.
        needed = u32(a.blob.size() + 16 * a.sizes_offered.size());
    } else if (!a.reported_sizes.empty()) {
        // Each call uses up one entry, size queries included; once the queue is empty the blob's
        // own size applies again.
        needed = a.reported_sizes.front();
        a.reported_sizes.pop_front();
    }
    if (buffer == nullptr || *size < needed) {
        *size = needed;
        return EFI_BUFFER_TOO_SMALL;
    }
    if (a.fill_error != EFI_SUCCESS) return a.fill_error;
    // A reported size may exceed the blob. The copy then stops at the blob's end and leaves the
    // rest of the buffer untouched, while the size handed back is still the reported one.
    std::memcpy(buffer, a.blob.data(), std::min<size_t>(needed, a.blob.size()));
    *size = needed;
    return EFI_SUCCESS;
}

apple_set_os_protocol& set_os(const char* what)
{
    firmware::current().check_boot_services_usable(what);
    firmware::current().log_call(what);
    if (live_set_os == nullptr) throw violation("set-OS call with no fake protocol");
    return *live_set_os;
}

[[gnu::ms_abi]] efi_status apple_set_os_version(const char* text)
{
    apple_set_os_protocol& p = set_os("AppleSetOsVersion");
    p.calls.push_back(std::string("version:") + text);
    return p.version_error;
}

[[gnu::ms_abi]] efi_status apple_set_os_vendor(const char* text)
{
    apple_set_os_protocol& p = set_os("AppleSetOsVendor");
    p.calls.push_back(std::string("vendor:") + text);
    return p.vendor_error;
}

// ---- memory acceptance ----

std::map<u64, memory_acceptance_protocol*> acceptance_protocols;

[[gnu::ms_abi]] efi_status accept_memory(u64 self)
{
    memory_acceptance_protocol& m = called(acceptance_protocols, self, "AcceptMemory");
    m.calls.push_back(self);
    return m.answer;
}

}  // namespace

rng_protocol::rng_protocol(firmware& fw, std::vector<u8> data)
    : bytes(std::move(data)), installed_(fw, EFI_RNG_PROTOCOL_GUID)
{
    u64* slots = protocol_slots(fw, 2);
    slots[1] = entry(get_rng);
    protocol_ = reinterpret_cast<uintptr_t>(slots);
    rngs[protocol_] = this;
    installed_.publish(protocol_);
}

rng_protocol::~rng_protocol() { rngs.erase(protocol_); }

smbios_protocol::smbios_protocol(firmware& fw) : fw_(fw), installed_(fw, EFI_SMBIOS_PROTOCOL_GUID)
{
    // Add, UpdateString, Remove, GetNext, then the UINT8 major and minor
    // versions of the SMBIOS it serves.
    u64* slots = protocol_slots(fw, 5);
    slots[3] = entry(smbios_get_next);
    slots[4] = 3;
    protocol_ = reinterpret_cast<uintptr_t>(slots);
    smbioses[protocol_] = this;
    installed_.publish(protocol_);
}

smbios_protocol::~smbios_protocol() { smbioses.erase(protocol_); }

void smbios_protocol::add(u8 type, const std::vector<u8>& formatted, const std::vector<std::string>& strings)
{
    // The length byte counts the 4-byte header, which limits formatted to 251 bytes. The handle is
    // the record's position, the same number GetNext reports, and its single byte here covers
    // positions up to 255.
    std::vector<u8> bytes{type, u8(4 + formatted.size()), u8(records.size()), 0};
    bytes.insert(bytes.end(), formatted.begin(), formatted.end());
    for (const std::string& s : strings) {
        bytes.insert(bytes.end(), s.begin(), s.end());
        bytes.push_back(0);
    }
    // The string set ends with an extra zero byte: one string "a" gives a, 0, 0. Without strings
    // there must still be two zeros, and this adds the first.
    if (strings.empty()) bytes.push_back(0);
    bytes.push_back(0);
    void* at = fw_.firmware_alloc(bytes.size());
    std::memcpy(at, bytes.data(), bytes.size());
    records.emplace_back(reinterpret_cast<uintptr_t>(at), type);
}

void add_system_information(smbios_protocol& smbios, const std::string& product, u8 number)
{
    // Type 1 after its header: manufacturer, product name, version and
    // serial number string numbers, then the UUID and the wake-up type.
    std::vector<u8> formatted(0x1b - 4, 0);
    formatted[0] = 1;
    // String numbers count from 1, so 2 selects the product, 1 would select "Apple Inc." and 0
    // means no string.
    formatted[1] = number;
    smbios.add(SMBIOS_SYSTEM_INFORMATION, formatted, {"Apple Inc.", product});
}

apple_properties::apple_properties(firmware& fw, std::vector<u8> data, u64 version)
    : blob(std::move(data)), installed_(fw, apple_device_properties_guid)
{
    u64* slots = protocol_slots(fw, 5);
    slots[0] = version;
    slots[4] = entry(apple_get_all);
    protocol_ = reinterpret_cast<uintptr_t>(slots);
    property_protocols[protocol_] = this;
    installed_.publish(protocol_);
}

apple_properties::~apple_properties() { property_protocols.erase(protocol_); }

apple_set_os_protocol::apple_set_os_protocol(firmware& fw, u64 version) : installed_(fw, apple_set_os_guid)
{
    u64* slots = protocol_slots(fw, 3);
    slots[0] = version;
    slots[1] = entry(apple_set_os_version);
    slots[2] = entry(apple_set_os_vendor);
    live_set_os = this;
    installed_.publish(reinterpret_cast<uintptr_t>(slots));
}

apple_set_os_protocol::~apple_set_os_protocol() { live_set_os = nullptr; }

memory_acceptance_protocol::memory_acceptance_protocol(firmware& fw, efi_status status)
    : answer(status), installed_(fw, memory_acceptance_guid)
{
    u64* slots = protocol_slots(fw, 1);
    slots[0] = entry(accept_memory);
    protocol_ = reinterpret_cast<uintptr_t>(slots);
    acceptance_protocols[protocol_] = this;
    installed_.publish(protocol_);
}

memory_acceptance_protocol::~memory_acceptance_protocol() { acceptance_protocols.erase(protocol_); }

}  // namespace fake_firmware
