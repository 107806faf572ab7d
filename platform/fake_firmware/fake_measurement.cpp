/*
 * Fakes a TPM or confidential-computing measurement protocol and builds event-log records in
 * bytes. Firmware entries receive only a This address, so the constructor registers each object in
 * protocols under its structure's address and protocol_of finds it again. The entries record their
 * arguments in the object and answer from its fields, which the test sets beforehand. The record
 * builders need no object; place copies their bytes into firmware memory, where a log can point at
 * them.
 */
#include "platform/fake_firmware/fake_measurement.h"

#include <cstring>

namespace fake_firmware {

namespace {

// TCG EFI Protocol Specification: EFI_TCG2_EVENT is a u32 Size, the
// EFI_TCG2_EVENT_HEADER (u32 HeaderSize, u16 HeaderVersion, u32 PCRIndex,
// u32 EventType) and the event; HeaderVersion is 1. EFI_CC_EVENT has the
// same layout with a measurement register in place of the PCR.
constexpr u32 TCG2_EVENT_HEADER_BYTES = 14;
constexpr u16 TCG2_EVENT_HEADER_VERSION_1 = 1;
constexpr u32 TPM_PCR_LAST = 23;
// TCG PC Client Platform Firmware Profile: the SHA-1 digest of a
// TCG_PCR_EVENT, EV_NO_ACTION, and the spec ID event's signature.
constexpr u32 SHA1_DIGEST_BYTES = 20;
constexpr u32 EVENT_TYPE_NO_ACTION = 3;
// Fifteen characters and the terminating NUL fill the array exactly, so copying sizeof bytes
// includes the NUL.
constexpr char SPEC_ID_EVENT03_SIGNATURE[16] = "Spec ID Event03";

template <typename F>
u64 entry(F* function)
{
    return reinterpret_cast<uintptr_t>(function);
}

// Does not own the objects: the constructor adds an entry and the destructor removes it.
std::map<u64, measurement_protocol*> protocols;

// The boot-services check and the log entry come before the lookup, so a call with an unknown This
// is logged before it throws.
measurement_protocol& protocol_of(u64 self, const char* what)
{
    firmware::current().check_boot_services_usable(what);
    firmware::current().log_call(what);
    auto it = protocols.find(self);
    if (it == protocols.end()) throw violation(std::string(what) + " called with an unknown This pointer");
    return *it->second;
}

// The format is recorded even if no log exists for it. For a known format the outputs are written
// whatever status the test set, including an error.
[[gnu::ms_abi]] efi_status get_event_log(u64 self, u32 format, u64* first, u64* last, u8* truncated)
{
    measurement_protocol& p = protocol_of(self, "GetEventLog");
    p.formats_asked.push_back(format);
    auto it = p.logs.find(format);
    if (it == p.logs.end()) return EFI_INVALID_PARAMETER;
    *first = it->second.first;
    *last = it->second.last;
    *truncated = 0;
    return it->second.status;
}

[[gnu::ms_abi]] efi_status hash_log_extend_event(u64 self, u64 flags, u64 data, u64 size, const u8* event)
{
    measurement_protocol& p = protocol_of(self, "HashLogExtendEvent");
    u32 event_size = 0;
    // The record is packed, with the PCR index at offset 10, so fields are copied out instead of
    // read through typed pointers.
    std::memcpy(&event_size, event, 4);
    // The size counts its own 4 bytes, so the smallest record is 4 + 14 = 18. The upper limit
    // keeps a garbage size from making the copy below read far past the record.
    if (event_size < 4 + TCG2_EVENT_HEADER_BYTES || event_size > 0x10000) {
        throw violation("HashLogExtendEvent: an event record of an impossible size");
    }
    // Stored before the checks below, so measurements also lists records that are then refused.
    p.measurements.push_back({flags, data, size, std::vector<u8>(event, event + event_size)});
    // What the protocol refuses: a header of another size or version, a
    // record too short for its header, a PCR the TPM does not have.
    u32 header_size = 0;
    u16 header_version = 0;
    u32 index = 0;
    std::memcpy(&header_size, event + 4, 4);
    std::memcpy(&header_version, event + 8, 2);
    std::memcpy(&index, event + 10, 4);
    // The PCR limit applies to the TPM kind alone; index 24 is refused there, while a measurement
    // register index has no bound here.
    if (header_size != TCG2_EVENT_HEADER_BYTES || header_version != TCG2_EVENT_HEADER_VERSION_1 ||
        event_size < header_size + 4 || (p.is_tpm() && index > TPM_PCR_LAST)) {
        return EFI_INVALID_PARAMETER;
    }
    return p.hash_error;
}

// With register_offset 1, PCR 4 maps to register 5. On map_error the request is still recorded,
// but *mr_index is left untouched.
[[gnu::ms_abi]] efi_status map_pcr_to_mr_index(u64 self, u32 pcr, u32* mr_index)
{
    measurement_protocol& p = protocol_of(self, "MapPcrToMrIndex");
    p.mapped_pcrs.push_back(pcr);
    if (p.map_error != EFI_SUCCESS) return p.map_error;
    *mr_index = pcr + p.register_offset;
    return EFI_SUCCESS;
}

// Takes no parameters yet fits any member: in the x64 convention the caller cleans up the
// arguments.
[[gnu::ms_abi]] efi_status unmodelled()
{
    throw violation("a measurement-protocol member the fake does not model was called");
}

// Least significant byte first, whatever the host's order: 3 becomes 3, 0, 0, 0.
void put32(std::vector<u8>& out, u32 value)
{
    for (int i = 0; i < 4; ++i) out.push_back(u8(value >> (8 * i)));
}

void put16(std::vector<u8>& out, u16 value)
{
    out.push_back(u8(value));
    out.push_back(u8(value >> 8));
}

}  // namespace

measurement_protocol::measurement_protocol(firmware& fw, kind k) : fw_(fw), kind_(k)
{
    auto* p = static_cast<u64*>(fw.firmware_alloc(7 * 8));
    // Every member starts as the throwing entry and the modelled ones replace it. For a TPM,
    // member 3 therefore still throws.
    for (int i = 0; i < 7; ++i) p[i] = entry(unmodelled);
    p[1] = entry(get_event_log);
    p[2] = entry(hash_log_extend_event);
    if (k == kind::confidential_computing) p[3] = entry(map_pcr_to_mr_index);
    protocol_ = reinterpret_cast<uintptr_t>(p);
    protocols[protocol_] = this;
    handle_ = fw.new_handle();
    guid_ = k == kind::tpm ? EFI_TCG2_PROTOCOL_GUID : EFI_CC_MEASUREMENT_PROTOCOL_GUID;
    fw.install(handle_, guid_, protocol_);
}

// The structure stays in firmware memory, but a call through its old address now throws for an
// unknown This. The firmware must still be alive here.
measurement_protocol::~measurement_protocol()
{
    protocols.erase(protocol_);
    fw_.uninstall(handle_, guid_);
}

u64 measurement_protocol::place(const std::vector<u8>& bytes)
{
    void* at = fw_.firmware_alloc(bytes.size(), 8);
    std::memcpy(at, bytes.data(), bytes.size());
    return reinterpret_cast<uintptr_t>(at);
}

// The body is built first because its length precedes it in the record. Two algorithms give a body
// of 29 + 2 * 4 = 37 bytes, and the 32 bytes before it make 69 in all.
std::vector<u8> spec_id_event(const std::vector<tcg_algorithm>& algorithms)
{
    std::vector<u8> body(SPEC_ID_EVENT03_SIGNATURE, SPEC_ID_EVENT03_SIGNATURE + sizeof(SPEC_ID_EVENT03_SIGNATURE));
    put32(body, 0);      // platform class: client
    body.push_back(0);   // spec version minor
    body.push_back(2);   // spec version major
    body.push_back(0);   // errata
    body.push_back(2);   // UINTN size: 64-bit
    put32(body, u32(algorithms.size()));
    for (const tcg_algorithm& a : algorithms) {
        put16(body, a.id);
        put16(body, a.digest_size);
    }
    body.push_back(0);   // no vendor information
    std::vector<u8> event;
    put32(event, 0);
    put32(event, EVENT_TYPE_NO_ACTION);
    event.insert(event.end(), SHA1_DIGEST_BYTES, 0);
    put32(event, u32(body.size()));
    event.insert(event.end(), body.begin(), body.end());
    return event;
}

// Each digest is its algorithm id followed by digest_size copies of fill, not a hash of data. One
// 32-byte digest and 3 data bytes give 12 + 34 + 4 + 3 = 53 bytes.
std::vector<u8> crypto_agile_event(u32 pcr, u32 type, const std::vector<tcg_algorithm>& digests,
                                   const std::vector<u8>& data, u8 fill)
{
    std::vector<u8> event;
    put32(event, pcr);
    put32(event, type);
    put32(event, u32(digests.size()));
    for (const tcg_algorithm& d : digests) {
        put16(event, d.id);
        event.insert(event.end(), d.digest_size, fill);
    }
    put32(event, u32(data.size()));
    event.insert(event.end(), data.begin(), data.end());
    return event;
}

// Has the same 32-byte front as the record from spec_id_event, so 5 data bytes give 37. The digest
// is a fixed pattern and does not depend on data.
std::vector<u8> sha1_event(u32 pcr, u32 type, const std::vector<u8>& data)
{
    std::vector<u8> event;
    put32(event, pcr);
    put32(event, type);
    event.insert(event.end(), SHA1_DIGEST_BYTES, 0x11);
    put32(event, u32(data.size()));
    event.insert(event.end(), data.begin(), data.end());
    return event;
}

}  // namespace fake_firmware
