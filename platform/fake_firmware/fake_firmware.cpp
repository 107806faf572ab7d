/*
 * Emulates 64-bit UEFI firmware inside a process: real service tables at fixed addresses, whose
 * function pointers lead to the svc_ entries here. An entry typically checks whether the service
 * may still be used, logs the call, takes a scripted answer if one is queued, and otherwise calls
 * a method of the single live firmware object. That object holds the memory map, protocol handles,
 * configuration tables and variables. Addresses handed to callers are real pointers into one
 * mapped window, so the code under test can dereference them. Misuse is reported by throwing,
 * while ordinary failures come back as status codes.
 */
#include "platform/fake_firmware/fake_firmware.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>

#include "boot/uefi/firmware_call.h"

namespace fake_firmware {

namespace {

// The service entries are plain functions without a context argument, so they find their object
// through this pointer. The constructor sets it and the destructor clears it.
firmware* live_firmware = nullptr;

// The window is mapped once per process and kept; each firmware clears
// what it uses.
u8* window()
{
    // The static initialiser maps the window on first use. If it throws, the static stays
    // uninitialised and the next call tries again.
    static u8* base = [] {
        // MAP_FIXED_NOREPLACE refuses to displace an existing mapping, and MAP_NORESERVE keeps the
        // large range from claiming swap up front.
        void* p = mmap(reinterpret_cast<void*>(WINDOW_BASE), WINDOW_SIZE, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
        // Comparing with the wanted address covers both MAP_FAILED and a kernel that does not know
        // the flag and treats the address as a mere hint.
        if (p != reinterpret_cast<void*>(WINDOW_BASE)) {
            throw std::runtime_error("fake firmware: cannot map its memory window at 0x1000000");
        }
        return static_cast<u8*>(p);
    }();
    return base;
}

// Compares offsets instead of computing start + bytes, which could wrap around. For a start one
// page below the window's end and a size of two pages, the offset WINDOW_SIZE - 0x1000 exceeds
// WINDOW_SIZE - 0x2000, so the answer is false.
bool inside_window(u64 start, u64 bytes)
{
    return start >= WINDOW_BASE && bytes <= WINDOW_SIZE && start - WINDOW_BASE <= WINDOW_SIZE - bytes;
}

// The end is exclusive: the first address after the region.
u64 region_end(const region& r) { return r.start + r.pages * EFI_PAGE_SIZE; }

// Uses all 16 raw bytes with an explicit length, because a GUID may contain zero bytes that would
// otherwise cut the string short.
std::string guid_key(const efi_guid& g) { return std::string(reinterpret_cast<const char*>(g.bytes), 16); }

std::u16string wide_string(const u16* text)
{
    std::u16string s;
    for (; *text != 0; ++text) {
        s.push_back(char16_t(*text));
    }
    return s;
}

// ---- service entries (x64 calling convention) ----

firmware& fw() { return firmware::current(); }

// Every boot service goes through here first: the exit rules are checked,
// the call is logged, and true comes back with *status when the test
// scripted this call's answer.
bool scripted(const char* name, efi_status* status)
{
    // The order matters: a forbidden call throws before it is logged, and the log hook runs before
    // the answer queue is read, so a hook that queues an answer for this service affects this very
    // call.
    fw().check_boot_services_usable(name);
    fw().log_call(name);
    return fw().injected(name, status);
}

[[gnu::ms_abi]] efi_status svc_allocate_pages(u64 type, u64 memory_type, u64 pages, u64* address)
{
    if (efi_status s; scripted("AllocatePages", &s)) return s;
    return fw().allocate_pages(u32(type), u32(memory_type), pages, address);
}

[[gnu::ms_abi]] efi_status svc_free_pages(u64 address, u64 pages)
{
    if (efi_status s; scripted("FreePages", &s)) return s;
    return fw().free_pages(address, pages);
}

[[gnu::ms_abi]] efi_status svc_get_memory_map(u64* size, u8* map, u64* key, u64* descriptor_size, u32* version)
{
    if (efi_status s; scripted("GetMemoryMap", &s)) return s;
    return fw().get_memory_map(size, map, key, descriptor_size, version);
}

[[gnu::ms_abi]] efi_status svc_allocate_pool(u64 type, u64 size, u64* buffer)
{
    if (efi_status s; scripted("AllocatePool", &s)) return s;
    return fw().allocate_pool(u32(type), size, buffer);
}

[[gnu::ms_abi]] efi_status svc_free_pool(u64 buffer)
{
    if (efi_status s; scripted("FreePool", &s)) return s;
    return fw().free_pool(buffer);
}

[[gnu::ms_abi]] efi_status svc_handle_protocol(efi_handle handle, const efi_guid* guid, u64* interface)
{
    if (efi_status s; scripted("HandleProtocol", &s)) return s;
    if (guid == nullptr || interface == nullptr) return EFI_INVALID_PARAMETER;
    // An unknown handle and a handle without the protocol both give 0 here, so both are answered
    // with EFI_UNSUPPORTED and *interface stays untouched.
    u64 found = fw().interface_of(handle, *guid);
    if (found == 0) return EFI_UNSUPPORTED;
    *interface = found;
    return EFI_SUCCESS;
}

[[gnu::ms_abi]] efi_status svc_locate_protocol(const efi_guid* guid, u64, u64* interface)
{
    if (efi_status s; scripted("LocateProtocol", &s)) return s;
    if (guid == nullptr || interface == nullptr) return EFI_INVALID_PARAMETER;
    // The first match in the handle container's order wins. The registration argument is ignored.
    for (const auto& [handle, protocols] : fw().handles()) {
        for (const installed_protocol& p : protocols) {
            if (same_guid(p.guid, *guid)) {
                *interface = p.interface;
                return EFI_SUCCESS;
            }
        }
    }
    *interface = 0;
    return EFI_NOT_FOUND;
}

[[gnu::ms_abi]] efi_status svc_locate_handle_buffer(u64 search_type, const efi_guid* guid, u64, u64* count,
                                                   u64* buffer)
{
    if (efi_status s; scripted("LocateHandleBuffer", &s)) return s;
    if (count == nullptr || buffer == nullptr) return EFI_INVALID_PARAMETER;
    std::vector<efi_handle> found;
    for (const auto& [handle, protocols] : fw().handles()) {
        // AllHandles accepts even handles with an empty protocol list. A search type other than
        // AllHandles and ByProtocol matches nothing and ends in EFI_NOT_FOUND.
        bool match = search_type == AllHandles;
        for (const installed_protocol& p : protocols) {
            match = match || (search_type == ByProtocol && guid != nullptr && same_guid(p.guid, *guid));
        }
        if (match) found.push_back(handle);
    }
    if (found.empty()) return EFI_NOT_FOUND;
    u64 pool = 0;
    // The array is ordinary pool memory that the caller releases with FreePool. It is taken
    // straight from the firmware object, so no AllocatePool call is logged and no answer queued
    // for AllocatePool is used up, yet the memory map does change.
    if (efi_status s = fw().allocate_pool(EfiBootServicesData, found.size() * 8, &pool)) return s;
    std::memcpy(reinterpret_cast<void*>(pool), found.data(), found.size() * 8);
    *count = found.size();
    *buffer = pool;
    return EFI_SUCCESS;
}

[[gnu::ms_abi]] efi_status svc_locate_device_path(const efi_guid* guid, u64* path, efi_handle* device)
{
    if (efi_status s; scripted("LocateDevicePath", &s)) return s;
    if (guid == nullptr || path == nullptr || device == nullptr) return EFI_INVALID_PARAMETER;
    return fw().locate_device_path(*guid, path, device);
}

[[gnu::ms_abi]] efi_status svc_install_configuration_table(const efi_guid* guid, u64 table)
{
    if (efi_status s; scripted("InstallConfigurationTable", &s)) return s;
    if (guid == nullptr) return EFI_INVALID_PARAMETER;
    return fw().install_configuration_table(*guid, table);
}

[[gnu::ms_abi]] efi_status svc_exit(efi_handle, efi_status status, u64, const u16*)
{
    efi_status ignored;
    // A scripted status is taken from the queue but has no effect, since Exit does not return to
    // its caller. The exception unwinds to whoever started the image and carries the exit status.
    scripted("Exit", &ignored);
    throw firmware_exit{status};
}

[[gnu::ms_abi]] efi_status svc_exit_boot_services(efi_handle image, u64 key)
{
    // Does not use scripted(), whose check rejects boot services once ExitBootServices has been
    // tried. A retry after a refused attempt must stay possible; only a call after success is a
    // violation.
    if (fw().boot_services_exited()) {
        throw violation("ExitBootServices called after boot services were left");
    }
    fw().log_call("ExitBootServices");
    // A scripted answer returns before the firmware counts the attempt, so other boot services
    // remain usable afterwards. A refusal made inside exit_boot_services is counted and does
    // restrict them.
    if (efi_status s; fw().injected("ExitBootServices", &s)) return s;
    return fw().exit_boot_services(image, key);
}

[[gnu::ms_abi]] efi_status svc_stall(u64 microseconds)
{
    if (efi_status s; scripted("Stall", &s)) return s;
    // No time passes; the requested delay is only added up, so callers can be checked without
    // waiting.
    fw().stalled_microseconds += microseconds;
    return EFI_SUCCESS;
}

[[gnu::ms_abi]] efi_status svc_disconnect_controller(efi_handle, efi_handle, efi_handle)
{
    if (efi_status s; scripted("DisconnectController", &s)) return s;
    return EFI_SUCCESS;
}

[[gnu::ms_abi]] efi_status svc_unsupported()
{
    // Checked first so that a call made too late is reported as such and not as an unmodelled
    // service.
    fw().check_boot_services_usable("(unmodelled boot service)");
    throw violation("a boot service the fake firmware does not model was called");
}

[[gnu::ms_abi]] efi_status svc_get_variable(const u16* name, const efi_guid* vendor, u32* attributes,
                                           u64* size, void* data)
{
    // Runtime services outlive ExitBootServices, so the variable entries log and consult the
    // answer queue without the boot services check.
    fw().log_call("GetVariable");
    if (efi_status s; fw().injected("GetVariable", &s)) return s;
    if (name == nullptr || vendor == nullptr || size == nullptr) return EFI_INVALID_PARAMETER;
    const firmware::variable* v = fw().find_variable(wide_string(name), *vendor);
    if (v == nullptr) return EFI_NOT_FOUND;
    // Supports the usual two-step read. For a 5-byte variable, a first call with *size 0 stores 5
    // and returns EFI_BUFFER_TOO_SMALL; a second call with a buffer of 5 gets the data. A null
    // data pointer counts as too small whatever the size, and attributes are written only on
    // success.
    if (*size < v->data.size() || data == nullptr) {
        *size = v->data.size();
        return EFI_BUFFER_TOO_SMALL;
    }
    *size = v->data.size();
    std::memcpy(data, v->data.data(), v->data.size());
    if (attributes != nullptr) *attributes = v->attributes;
    return EFI_SUCCESS;
}

[[gnu::ms_abi]] efi_status svc_set_variable(const u16* name, const efi_guid* vendor, u32 attributes, u64 size,
                                           const void* data)
{
    fw().log_call("SetVariable");
    if (efi_status s; fw().injected("SetVariable", &s)) return s;
    if (name == nullptr || vendor == nullptr) return EFI_INVALID_PARAMETER;
    // A size of zero deletes the variable, and deleting one that does not exist is an error. Any
    // other size replaces the attributes and the whole value.
    if (size == 0) {
        if (fw().find_variable(wide_string(name), *vendor) == nullptr) return EFI_NOT_FOUND;
        fw().delete_variable(wide_string(name), *vendor);
        return EFI_SUCCESS;
    }
    const u8* bytes = static_cast<const u8*>(data);
    fw().set_variable(wide_string(name), *vendor, attributes, std::vector<u8>(bytes, bytes + size));
    return EFI_SUCCESS;
}

[[gnu::ms_abi]] efi_status svc_runtime_unsupported()
{
    throw violation("a runtime service the fake firmware does not model was called");
}

[[gnu::ms_abi]] efi_status svc_output_string(u64, const u16* text)
{
    // Stricter than the exit state alone: even a failed ExitBootServices attempt makes console
    // output a violation, because the counter has already moved.
    if (fw().exit_boot_services_calls() != 0) {
        throw violation("ConOut used after ExitBootServices was called");
    }
    fw().log_call("OutputString");
    fw().capture_console(text);
    return EFI_SUCCESS;
}

template <typename F>
u64 entry(F* function)
{
    // The table layouts hold services as 64-bit integers, so the function pointer is stored as its
    // address.
    return reinterpret_cast<uintptr_t>(function);
}

}  // namespace

std::string utf8_of(const u16* text)
{
    std::string out;
    for (size_t i = 0; text[i] != 0; ++i) {
        u32 cp = text[i];
        // Reading text[i + 1] stays in bounds: text[i] is not zero, so the next unit is at worst
        // the terminator. The pair 0xd83d 0xde00 gives 0x10000 + (0x3d << 10) + 0x200 = 0x1f600,
        // encoded below as f0 9f 98 80.
        if (cp >= 0xd800 && cp <= 0xdbff && text[i + 1] >= 0xdc00 && text[i + 1] <= 0xdfff) {
            cp = 0x10000 + ((cp - 0xd800) << 10) + (text[i + 1] - 0xdc00);
            ++i;
        } else if (cp >= 0xd800 && cp <= 0xdfff) {
            // A surrogate without its partner has no valid UTF-8 form and becomes the replacement
            // character. Only this one unit is consumed.
            cp = 0xfffd;
        }
        if (cp < 0x80) {
            out.push_back(char(cp));
        } else if (cp < 0x800) {
            out.push_back(char(0xc0 | (cp >> 6)));
            out.push_back(char(0x80 | (cp & 0x3f)));
        } else if (cp < 0x10000) {
            out.push_back(char(0xe0 | (cp >> 12)));
            out.push_back(char(0x80 | ((cp >> 6) & 0x3f)));
            out.push_back(char(0x80 | (cp & 0x3f)));
        } else {
            out.push_back(char(0xf0 | (cp >> 18)));
            out.push_back(char(0x80 | ((cp >> 12) & 0x3f)));
            out.push_back(char(0x80 | ((cp >> 6) & 0x3f)));
            out.push_back(char(0x80 | (cp & 0x3f)));
        }
    }
    return out;
}

std::u16string utf16_of(const std::string& ascii)
{
    std::u16string out;
    for (char c : ascii) {
        // The cast through u8 prevents sign extension where char is signed: byte 0xe9 becomes
        // 0x00e9, not 0xffe9. Bytes are widened one by one, so multi-byte UTF-8 is not decoded.
        out.push_back(char16_t(u8(c)));
    }
    return out;
}

firmware& firmware::current()
{
    // Also catches a service pointer kept by a caller after its firmware was destroyed, since the
    // window stays mapped and the entry is still callable.
    if (live_firmware == nullptr) {
        throw violation("firmware service called with no fake firmware alive");
    }
    return *live_firmware;
}

firmware::firmware()
{
    if (live_firmware != nullptr) {
        throw std::logic_error("only one fake firmware at a time");
    }
    live_firmware = this;
    // A fresh machine: the window's pages are dropped (they read as zeros
    // again and cost nothing until touched).
    madvise(window(), WINDOW_SIZE, MADV_DONTNEED);

    // The tables' own area is listed as boot services data. Page allocation takes only
    // conventional memory, so it cannot hand out the memory that holds the tables.
    map_ = {
        region{WINDOW_BASE, (FIRMWARE_AREA_BASE - WINDOW_BASE) / EFI_PAGE_SIZE, EfiConventionalMemory},
        region{FIRMWARE_AREA_BASE, FIRMWARE_AREA_SIZE / EFI_PAGE_SIZE, EfiBootServicesData},
    };

    // Tables come from firmware_alloc, which zeroes them, so a field not assigned below reads as
    // 0.
    auto* bs = static_cast<efi_boot_services_layout<efi_width64>*>(firmware_alloc(sizeof(efi_boot_services_layout<efi_width64>)));
    u64* slots = reinterpret_cast<u64*>(&bs->raise_tpl);
    // Everything after the header is treated as an array of 8-byte slots. All of them first point
    // to the throwing entry, and the modelled services then overwrite theirs; with the steps
    // swapped, the fill would wipe them out.
    size_t slot_count = (sizeof(*bs) - sizeof(efi_table_header)) / 8;
    for (size_t i = 0; i < slot_count; ++i) {
        slots[i] = entry(svc_unsupported);
    }
    bs->hdr.signature = 0x56524553544f4f42;  // "BOOTSERV"
    bs->hdr.header_size = sizeof(*bs);
    bs->allocate_pages = entry(svc_allocate_pages);
    bs->free_pages = entry(svc_free_pages);
    bs->get_memory_map = entry(svc_get_memory_map);
    bs->allocate_pool = entry(svc_allocate_pool);
    bs->free_pool = entry(svc_free_pool);
    bs->handle_protocol = entry(svc_handle_protocol);
    bs->locate_device_path = entry(svc_locate_device_path);
    bs->install_configuration_table = entry(svc_install_configuration_table);
    bs->exit = entry(svc_exit);
    bs->exit_boot_services = entry(svc_exit_boot_services);
    bs->stall = entry(svc_stall);
    bs->disconnect_controller = entry(svc_disconnect_controller);
    bs->locate_handle_buffer = entry(svc_locate_handle_buffer);
    bs->locate_protocol = entry(svc_locate_protocol);
    boot_services_ = reinterpret_cast<uintptr_t>(bs);

    auto* rt = static_cast<efi_runtime_services_layout<efi_width64>*>(firmware_alloc(sizeof(efi_runtime_services_layout<efi_width64>)));
    u64* rt_slots = reinterpret_cast<u64*>(&rt->get_time);
    for (size_t i = 0; i < (sizeof(*rt) - sizeof(efi_table_header)) / 8; ++i) {
        rt_slots[i] = entry(svc_runtime_unsupported);
    }
    rt->hdr.signature = 0x56524553544e5552;  // "RUNTSERV"
    rt->get_variable = entry(svc_get_variable);
    rt->set_variable = entry(svc_set_variable);
    runtime_services_ = reinterpret_cast<uintptr_t>(rt);

    auto* con_out = static_cast<efi_simple_text_output_layout<efi_width64>*>(firmware_alloc(sizeof(efi_simple_text_output_layout<efi_width64>)));
    con_out->output_string = entry(svc_output_string);
    con_out_ = reinterpret_cast<uintptr_t>(con_out);

    // Room for 64 entries, the same limit that install_configuration_table enforces. The array
    // never moves, so the pointer in the system table stays valid as entries come and go.
    config_array_ = firmware_alloc_address(64 * sizeof(efi_configuration_table_layout<efi_width64>));

    auto* st = static_cast<efi_system_table_layout<efi_width64>*>(firmware_alloc(sizeof(efi_system_table_layout<efi_width64>)));
    st->hdr.signature = EFI_SYSTEM_TABLE_SIGNATURE;
    st->hdr.revision = (2 << 16) | 70;
    st->hdr.header_size = sizeof(*st);
    st->con_out = con_out_;
    st->console_out_handle = new_handle();
    install(st->console_out_handle, EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID, con_out_);
    st->boot_services = boot_services_;
    st->runtime_services = runtime_services_;
    st->configuration_table = config_array_;
    // Must be set before set_firmware_vendor, which writes through system_table_.
    system_table_ = reinterpret_cast<uintptr_t>(st);
    set_firmware_vendor(u"Fake Firmware");
}

firmware::~firmware()
{
    // The window remains mapped for the next instance. Clearing fw_systab keeps the stub's global
    // from pointing at tables that no longer belong to a live object.
    live_firmware = nullptr;
    fw_systab = 0;
}

// The constructor does not touch the stub's globals, so this call is what directs code using
// fw_systab to this firmware and selects its 64-bit layout.
void firmware::make_current_for_stub() const
{
    fw_systab = system_table_;
    fw_native64 = 1;
}

void firmware::set_firmware_vendor(const std::u16string& vendor)
{
    auto* st = reinterpret_cast<efi_system_table_layout<efi_width64>*>(system_table_);
    st->firmware_vendor = reinterpret_cast<uintptr_t>(firmware_string(vendor));
}

void* firmware::firmware_alloc(u64 size, u64 align)
{
    // Rounds the cursor up to the alignment, which must be a power of two: with align 8, a cursor
    // ending in 0x05 moves to 0x08. This is a bump allocator; individual blocks are not given
    // back.
    u64 at = (firmware_cursor_ + align - 1) & ~(align - 1);
    if (at + size > FIRMWARE_AREA_BASE + FIRMWARE_AREA_SIZE) {
        throw std::runtime_error("fake firmware: its own memory area is full");
    }
    firmware_cursor_ = at + size;
    void* p = reinterpret_cast<void*>(at);
    std::memset(p, 0, size);
    return p;
}

const u16* firmware::firmware_string(const std::u16string& text)
{
    // The extra unit is the terminator, already zero because firmware_alloc clears the block.
    auto* s = static_cast<u16*>(firmware_alloc((text.size() + 1) * 2, 2));
    for (size_t i = 0; i < text.size(); ++i) {
        s[i] = text[i];
    }
    return s;
}

// ---- memory ----

void firmware::set_memory_map(std::vector<region> regions)
{
    // Sorting lets the overlap test look at direct neighbours only, and lets merging and the
    // top-down page search rely on address order. Gaps between regions are allowed.
    std::sort(regions.begin(), regions.end(), [](const region& a, const region& b) { return a.start < b.start; });
    for (size_t i = 1; i < regions.size(); ++i) {
        if (region_end(regions[i - 1]) > regions[i].start) {
            throw std::logic_error("fake firmware: overlapping regions in the memory map");
        }
    }
    map_ = std::move(regions);
    change_map();
}

// Returns -1 for an address that no region covers, which is distinct from every memory type in the
// map.
int firmware::type_at(u64 address) const
{
    for (const region& r : map_) {
        if (address >= r.start && address < region_end(r)) return int(r.type);
    }
    return -1;
}

u64 firmware::bytes_of_type(u32 type) const
{
    u64 total = 0;
    for (const region& r : map_) {
        if (r.type == type) total += r.pages * EFI_PAGE_SIZE;
    }
    return total;
}

// Turns [start, start + pages) of one conventional region into `type`,
// splitting the region; returns start, or 0 when the range is not free RAM.
u64 firmware::carve(u64 start, u64 pages, u32 type)
{
    u64 bytes = pages * EFI_PAGE_SIZE;
    if (!inside_window(start, bytes)) return 0;
    for (size_t i = 0; i < map_.size(); ++i) {
        // A copy, because map_ is edited below while r is still read.
        region r = map_[i];
        // The range must lie within one conventional region; two adjacent ones are not joined for
        // it.
        if (r.type != EfiConventionalMemory || start < r.start || start + bytes > region_end(r)) continue;
        std::vector<region> pieces;
        // Up to three pieces replace the region, all with its attributes. Carving 2 pages at
        // 0x1004000 from 16 free pages at 0x1000000 leaves 4 free, 2 of the new type and 10 free.
        // The map can thus grow by two entries, which matters to a caller that sized its map
        // buffer before allocating it.
        if (start > r.start) pieces.push_back(region{r.start, (start - r.start) / EFI_PAGE_SIZE, r.type, r.attribute});
        pieces.push_back(region{start, pages, type, r.attribute});
        if (start + bytes < region_end(r))
            pieces.push_back(region{start + bytes, (region_end(r) - start - bytes) / EFI_PAGE_SIZE, r.type, r.attribute});
        map_.erase(map_.begin() + long(i));
        map_.insert(map_.begin() + long(i), pieces.begin(), pieces.end());
        change_map();
        return start;
    }
    return 0;
}

void firmware::merge_neighbours()
{
    // After a merge the index stays put, so the grown region is compared with its new neighbour:
    // three matching one-page regions collapse into one of three pages. Differing attributes keep
    // regions apart.
    for (size_t i = 1; i < map_.size();) {
        region& a = map_[i - 1];
        const region& b = map_[i];
        if (a.type == b.type && a.attribute == b.attribute && region_end(a) == b.start) {
            a.pages += b.pages;
            map_.erase(map_.begin() + long(i));
        } else {
            ++i;
        }
    }
}

efi_status firmware::allocate_pages(u32 allocate_type, u32 memory_type, u64 pages, u64* address)
{
    if (address == nullptr || pages == 0) return EFI_INVALID_PARAMETER;
    // Rejects the range between the standard types and 0x70000000; types from there up belong to
    // OEMs and OS loaders and are accepted.
    if (memory_type >= EfiMaxMemoryType && memory_type < 0x70000000) return EFI_INVALID_PARAMETER;
    u64 bytes = pages * EFI_PAGE_SIZE;
    if (allocate_type == AllocateAddress) {
        if ((*address & (EFI_PAGE_SIZE - 1)) != 0) return EFI_NOT_FOUND;
        if (carve(*address, pages, memory_type) == 0) return EFI_NOT_FOUND;
        // Records the exact start and page count, which free_pages requires to match.
        pages_[*address] = pages;
        return EFI_SUCCESS;
    }
    // *address is read as input only for AllocateMaxAddress; for AllocateAnyPages it may be
    // uninitialised. The limit is the highest byte the allocation may use, inclusive.
    u64 limit = allocate_type == AllocateMaxAddress ? *address : ~0ull;
    if (allocate_type != AllocateMaxAddress && allocate_type != AllocateAnyPages) return EFI_INVALID_PARAMETER;
    // Like most firmware: the highest fitting pages below the limit.
    for (size_t i = map_.size(); i-- > 0;) {
        const region r = map_[i];
        if (r.type != EfiConventionalMemory || r.pages < pages) continue;
        u64 top = region_end(r) - 1;
        if (top > limit) top = limit;
        if (top < r.start || top - r.start + 1 < bytes) continue;
        // For 2 pages with the limit 0x1008800 inside a free region, top + 1 - bytes is 0x1006801,
        // rounded down to 0x1006000, so the last byte used is 0x1007fff. Rounding down can slip
        // below the region's start, hence the next check.
        u64 start = ((top + 1 - bytes) & ~(EFI_PAGE_SIZE - 1));
        // set_memory_map may describe RAM outside the mapped window, which has no memory behind
        // it, so such a candidate is passed over.
        if (start < r.start || !inside_window(start, bytes)) continue;
        carve(start, pages, memory_type);
        pages_[start] = pages;
        *address = start;
        return EFI_SUCCESS;
    }
    return EFI_OUT_OF_RESOURCES;
}

efi_status firmware::free_pages(u64 address, u64 pages)
{
    auto it = pages_.find(address);
    // Only a whole allocation can be freed, by its original start and count. Pool buffers are
    // absent from pages_ and are refused here as well.
    if (it == pages_.end() || it->second != pages) return EFI_NOT_FOUND;
    pages_.erase(it);
    u64 end = address + pages * EFI_PAGE_SIZE;
    // Notes the first page of the range still marked read-only, at most one per call. The free
    // goes ahead regardless; the record is for later inspection.
    for (auto a = page_attributes_.lower_bound(address); a != page_attributes_.end() && a->first < end; ++a) {
        if ((a->second & EFI_MEMORY_RO) != 0) {
            read_only_frees_.push_back(a->first);
            break;
        }
    }
    for (size_t i = 0; i < map_.size(); ++i) {
        region r = map_[i];
        // Only the position is compared, not the type, since pages_ has already shown that the
        // range was allocated.
        if (address < r.start || end > region_end(r)) continue;
        // Neighbouring allocations of one type share a region once a merge
        // joined them: the freed pages are cut out of it.
        std::vector<region> pieces;
        if (address > r.start) pieces.push_back(region{r.start, (address - r.start) / EFI_PAGE_SIZE, r.type, r.attribute});
        pieces.push_back(region{address, pages, EfiConventionalMemory, r.attribute});
        if (end < region_end(r)) pieces.push_back(region{end, (region_end(r) - end) / EFI_PAGE_SIZE, r.type, r.attribute});
        map_.erase(map_.begin() + long(i));
        map_.insert(map_.begin() + long(i), pieces.begin(), pieces.end());
        // Joins the freed pages with free neighbours, so that freeing undoes the splitting done by
        // carve.
        merge_neighbours();
        change_map();
        return EFI_SUCCESS;
    }
    // Reachable when set_memory_map replaced the map while pages_ still listed older allocations.
    throw std::logic_error("fake firmware: freed pages are not inside one region");
}

efi_status firmware::allocate_pool(u32 memory_type, u64 size, u64* buffer)
{
    if (buffer == nullptr) return EFI_INVALID_PARAMETER;
    // Pool is handed out in whole pages: 1 byte takes one page, 4097 bytes take two, and a size of
    // 0 still takes one.
    u64 pages = (size + EFI_PAGE_SIZE - 1) / EFI_PAGE_SIZE;
    if (pages == 0) pages = 1;
    // The highest possible limit makes AllocateMaxAddress place no restriction on the address.
    u64 address = ~0ull;
    efi_status status = allocate_pages(AllocateMaxAddress, memory_type, pages, &address);
    if (status != EFI_SUCCESS) return status;
    // The block moves from pages_ to pool_, so FreePages cannot release a pool buffer and FreePool
    // cannot release plain pages.
    pages_.erase(address);
    pool_[address] = pages;
    pool_sizes_[address] = size;
    // Fresh pool memory is not zeroed by firmware.
    std::memset(reinterpret_cast<void*>(address), 0xcc, pages * EFI_PAGE_SIZE);
    *buffer = address;
    return EFI_SUCCESS;
}

efi_status firmware::free_pool(u64 buffer)
{
    auto it = pool_.find(buffer);
    if (it == pool_.end()) return EFI_INVALID_PARAMETER;
    u64 pages = it->second;
    const u8* bytes = reinterpret_cast<const u8*>(buffer);
    // Keeps a copy of the requested bytes as they were at the time of the free, so their final
    // content can still be examined. It must precede the erasing of pool_sizes_, which gives the
    // length.
    freed_pool_.push_back(freed_buffer{buffer, std::vector<u8>(bytes, bytes + pool_sizes_[buffer])});
    pool_.erase(it);
    pool_sizes_.erase(buffer);
    // Listed as a page allocation again for a moment, so that free_pages finds it and does the map
    // work.
    pages_[buffer] = pages;
    return free_pages(buffer, pages);
}

efi_status firmware::get_memory_map(u64* size, u8* buffer, u64* key, u64* descriptor_size, u32* version)
{
    if (size == nullptr) return EFI_INVALID_PARAMETER;
    u64 needed = map_.size() * descriptor_size_;
    // The size is tested before the other pointers, so a first call with *size 0 and a null buffer
    // learns the size needed. With 3 regions and 48-byte descriptors that would be 144. The key is
    // not written on this path.
    if (*size < needed) {
        *size = needed;
        if (descriptor_size != nullptr) *descriptor_size = descriptor_size_;
        if (version != nullptr) *version = DESCRIPTOR_VERSION;
        return EFI_BUFFER_TOO_SMALL;
    }
    if (buffer == nullptr || key == nullptr || descriptor_size == nullptr || version == nullptr)
        return EFI_INVALID_PARAMETER;
    for (size_t i = 0; i < map_.size(); ++i) {
        u8* at = buffer + i * descriptor_size_;
        // Bytes beyond the structure are junk: readers must step by the
        // reported size and not look there.
        std::memset(at, 0xa5, descriptor_size_);
        efi_memory_descriptor d{};
        d.type = map_[i].type;
        d.physical_start = map_[i].start;
        d.number_of_pages = map_[i].pages;
        d.attribute = map_[i].attribute;
        std::memcpy(at, &d, sizeof(d));
    }
    *size = needed;
    *key = map_key_;
    *descriptor_size = descriptor_size_;
    *version = DESCRIPTOR_VERSION;
    return EFI_SUCCESS;
}

efi_status firmware::exit_boot_services(efi_handle, u64 key)
{
    // Counted before the outcome is known. From here on, check_boot_services_usable lets only
    // GetMemoryMap through, which is what a caller needs to fetch a new key and retry.
    ++exit_calls_;
    if (exit_refusals_ > 0) {
        --exit_refusals_;
        // A planned refusal goes with a map change, as when firmware alters the map between the
        // caller's last GetMemoryMap and this call.
        change_map();
        return EFI_INVALID_PARAMETER;
    }
    if (key != map_key_) return EFI_INVALID_PARAMETER;
    exited_ = true;
    // The hook runs with exited_ already set, so a boot service called from inside it is a
    // violation.
    if (on_exit_boot_services) on_exit_boot_services();
    return EFI_SUCCESS;
}

// ---- protocols ----

efi_handle firmware::new_handle()
{
    // A handle is the address of its own 16-byte block, which makes it unique and nonzero. The
    // lookup below registers it with an empty protocol list.
    efi_handle handle = firmware_alloc_address(16);
    handles_[handle];
    return handle;
}

void firmware::install(efi_handle handle, const efi_guid& guid, u64 interface)
{
    auto& list = handles_[handle];
    for (installed_protocol& p : list) {
        // One interface per GUID on a handle: installing again replaces the pointer in place.
        if (same_guid(p.guid, guid)) {
            p.interface = interface;
            return;
        }
    }
    list.push_back(installed_protocol{guid, interface});
}

void firmware::uninstall(efi_handle handle, const efi_guid& guid)
{
    auto& list = handles_[handle];
    // The handle stays registered even when its last protocol goes, so AllHandles searches still
    // return it.
    list.erase(std::remove_if(list.begin(), list.end(), [&](const installed_protocol& p) { return same_guid(p.guid, guid); }),
               list.end());
}

u64 firmware::interface_of(efi_handle handle, const efi_guid& guid) const
{
    auto it = handles_.find(handle);
    if (it == handles_.end()) return 0;
    for (const installed_protocol& p : it->second) {
        if (same_guid(p.guid, guid)) return p.interface;
    }
    return 0;
}

namespace {

bool is_end_node(const efi_device_path_node* n)
{
    // Masking the top bit accepts 0xff as well as 0x7f as the end type.
    return (n->type & 0x7f) == DEVICE_PATH_TYPE_END && n->sub_type == DEVICE_PATH_SUBTYPE_END_ENTIRE;
}

const efi_device_path_node* next_node(const efi_device_path_node* n)
{
    return reinterpret_cast<const efi_device_path_node*>(reinterpret_cast<const u8*>(n) + n->length);
}

// Bytes of `prefix` (its end node excluded) when it is a whole-node prefix
// of `path`, else -1.
long matching_prefix(const efi_device_path_node* prefix, const efi_device_path_node* path)
{
    long matched = 0;
    for (; !is_end_node(prefix); prefix = next_node(prefix), path = next_node(path)) {
        // A path that ends first or a node that differs rules the prefix out. The minimum of 4
        // bytes, the size of a node header, keeps a zero length from looping forever on the same
        // node.
        if (is_end_node(path) || prefix->length != path->length || prefix->length < 4 ||
            std::memcmp(prefix, path, prefix->length) != 0) {
            return -1;
        }
        matched += prefix->length;
    }
    return matched;
}

}  // namespace

efi_status firmware::locate_device_path(const efi_guid& guid, u64* path, efi_handle* device)
{
    const auto* wanted = reinterpret_cast<const efi_device_path_node*>(*path);
    long best = -1;
    efi_handle best_handle = 0;
    for (const auto& [handle, protocols] : handles_) {
        // A candidate needs both the requested protocol and a device path of its own.
        if (interface_of(handle, guid) == 0) continue;
        u64 own = interface_of(handle, EFI_DEVICE_PATH_PROTOCOL_GUID);
        if (own == 0) continue;
        long matched = matching_prefix(reinterpret_cast<const efi_device_path_node*>(own), wanted);
        // The longest match wins, and among equals the handle met first. Starting at -1 lets a
        // device path holding just an end node match with 0 bytes. If nodes of 12 and 6 bytes
        // match, *path moves on by 18 to the part the device does not cover.
        if (matched > best) {
            best = matched;
            best_handle = handle;
        }
    }
    if (best < 0) return EFI_NOT_FOUND;
    *device = best_handle;
    *path += u64(best);
    return EFI_SUCCESS;
}

// ---- configuration tables ----

efi_status firmware::install_configuration_table(const efi_guid& guid, u64 table)
{
    // Only removals can be refused this way; adding or replacing the same GUID still works.
    for (const auto& [refused, status] : refused_removals_) {
        if (table == 0 && same_guid(refused, guid)) return status;
    }
    for (auto it = config_tables_.begin(); it != config_tables_.end(); ++it) {
        if (same_guid(it->first, guid)) {
            if (table == 0) {
                config_tables_.erase(it);
            } else {
                it->second = table;
            }
            sync_config_table();
            return EFI_SUCCESS;
        }
    }
    if (table == 0) return EFI_NOT_FOUND;
    // The limit is the capacity of config_array_; one more entry would be written past its end.
    if (config_tables_.size() == 64) return EFI_OUT_OF_RESOURCES;
    config_tables_.emplace_back(guid, table);
    sync_config_table();
    return EFI_SUCCESS;
}

void firmware::sync_config_table()
{
    auto* entries = reinterpret_cast<efi_configuration_table_layout<efi_width64>*>(config_array_);
    // Rewrites the array from the start, since an erase shifts the later entries. After a removal
    // the old last entry stays in memory, but the count excludes it.
    for (size_t i = 0; i < config_tables_.size(); ++i) {
        entries[i].vendor_guid = config_tables_[i].first;
        entries[i].vendor_table = config_tables_[i].second;
    }
    auto* st = reinterpret_cast<efi_system_table_layout<efi_width64>*>(system_table_);
    st->number_of_table_entries = config_tables_.size();
}

u64 firmware::config_table(const efi_guid& guid) const
{
    for (const auto& [g, table] : config_tables_) {
        if (same_guid(g, guid)) return table;
    }
    return 0;
}

u64 firmware::config_table_count() const { return config_tables_.size(); }

// ---- console, calls, failures ----

void firmware::capture_console(const u16* text) { console_.push_back(wide_string(text)); }

std::string firmware::console_text() const
{
    std::string all;
    for (const std::u16string& s : console_) {
        all += utf8_of(reinterpret_cast<const u16*>(s.c_str()));
    }
    return all;
}

// Answers queue up per service and are used in order. Queuing PASS twice and then an error lets
// two calls run normally and fails the third.
void firmware::answer_next(const std::string& service, efi_status status, int count)
{
    auto& list = failures_[service];
    for (int i = 0; i < count; ++i) list.push_back(status);
}

bool firmware::injected(const std::string& service, efi_status* status)
{
    auto it = failures_.find(service);
    if (it == failures_.end() || it->second.empty()) return false;
    *status = it->second.front();
    it->second.erase(it->second.begin());
    // A PASS entry is consumed like any other, but false tells the caller to carry out the real
    // service. With no entry queued, *status is left unwritten.
    return *status != PASS;
}

void firmware::log_call(const std::string& service)
{
    // Recorded before the hook runs, so a hook that counts calls sees the current one. Calls
    // answered by script are counted too.
    calls_.push_back(service);
    if (on_call) on_call(service);
}

size_t firmware::count_calls(const std::string& service) const
{
    return size_t(std::count(calls_.begin(), calls_.end(), service));
}

void firmware::check_boot_services_usable(const std::string& service) const
{
    // Tested first, so after a successful exit even GetMemoryMap is refused; the second rule
    // exempts it only between a failed attempt and the next.
    if (exited_) {
        throw violation(service + " called after ExitBootServices succeeded");
    }
    if (exit_calls_ != 0 && service != "GetMemoryMap") {
        throw violation(service + " called after the first ExitBootServices call");
    }
}

// ---- variables ----

void firmware::set_variable(const std::u16string& name, const efi_guid& vendor, u32 attributes,
                            std::vector<u8> data)
{
    // The key is the name together with the vendor GUID, so equal names under different vendors
    // are separate variables.
    variables_[{name, guid_key(vendor)}] = variable{attributes, std::move(data)};
}

const firmware::variable* firmware::find_variable(const std::u16string& name, const efi_guid& vendor) const
{
    auto it = variables_.find({name, guid_key(vendor)});
    // The pointer leads into the stored map and must not be used after the variable is deleted.
    return it == variables_.end() ? nullptr : &it->second;
}

void firmware::delete_variable(const std::u16string& name, const efi_guid& vendor)
{
    variables_.erase({name, guid_key(vendor)});
}

}  // namespace fake_firmware
