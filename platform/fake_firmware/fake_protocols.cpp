/*
 * Emulates the firmware objects a boot loader talks to: its loaded image, file volumes, LoadFile2
 * sources, memory attributes, DXE services and text-to-device-path conversion. Constructors lay
 * out the structures in firmware memory, point their members at Microsoft-ABI functions and
 * install them. Those functions find the C++ object again through global registries keyed by
 * structure address, or through a sole registered instance where the interface passes no This.
 * They record what was asked and answer from fields that inject errors or odd sizes. Destructors
 * drop the registrations, so an object must outlive the calls made through it.
 */
#include "platform/fake_firmware/fake_protocols.h"

#include <algorithm>
#include <cstring>

namespace fake_firmware {

namespace {

// Protocol entries receive only their protocol's address; these find the
// fake behind it.
std::map<u64, file_volume*> volumes_by_protocol;
// A file call's This is the open file's own structure, not the volume's, so each open file is
// entered here under its address and leads back to the volume that made it.
std::map<u64, file_volume*> volumes_by_file;
std::map<u64, load_file2_provider*> load_file_providers;
std::map<u64, memory_attribute_recorder*> attribute_recorders;
std::map<u64, dxe_services_table*> dxe_tables;
// ConvertTextToDevicePath receives only the text, so the converter has to be found through this
// pointer; the one constructed last is in use.
device_path_from_text* text_converter = nullptr;

template <typename F>
u64 entry(F* function)
{
    return reinterpret_cast<uintptr_t>(function);
}

template <typename T>
T& lookup(std::map<u64, T*>& registry, u64 key, const char* what)
{
    auto it = registry.find(key);
    if (it == registry.end()) {
        throw violation(std::string(what) + " called with an unknown This pointer");
    }
    return *it->second;
}

// Reads up to the terminating zero; a null pointer gives an empty string.
std::u16string wide(const u16* text)
{
    std::u16string s;
    for (; text != nullptr && *text != 0; ++text) s.push_back(char16_t(*text));
    return s;
}

void check_usable(const char* name) { firmware::current().check_boot_services_usable(name); }

}  // namespace

// ---- loaded image ----

stub_loaded_image::stub_loaded_image(firmware& fw) : fw_(fw)
{
    handle_ = fw.new_handle();
    layout_ = static_cast<efi_loaded_image_layout<efi_width64>*>(fw.firmware_alloc(sizeof(*layout_)));
    layout_->revision = 0x1000;
    layout_->system_table = fw.system_table();
    layout_->image_code_type = EfiLoaderCode;
    layout_->image_data_type = EfiLoaderData;
    fw.install(handle_, EFI_LOADED_IMAGE_PROTOCOL_GUID, protocol());
}

void stub_loaded_image::set_load_options(const std::vector<u8>& bytes)
{
    // Empty options become a null pointer with size 0. Otherwise the caller's vector may go away,
    // since the image points at a copy in firmware memory.
    void* copy = bytes.empty() ? nullptr : fw_.firmware_alloc(bytes.size(), 2);
    if (copy != nullptr) std::memcpy(copy, bytes.data(), bytes.size());
    layout_->load_options = reinterpret_cast<uintptr_t>(copy);
    layout_->load_options_size = u32(bytes.size());
}

void stub_loaded_image::set_load_options_text(const std::string& text)
{
    std::vector<u8> bytes;
    for (char c : text) {
        // Each char becomes one UTF-16 little-endian unit with a zero high byte, and the
        // terminator is counted in the size: "ab" gives 6 bytes.
        bytes.push_back(u8(c));
        bytes.push_back(0);
    }
    bytes.push_back(0);
    bytes.push_back(0);
    set_load_options(bytes);
}

// ---- device path nodes ----

std::vector<u8> file_path_node(const std::u16string& path)
{
    // Counts the 4-byte header and the terminating zero unit. A path of 300 characters gives 4 +
    // 602 = 606, or 0x25e, stored low byte first as 0x5e, 0x02. The field is 16 bits wide, so the
    // whole node must stay below 64 KiB.
    u16 length = u16(4 + (path.size() + 1) * 2);
    std::vector<u8> node{DEVICE_PATH_TYPE_MEDIA, DEVICE_PATH_SUBTYPE_FILE_PATH, u8(length), u8(length >> 8)};
    for (char16_t c : path) {
        node.push_back(u8(c));
        node.push_back(u8(c >> 8));
    }
    node.push_back(0);
    node.push_back(0);
    return node;
}

std::vector<u8> vendor_media_node(const efi_guid& guid)
{
    // 4 header bytes plus the 16-byte GUID. The vector starts out zeroed, so the high byte of the
    // length needs no store.
    std::vector<u8> node(20);
    node[0] = DEVICE_PATH_TYPE_MEDIA;
    node[1] = DEVICE_PATH_SUBTYPE_VENDOR_MEDIA;
    node[2] = 20;
    std::memcpy(node.data() + 4, guid.bytes, 16);
    return node;
}

std::vector<u8> end_node() { return {DEVICE_PATH_TYPE_END, DEVICE_PATH_SUBTYPE_END_ENTIRE, 4, 0}; }

// ---- file volume ----

struct file_volume::open_file {
    efi_file_layout<efi_width64>* protocol;
    // Path from the volume's root without leading backslashes, the key into the volume's contents;
    // empty for the root directory.
    std::u16string name;
    bool root;
    u64 position = 0;
    // The record stays after Close, which is how a second Close or a later Read on the same handle
    // is recognised.
    bool closed = false;
    int reads = 0;
};

namespace {

// Self only selects the volume: names are resolved from the volume's root even when the handle is
// an open file. Names are recorded as given, before backslashes are stripped, and also when the
// open then fails; a null name or a mode other than plain read is turned down before that.
[[gnu::ms_abi]] efi_status file_open(u64 self, u64* new_handle, const u16* name, u64 mode, u64)
{
    check_usable("EFI_FILE_PROTOCOL.Open");
    file_volume& v = lookup(volumes_by_file, self, "EFI_FILE_PROTOCOL.Open");
    if (new_handle == nullptr || name == nullptr) return EFI_INVALID_PARAMETER;
    if (mode != EFI_FILE_MODE_READ) return EFI_WRITE_PROTECTED;
    std::u16string path = wide(name);
    v.opened_names.push_back(path);
    if (path.empty()) return v.empty_name_error;
    while (!path.empty() && path.front() == u'\\') path.erase(path.begin());
    // "\\" opens the root directory again.
    if (path.empty()) {
        *new_handle = v.new_file_protocol(path, true);
        return EFI_SUCCESS;
    }
    if (v.open_error != EFI_SUCCESS) return v.open_error;
    // The match is exact, case included. "\EFI\a" is looked up as "EFI\a", so add_file needs names
    // without a leading backslash.
    if (v.contents().count(path) == 0) return EFI_NOT_FOUND;
    *new_handle = v.new_file_protocol(path, false);
    return EFI_SUCCESS;
}

[[gnu::ms_abi]] efi_status file_close(u64 self)
{
    check_usable("EFI_FILE_PROTOCOL.Close");
    file_volume& v = lookup(volumes_by_file, self, "EFI_FILE_PROTOCOL.Close");
    file_volume::open_file* f = v.files().at(self);
    if (f->closed) throw violation("EFI_FILE_PROTOCOL.Close on a file closed before");
    f->closed = true;
    --v.open_handles;
    return EFI_SUCCESS;
}

[[gnu::ms_abi]] efi_status file_read(u64 self, u64* size, void* buffer)
{
    check_usable("EFI_FILE_PROTOCOL.Read");
    file_volume& v = lookup(volumes_by_file, self, "EFI_FILE_PROTOCOL.Read");
    file_volume::open_file* f = v.files().at(self);
    if (f->closed || f->root || size == nullptr) return EFI_INVALID_PARAMETER;
    v.read_requests.push_back(*size);
    if (v.read_error != EFI_SUCCESS) return v.read_error;
    const std::vector<u8>& data = v.contents().at(f->name);
    // The smallest of the request, the rest of the file and the per-read limit. A 10-byte file
    // read 16 bytes at a time with a limit of 4 yields 4, 4, 2 and then 0, which with EFI_SUCCESS
    // means end of file.
    u64 n = std::min<u64>({*size, data.size() - f->position, v.max_read_bytes});
    // With zero_reads_after at 2, the first two reads deliver data and later ones report 0 bytes
    // even in mid-file; a negative value turns this off. Reads that failed with read_error are not
    // counted.
    if (v.zero_reads_after >= 0 && f->reads >= v.zero_reads_after) n = 0;
    ++f->reads;
    if (n != 0) std::memcpy(buffer, data.data() + f->position, n);
    f->position += n;
    *size = n;
    return EFI_SUCCESS;
}

[[gnu::ms_abi]] efi_status file_get_info(u64 self, const efi_guid* type, u64* size, void* buffer)
{
    check_usable("EFI_FILE_PROTOCOL.GetInfo");
    file_volume& v = lookup(volumes_by_file, self, "EFI_FILE_PROTOCOL.GetInfo");
    file_volume::open_file* f = v.files().at(self);
    if (type == nullptr || size == nullptr) return EFI_INVALID_PARAMETER;
    if (!same_guid(*type, EFI_FILE_INFO_ID)) return EFI_UNSUPPORTED;
    if (v.get_info_error != EFI_SUCCESS) return v.get_info_error;
    // Without a backslash find_last_of returns npos, and adding 1 wraps to 0, so the whole name is
    // taken.
    std::u16string leaf = f->name.substr(f->name.find_last_of(u'\\') + 1);
    u64 needed = sizeof(efi_file_info) + (leaf.size() + 1) * 2;
    if (*size < needed || buffer == nullptr) {
        *size = needed;
        return EFI_BUFFER_TOO_SMALL;
    }
    auto* info = static_cast<efi_file_info*>(buffer);
    // Also supplies the name's terminating zero, since the loop below copies only the characters.
    std::memset(info, 0, needed);
    info->size = needed;
    info->file_size = f->root ? 0 : v.contents().at(f->name).size();
    // Lets the announced size differ from the data; Read still goes by the real contents.
    if (!f->root && v.reported_sizes.count(f->name) != 0) info->file_size = v.reported_sizes.at(f->name);
    // Rounds up to whole 512-byte blocks: 513 becomes 1024, and 0 stays 0.
    info->physical_size = (info->file_size + 511) & ~511ull;
    auto* name = reinterpret_cast<u16*>(info + 1);
    for (size_t i = 0; i < leaf.size(); ++i) name[i] = leaf[i];
    *size = needed;
    return EFI_SUCCESS;
}

[[gnu::ms_abi]] efi_status file_unsupported()
{
    throw violation("an EFI_FILE_PROTOCOL member the fake does not model was called");
}

[[gnu::ms_abi]] efi_status volume_open(u64 self, u64* root)
{
    check_usable("OpenVolume");
    file_volume& v = lookup(volumes_by_protocol, self, "OpenVolume");
    if (root == nullptr) return EFI_INVALID_PARAMETER;
    if (v.open_volume_error != EFI_SUCCESS) return v.open_volume_error;
    *root = v.new_file_protocol(u"", true);
    return EFI_SUCCESS;
}

}  // namespace

file_volume::file_volume(firmware& fw, const std::vector<u8>& device_path) : fw_(fw)
{
    handle_ = fw.new_handle();
    auto* p = static_cast<efi_simple_file_system_layout<efi_width64>*>(fw.firmware_alloc(sizeof(efi_simple_file_system_layout<efi_width64>)));
    p->revision = 0x10000;
    p->open_volume = entry(volume_open);
    protocol_ = reinterpret_cast<uintptr_t>(p);
    volumes_by_protocol[protocol_] = this;
    fw.install(handle_, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, protocol_);
    if (!device_path.empty()) {
        void* path = fw.firmware_alloc(device_path.size(), 2);
        std::memcpy(path, device_path.data(), device_path.size());
        fw.install(handle_, EFI_DEVICE_PATH_PROTOCOL_GUID, reinterpret_cast<uintptr_t>(path));
    }
}

file_volume::~file_volume()
{
    fw_.uninstall(handle_, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID);
    fw_.uninstall(handle_, EFI_DEVICE_PATH_PROTOCOL_GUID);
    volumes_by_protocol.erase(protocol_);
    // The volume owns its open_file records, closed ones included, because Close does not delete
    // them. Removing the addresses makes a later call on such a handle throw instead of reaching a
    // dead volume.
    for (auto& [address, file] : open_files_) {
        volumes_by_file.erase(address);
        delete file;
    }
}

void file_volume::add_file(const std::u16string& name, std::vector<u8> data) { contents_[name] = std::move(data); }

u64 file_volume::new_file_protocol(const std::u16string& name, bool root)
{
    auto* p = static_cast<efi_file_layout<efi_width64>*>(fw_.firmware_alloc(sizeof(efi_file_layout<efi_width64>)));
    p->revision = 0x10000;
    u64* slots = reinterpret_cast<u64*>(&p->open);
    // The 8 bytes left out are the revision; all slots after it throw until the modelled members
    // are set below, so this loop must come first.
    for (size_t i = 0; i < (sizeof(*p) - 8) / 8; ++i) slots[i] = entry(file_unsupported);
    p->open = entry(file_open);
    p->close = entry(file_close);
    p->read = entry(file_read);
    p->get_info = entry(file_get_info);
    u64 address = reinterpret_cast<uintptr_t>(p);
    open_files_[address] = new open_file{p, name, root};
    volumes_by_file[address] = this;
    // Goes down again on Close, so a value above 0 shows handles left open, whereas opens only
    // grows. The root directory counts in both.
    ++open_handles;
    ++opens;
    return address;
}

// ---- LoadFile2 ----

namespace {

[[gnu::ms_abi]] efi_status load_file2(u64 self, u64 path, u8 boot_policy, u64* size, void* buffer)
{
    check_usable("EFI_LOAD_FILE2_PROTOCOL.LoadFile");
    load_file2_provider& p = lookup(load_file_providers, self, "EFI_LOAD_FILE2_PROTOCOL.LoadFile");
    if (path == 0 || size == nullptr) return EFI_INVALID_PARAMETER;
    if (boot_policy != 0) return EFI_UNSUPPORTED;
    // A buffer that is too small is treated as a size query like a null one, judged by the real
    // data. With 100 bytes of data and an announced size of 50, a caller returning with 50 bytes
    // gets another query answer and never a load.
    if (buffer == nullptr || *size < p.data.size()) {
        ++p.size_queries;
        *size = p.announced_size != 0 ? p.announced_size : p.data.size();
        return p.size_query_succeeds ? EFI_SUCCESS : EFI_BUFFER_TOO_SMALL;
    }
    // Counted before the injected error, so failed loads are included.
    ++p.loads;
    if (p.load_error != EFI_SUCCESS) return p.load_error;
    // On success BufferSize says how much was transferred.
    const u64 transferred = p.transferred_size != 0 ? std::min<u64>(p.transferred_size, p.data.size()) : p.data.size();
    std::memcpy(buffer, p.data.data(), transferred);
    *size = transferred;
    return EFI_SUCCESS;
}

}  // namespace

load_file2_provider::load_file2_provider(firmware& fw, const efi_guid& media_guid, std::vector<u8> bytes)
    : data(std::move(bytes)), fw_(fw)
{
    handle_ = fw.new_handle();
    auto* p = static_cast<efi_load_file2_layout<efi_width64>*>(fw.firmware_alloc(sizeof(efi_load_file2_layout<efi_width64>)));
    p->load_file = entry(load_file2);
    protocol_ = reinterpret_cast<uintptr_t>(p);
    load_file_providers[protocol_] = this;
    fw.install(handle_, EFI_LOAD_FILE2_PROTOCOL_GUID, protocol_);
    // A vendor media node followed by an end node, 24 bytes in all; the GUID in this path is what
    // tells one provider from another.
    std::vector<u8> path = vendor_media_node(media_guid);
    std::vector<u8> end = end_node();
    path.insert(path.end(), end.begin(), end.end());
    void* copy = fw.firmware_alloc(path.size(), 2);
    std::memcpy(copy, path.data(), path.size());
    fw.install(handle_, EFI_DEVICE_PATH_PROTOCOL_GUID, reinterpret_cast<uintptr_t>(copy));
}

load_file2_provider::~load_file2_provider()
{
    fw_.uninstall(handle_, EFI_LOAD_FILE2_PROTOCOL_GUID);
    fw_.uninstall(handle_, EFI_DEVICE_PATH_PROTOCOL_GUID);
    load_file_providers.erase(protocol_);
}

// ---- memory attributes ----

namespace {

constexpr efi_status EFI_NO_MAPPING = efi_error(17);

[[gnu::ms_abi]] efi_status attributes_get(u64 self, u64 base, u64 length, u64* attributes)
{
    return lookup(attribute_recorders, self, "GetMemoryAttributes").get(base, length, attributes);
}

[[gnu::ms_abi]] efi_status attributes_set(u64 self, u64 base, u64 length, u64 attributes)
{
    return lookup(attribute_recorders, self, "SetMemoryAttributes").set(base, length, attributes);
}

[[gnu::ms_abi]] efi_status attributes_clear(u64 self, u64 base, u64 length, u64 attributes)
{
    return lookup(attribute_recorders, self, "ClearMemoryAttributes").clear(base, length, attributes);
}

}  // namespace

u64 memory_attribute_recorder::attributes_of(u64 address) const
{
    // Pages are keyed by their start, so 0x1234 is looked up as 0x1000. A page without an entry of
    // its own has current_attributes.
    auto it = fw_.page_attributes().find(address & ~(EFI_PAGE_SIZE - 1));
    return it != fw_.page_attributes().end() ? it->second : current_attributes;
}

efi_status memory_attribute_recorder::get(u64 base, u64 length, u64* attributes)
{
    check_usable("GetMemoryAttributes");
    calls.push_back({'g', base, length, 0});
    if (efi_status s; fw_.injected("GetMemoryAttributes", &s)) return s;
    if (get_error != EFI_SUCCESS) return get_error;
    const u64 first = attributes_of(base);
    // Comparing the distance from base avoids computing base + length, which could overflow for a
    // range at the top of the address space. A length of 0 checks no page and reports the
    // attributes at base.
    for (u64 page = base; page - base < length; page += EFI_PAGE_SIZE) {
        if (attributes_of(page) != first) return EFI_NO_MAPPING;
    }
    *attributes = first;
    return EFI_SUCCESS;
}

efi_status memory_attribute_recorder::set(u64 base, u64 length, u64 attributes)
{
    return change('s', base, length, attributes);
}

efi_status memory_attribute_recorder::clear(u64 base, u64 length, u64 attributes)
{
    return change('c', base, length, attributes);
}

efi_status memory_attribute_recorder::change(char operation, u64 base, u64 length, u64 attributes)
{
    const bool set = operation == 's';
    const char* service = set ? "SetMemoryAttributes" : "ClearMemoryAttributes";
    check_usable(service);
    // Recorded before the error checks, so refused calls are seen too; an error returned below
    // leaves the page attributes unchanged.
    calls.push_back({operation, base, length, attributes});
    if (efi_status s; fw_.injected(service, &s)) return s;
    if (efi_status error = set ? set_error : clear_error; error != EFI_SUCCESS) return error;
    for (u64 page = base; page - base < length; page += EFI_PAGE_SIZE) {
        const u64 now = attributes_of(page);
        // Entries are stored under the address as passed, while attributes_of rounds down, so base
        // has to be page-aligned. Bits not named survive: a page at 0x6000 becomes 0x2000 when
        // 0x4000 is cleared and stays 0x6000 when it is set.
        fw_.page_attributes()[page] = set ? now | attributes : now & ~attributes;
    }
    return EFI_SUCCESS;
}

memory_attribute_recorder::memory_attribute_recorder(firmware& fw) : fw_(fw)
{
    auto* p = static_cast<efi_memory_attribute_layout<efi_width64>*>(fw.firmware_alloc(sizeof(efi_memory_attribute_layout<efi_width64>)));
    p->get_memory_attributes = entry(attributes_get);
    p->set_memory_attributes = entry(attributes_set);
    p->clear_memory_attributes = entry(attributes_clear);
    protocol_ = reinterpret_cast<uintptr_t>(p);
    attribute_recorders[protocol_] = this;
    handle_ = fw.new_handle();
    fw.install(handle_, EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID, protocol_);
}

memory_attribute_recorder::~memory_attribute_recorder()
{
    fw_.uninstall(handle_, EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID);
    attribute_recorders.erase(protocol_);
}

// ---- DXE services ----

namespace {

// DXE services are called without a This pointer, so the table can only be identified by being the
// sole one registered.
dxe_services_table& only_dxe_table()
{
    if (dxe_tables.size() != 1) throw violation("DXE services called with no single fake table");
    return *dxe_tables.begin()->second;
}

[[gnu::ms_abi]] efi_status dxe_get_descriptor(u64 base, efi_gcd_memory_space_descriptor_layout<efi_width64>* out)
{
    check_usable("GetMemorySpaceDescriptor");
    for (const dxe_services_table::gcd_descriptor& d : only_dxe_table().descriptors) {
        // Subtracting after the first test cannot underflow and needs no end address. For base
        // 0x1000 and length 0x1000, 0x1fff matches and 0x2000 does not; if descriptors overlap,
        // the first one wins.
        if (base >= d.base && base - d.base < d.length) {
            *out = {};
            out->base_address = d.base;
            out->length = d.length;
            out->gcd_memory_type = d.type;
            out->attributes = d.attributes;
            return EFI_SUCCESS;
        }
    }
    return EFI_NOT_FOUND;
}

[[gnu::ms_abi]] efi_status dxe_set_attributes(u64 base, u64 length, u64 attributes)
{
    check_usable("SetMemorySpaceAttributes");
    dxe_services_table& t = only_dxe_table();
    // The request is only recorded. The descriptors keep their attributes, so a later
    // GetMemorySpaceDescriptor answers as before.
    t.set_calls.push_back({base, length, attributes});
    return t.set_error;
}

[[gnu::ms_abi]] efi_status dxe_unsupported()
{
    throw violation("a DXE service the fake does not model was called");
}

}  // namespace

dxe_services_table::dxe_services_table(firmware& fw, bool good_signature) : fw_(fw)
{
    auto* t = static_cast<efi_dxe_services_layout<efi_width64>*>(fw.firmware_alloc(sizeof(efi_dxe_services_layout<efi_width64>)));
    t->hdr.signature = good_signature ? DXE_SERVICES_SIGNATURE : 0x4558445f4b4f4f42;
    u64* slots = reinterpret_cast<u64*>(&t->add_memory_space);
    for (size_t i = 0; i < (sizeof(*t) - sizeof(efi_table_header)) / 8; ++i) slots[i] = entry(dxe_unsupported);
    t->get_memory_space_descriptor = entry(dxe_get_descriptor);
    t->set_memory_space_attributes = entry(dxe_set_attributes);
    table_ = reinterpret_cast<uintptr_t>(t);
    // A new table replaces an earlier registration, which keeps the single-table rule of
    // only_dxe_table.
    dxe_tables.clear();
    dxe_tables[table_] = this;
    fw.install_configuration_table(DXE_SERVICES_TABLE_GUID, table_);
}

dxe_services_table::~dxe_services_table()
{
    fw_.install_configuration_table(DXE_SERVICES_TABLE_GUID, 0);
    dxe_tables.erase(table_);
}

// ---- device path from text ----

namespace {

[[gnu::ms_abi]] u64 text_to_path(const u16* text)
{
    check_usable("ConvertTextToDevicePath");
    if (text_converter == nullptr) throw violation("no device-path converter");
    std::u16string key = wide(text);
    text_converter->conversions.push_back(key);
    auto it = text_converter->paths.find(key);
    // Text not registered through add() yields 0, a null path, as for a failed conversion.
    // Registered text yields the same address each time, not a fresh copy.
    return it == text_converter->paths.end() ? 0 : it->second;
}

[[gnu::ms_abi]] u64 text_to_node(const u16*)
{
    throw violation("ConvertTextToDeviceNode is not modelled");
}

}  // namespace

device_path_from_text::device_path_from_text(firmware& fw) : fw_(fw)
{
    auto* p = static_cast<efi_device_path_from_text_layout<efi_width64>*>(fw.firmware_alloc(sizeof(efi_device_path_from_text_layout<efi_width64>)));
    p->convert_text_to_device_node = entry(text_to_node);
    p->convert_text_to_device_path = entry(text_to_path);
    text_converter = this;
    handle_ = fw.new_handle();
    fw.install(handle_, EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID, reinterpret_cast<uintptr_t>(p));
}

device_path_from_text::~device_path_from_text()
{
    fw_.uninstall(handle_, EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID);
    // A converter constructed later may have taken over the pointer, and it must stay in use when
    // this one goes away.
    if (text_converter == this) text_converter = nullptr;
}

void device_path_from_text::add(const std::u16string& text, const std::vector<u8>& path)
{
    void* copy = fw_.firmware_alloc(path.size(), 2);
    std::memcpy(copy, path.data(), path.size());
    paths[text] = reinterpret_cast<uintptr_t>(copy);
}

}  // namespace fake_firmware
