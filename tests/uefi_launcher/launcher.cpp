// A test launcher: an x64 EFI application that starts bootimage from its own
// EFI system partition through the PE entry or the 64-bit handover entry,
// handing it a copy of the system table whose chosen services are wrapped.
// It reaches the paths that firmware alone does not produce.
//
// It reads \launcher.cfg (key=value settings, separated by line feeds or
// '|') and \bootimage from the partition it was started from:
//   entry=pe, entry=handover  how bootimage is entered (default pe)
//   options=TEXT            the command line (load options on the PE entry)
//   options_kind=text, options_kind=load_option, options_kind=odd
//                           the load options as UTF-16 text with its zero
//                           unit, wrapped in a whole EFI_LOAD_OPTION record,
//                           or as text of an odd byte size
//   refuse_exit=N           ExitBootServices answers EFI_INVALID_PARAMETER
//                           the first N times (the map key is still good)
//   interrupts_after_exit=1 interrupts are turned on after a successful
//                           ExitBootServices, as some firmware leaves them
//   fragment=N              N single pages of ACPI NVS memory every other
//                           page, so the final memory map has N more
//                           descriptors that do not merge
//   memory_attributes=1     a memory-attribute protocol that prints every
//                           call and changes nothing
// Hand-over data that OVMF does not offer:
//   gop=bitmask, gop=blt    the graphics outputs' modes are shown to bootimage
//                           as bit-mask modes (the masks of their real pixel
//                           layout) or as blt-only modes
//   cc_measurement=1        the TPM is offered as a confidential-computing
//                           measurement protocol (measurement register =
//                           PCR - 6); every call is printed
//   previous_seed=N         a seed table of N bytes (0x80, 0x81, ...) as a
//                           loader leaves it
//   random_seed=N           a "RandomSeed" variable of N bytes (0x40, ...)
//   apple=1                 firmware vendor "Apple", with Apple's device-
//                           properties protocol (300 bytes: i * 7) and set-OS
//                           protocol (version 2, calls printed)
//   memory_acceptance=1     a memory acceptance protocol that prints its call
// Everything it reports goes to the firmware console as lines starting with
// "launcher: ". When bootimage gives up (Exit), the launcher prints the
// loader memory (EfiLoaderCode and EfiLoaderData pages) that bootimage took
// and did not give back or released without owning it, and the status, and
// exits to the firmware in its place.
#include "boot/core/boot_record.h"
#include "boot/core/pe_image.h"
#include "boot/uefi/efi.h"
#include "boot/uefi/efi_tables.h"
#include "boot/uefi/efi_graphics_output.h"
#include "boot/uefi/efi_measurement.h"
#include "boot/uefi/efi_platform_protocols.h"
#include "boot/uefi/seed_and_secure_boot.h"

using bs_layout = efi_boot_services_layout<efi_width64>;
using st_layout = efi_system_table_layout<efi_width64>;
using li_layout = efi_loaded_image_layout<efi_width64>;

extern "C" {
// The compiler may call these for copies and clears.
void* memcpy(void* d, const void* s, size_t n)
{
    auto* dp = static_cast<u8*>(d);
    auto* sp = static_cast<const u8*>(s);
    while (n-- != 0) *dp++ = *sp++;
    return d;
}
void* memset(void* d, int v, size_t n)
{
    auto* dp = static_cast<u8*>(d);
    while (n-- != 0) *dp++ = u8(v);
    return d;
}
}

namespace {

// ---- firmware calls (this program is built for the x64 UEFI convention) ----

using fn_handle_protocol = efi_status (*)(efi_handle, const efi_guid*, u64*);
using fn_allocate_pool = efi_status (*)(u32, u64, u64*);
using fn_free_pool = efi_status (*)(u64);
using fn_allocate_pages = efi_status (*)(u32, u32, u64, u64*);
using fn_get_memory_map = efi_status (*)(u64*, void*, u64*, u64*, u32*);
using fn_exit_boot_services = efi_status (*)(efi_handle, u64);
using fn_exit = efi_status (*)(efi_handle, efi_status, u64, const u16*);
using fn_locate_protocol = efi_status (*)(const efi_guid*, u64, u64*);
using fn_load_image = efi_status (*)(u8, efi_handle, u64, const void*, u64, efi_handle*);
using fn_output_string = efi_status (*)(u64, const u16*);
using fn_open_volume = efi_status (*)(u64, u64*);
using fn_file_open = efi_status (*)(u64, u64*, const u16*, u64, u64);
using fn_file_close = efi_status (*)(u64);
using fn_file_read = efi_status (*)(u64, u64*, void*);
using fn_file_get_info = efi_status (*)(u64, const efi_guid*, u64*, void*);
using fn_image_entry = efi_status (*)(efi_handle, u64);
using fn_handover_entry = void (__attribute__((sysv_abi)) *)(efi_handle, u64, u64);

template <typename F>
F as(u64 address)
{
    return reinterpret_cast<F>(address);
}

st_layout* real_st;
bs_layout* real_bs;
st_layout copy_st;
bs_layout copy_bs;
efi_handle launcher_image;
efi_handle launched_image;

struct settings {
    bool handover = false;
    char options[2048] = {};
    int options_kind = 0;  // 0 text, 1 load option, 2 odd size
    int refuse_exit = 0;
    bool interrupts_after_exit = false;
    u32 fragment = 0;
    bool memory_attributes = false;
    int gop = 0;  // 0 as it is, 1 bit-mask, 2 blt-only
    bool cc_measurement = false;
    u32 previous_seed = 0;
    u32 random_seed = 0;
    bool apple = false;
    bool memory_acceptance = false;
} config;

// ---- console ----

void print(const char* text)
{
    u16 line[256];
    u32 n = 0;
    for (; *text != 0; ++text) {
        if (*text == '\n') line[n++] = '\r';
        line[n++] = u8(*text);
        if (n >= 250) {
            line[n] = 0;
            as<fn_output_string>(
                reinterpret_cast<const efi_simple_text_output_layout<efi_width64>*>(real_st->con_out)->output_string)(
                real_st->con_out, line);
            n = 0;
        }
    }
    line[n] = 0;
    as<fn_output_string>(reinterpret_cast<const efi_simple_text_output_layout<efi_width64>*>(real_st->con_out)->output_string)(
        real_st->con_out, line);
}

void print_hex(u64 value)
{
    char digits[19] = "0x";
    int n = 0;
    char tmp[16];
    do {
        u32 d = value & 0xf;
        tmp[n++] = char(d < 10 ? '0' + d : 'a' + d - 10);
        value >>= 4;
    } while (value != 0);
    for (int i = 0; i < n; ++i) digits[2 + i] = tmp[n - 1 - i];
    digits[2 + n] = 0;
    print(digits);
}

// ---- text helpers ----

bool starts_with(const char* s, const char* prefix)
{
    while (*prefix != 0) {
        if (*s++ != *prefix++) return false;
    }
    return true;
}

u64 parse_number(const char* s)
{
    u64 v = 0;
    while (*s >= '0' && *s <= '9') v = v * 10 + u64(*s++ - '0');
    return v;
}

size_t length_of(const char* s)
{
    size_t n = 0;
    while (s[n] != 0) ++n;
    return n;
}

// ---- files of the launcher's own partition ----

u64 root_directory(efi_handle image)
{
    u64 loaded = 0;
    as<fn_handle_protocol>(real_bs->handle_protocol)(image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &loaded);
    u64 fs = 0;
    as<fn_handle_protocol>(real_bs->handle_protocol)(reinterpret_cast<li_layout*>(loaded)->device_handle,
                                                     &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &fs);
    u64 root = 0;
    if (fs == 0 || as<fn_open_volume>(reinterpret_cast<efi_simple_file_system_layout<efi_width64>*>(fs)->open_volume)(fs, &root) != 0) {
        return 0;
    }
    return root;
}

// The whole file in pool memory, or 0.
u64 read_file(u64 root, const u16* name, u64* size)
{
    auto* dir = reinterpret_cast<efi_file_layout<efi_width64>*>(root);
    u64 file = 0;
    if (as<fn_file_open>(dir->open)(root, &file, name, EFI_FILE_MODE_READ, 0) != 0) return 0;
    auto* f = reinterpret_cast<efi_file_layout<efi_width64>*>(file);
    alignas(8) u8 info[0x250];
    u64 info_size = sizeof(info);
    if (as<fn_file_get_info>(f->get_info)(file, &EFI_FILE_INFO_ID, &info_size, info) != 0) return 0;
    *size = reinterpret_cast<efi_file_info*>(info)->file_size;
    u64 buffer = 0;
    as<fn_allocate_pool>(real_bs->allocate_pool)(EfiLoaderData, *size + 1, &buffer);
    u64 got = *size;
    if (buffer == 0 || as<fn_file_read>(f->read)(file, &got, reinterpret_cast<void*>(buffer)) != 0 || got != *size) {
        return 0;
    }
    reinterpret_cast<u8*>(buffer)[*size] = 0;
    as<fn_file_close>(f->close)(file);
    return buffer;
}

void read_settings(const char* text)
{
    while (*text != 0) {
        const char* line = text;
        while (*text != 0 && *text != '\n' && *text != '|') ++text;
        size_t n = size_t(text - line);
        if (*text != 0) ++text;
        char buffer[2048];
        if (n >= sizeof(buffer)) n = sizeof(buffer) - 1;
        memcpy(buffer, line, n);
        buffer[n] = 0;
        if (n != 0 && buffer[n - 1] == '\r') buffer[n - 1] = 0;
        if (starts_with(buffer, "entry=handover")) config.handover = true;
        else if (starts_with(buffer, "options=")) memcpy(config.options, buffer + 8, length_of(buffer + 8) + 1);
        else if (starts_with(buffer, "options_kind=load_option")) config.options_kind = 1;
        else if (starts_with(buffer, "options_kind=odd")) config.options_kind = 2;
        else if (starts_with(buffer, "refuse_exit=")) config.refuse_exit = int(parse_number(buffer + 12));
        else if (starts_with(buffer, "interrupts_after_exit=1")) config.interrupts_after_exit = true;
        else if (starts_with(buffer, "fragment=")) config.fragment = u32(parse_number(buffer + 9));
        else if (starts_with(buffer, "memory_attributes=1")) config.memory_attributes = true;
        else if (starts_with(buffer, "gop=bitmask")) config.gop = 1;
        else if (starts_with(buffer, "gop=blt")) config.gop = 2;
        else if (starts_with(buffer, "cc_measurement=1")) config.cc_measurement = true;
        else if (starts_with(buffer, "previous_seed=")) config.previous_seed = u32(parse_number(buffer + 14));
        else if (starts_with(buffer, "random_seed=")) config.random_seed = u32(parse_number(buffer + 12));
        else if (starts_with(buffer, "apple=1")) config.apple = true;
        else if (starts_with(buffer, "memory_acceptance=1")) config.memory_acceptance = true;
    }
}

// ---- wrapped services ----

efi_status wrapped_exit_boot_services(efi_handle image, u64 key)
{
    if (config.refuse_exit > 0) {
        --config.refuse_exit;
        return EFI_INVALID_PARAMETER;
    }
    efi_status status = as<fn_exit_boot_services>(real_bs->exit_boot_services)(image, key);
    if (status == EFI_SUCCESS && config.interrupts_after_exit) {
        asm volatile("sti" ::: "memory");
    }
    return status;
}

// ---- loader memory before and after bootimage ----

constexpr u64 MAP_ROOM = 0x10000;
alignas(8) u8 map_before[MAP_ROOM];
alignas(8) u8 map_after[MAP_ROOM];

struct memory_map {
    const u8* bytes;
    u64 size;
    u64 descriptor_size;
    const efi_memory_descriptor& operator[](u64 i) const
    {
        return *reinterpret_cast<const efi_memory_descriptor*>(bytes + i * descriptor_size);
    }
    u64 count() const { return descriptor_size == 0 ? 0 : size / descriptor_size; }
};
memory_map before_entry;

memory_map read_memory_map(u8* buffer)
{
    memory_map map{buffer, MAP_ROOM, 0};
    u64 key = 0;
    u32 version = 0;
    if (as<fn_get_memory_map>(real_bs->get_memory_map)(&map.size, buffer, &key, &map.descriptor_size, &version) != 0) {
        print("launcher: GetMemoryMap failed\n");
        map.size = 0;
    }
    return map;
}

// Taken right before bootimage is entered; nothing the launcher does while
// bootimage runs allocates.
void remember_memory_before_entry() { before_entry = read_memory_map(map_before); }

// Pages of [start, start + pages) that `map` describes with `type`.
u64 pages_described(const memory_map& map, u32 type, u64 start, u64 pages)
{
    const u64 end = start + pages * 4096;
    u64 found = 0;
    for (u64 i = 0; i < map.count(); ++i) {
        const efi_memory_descriptor& d = map[i];
        const u64 d_end = d.physical_start + d.number_of_pages * 4096;
        if (d.type != type || d_end <= start || d.physical_start >= end) continue;
        const u64 from = d.physical_start > start ? d.physical_start : start;
        const u64 to = d_end < end ? d_end : end;
        found += (to - from) / 4096;
    }
    return found;
}

// Pages of the loader ranges of `map` that `other` does not describe with
// the same type, each range with such pages printed after `what`.
u64 loader_pages_missing_from(const memory_map& map, const memory_map& other, const char* what)
{
    u64 missing = 0;
    for (u64 i = 0; i < map.count(); ++i) {
        const efi_memory_descriptor& d = map[i];
        if (d.type != EfiLoaderCode && d.type != EfiLoaderData) continue;
        const u64 pages = d.number_of_pages - pages_described(other, d.type, d.physical_start, d.number_of_pages);
        if (pages == 0) continue;
        print("launcher: ");
        print(what);
        print(": type ");
        print_hex(d.type);
        print(" in ");
        print_hex(d.physical_start);
        print("-");
        print_hex(d.physical_start + d.number_of_pages * 4096 - 1);
        print(", pages ");
        print_hex(pages);
        print("\n");
        missing += pages;
    }
    return missing;
}

// What a failed boot did to loader memory: pages it took and kept, and
// pages it released that were not its own (the launcher's, a loader's
// record).
void report_loader_memory()
{
    const memory_map now = read_memory_map(map_after);
    const u64 kept = loader_pages_missing_from(now, before_entry, "loader memory not given back");
    const u64 lost = loader_pages_missing_from(before_entry, now, "loader memory released by bootimage");
    print("launcher: loader pages not given back: ");
    print_hex(kept);
    print("\nlauncher: loader pages of others released: ");
    print_hex(lost);
    print("\n");
}

void print_returned(efi_status status)
{
    print("launcher: bootimage returned ");
    print_hex(status);
    print("\n");
}

// bootimage gives up: the launcher reports its status and leaves in its
// place, which takes the firmware back to its boot manager.
efi_status wrapped_exit(efi_handle image, efi_status status, u64, const u16*)
{
    if (image != launched_image) {
        print("launcher: Exit of a handle that is not bootimage\n");
    }
    report_loader_memory();
    print_returned(status);
    return as<fn_exit>(real_bs->exit)(launcher_image, status, 0, nullptr);
}

efi_status attributes_get(u64, u64 base, u64 length, u64* attributes)
{
    print("launcher: GetMemoryAttributes base=");
    print_hex(base);
    print(" length=");
    print_hex(length);
    print("\n");
    *attributes = EFI_MEMORY_XP;
    return EFI_SUCCESS;
}

efi_status attributes_change(const char* what, u64 base, u64 length, u64 attributes)
{
    print("launcher: ");
    print(what);
    print(" base=");
    print_hex(base);
    print(" length=");
    print_hex(length);
    print(" attributes=");
    print_hex(attributes);
    print("\n");
    return EFI_SUCCESS;
}

efi_status attributes_set(u64, u64 base, u64 length, u64 attributes)
{
    return attributes_change("SetMemoryAttributes", base, length, attributes);
}

efi_status attributes_clear(u64, u64 base, u64 length, u64 attributes)
{
    return attributes_change("ClearMemoryAttributes", base, length, attributes);
}

efi_memory_attribute_layout<efi_width64> recording_attributes;

using fn_install_configuration_table = efi_status (*)(const efi_guid*, u64);

// The firmware keeps its table list in its own system table; the copy
// follows it after every change.
efi_status wrapped_install_configuration_table(const efi_guid* guid, u64 table)
{
    efi_status status = as<fn_install_configuration_table>(real_bs->install_configuration_table)(guid, table);
    copy_st.number_of_table_entries = real_st->number_of_table_entries;
    copy_st.configuration_table = real_st->configuration_table;
    return status;
}

// ---- hand-over data OVMF does not offer ----

using gop_layout = efi_graphics_output_layout<efi_width64>;
using gop_mode_layout = efi_graphics_output_mode_layout<efi_width64>;
using fn_query_mode = efi_status (*)(u64, u32, u64*, u64*);
using fn_set_mode = efi_status (*)(u64, u32);

// A real graphics output behind a wrapper whose modes read as bit-mask or
// blt-only modes.
struct wrapped_output {
    u64 real;
    gop_layout protocol;
    gop_mode_layout mode;
    efi_graphics_mode_information info;
};
constexpr u32 WRAPPED_OUTPUT_LIMIT = 8;
wrapped_output wrapped_outputs[WRAPPED_OUTPUT_LIMIT];
u32 wrapped_output_count;

void disguise(efi_graphics_mode_information* info)
{
    if (config.gop == 2) {
        info->pixel_format = PixelBltOnly;
        return;
    }
    if (info->pixel_format != PixelRedGreenBlueReserved8BitPerColor &&
        info->pixel_format != PixelBlueGreenRedReserved8BitPerColor) {
        return;
    }
    const bool rgb = info->pixel_format == PixelRedGreenBlueReserved8BitPerColor;
    info->red_mask = rgb ? 0x000000ff : 0x00ff0000;
    info->green_mask = 0x0000ff00;
    info->blue_mask = rgb ? 0x00ff0000 : 0x000000ff;
    info->reserved_mask = 0xff000000;
    info->pixel_format = PixelBitMask;
}

void refresh(wrapped_output& w)
{
    const auto* real = reinterpret_cast<const gop_layout*>(w.real);
    w.mode = *reinterpret_cast<const gop_mode_layout*>(real->mode);
    w.info = *reinterpret_cast<const efi_graphics_mode_information*>(w.mode.info);
    disguise(&w.info);
    w.mode.info = reinterpret_cast<u64>(&w.info);
    w.protocol.mode = reinterpret_cast<u64>(&w.mode);
}

wrapped_output* wrapper_of(u64 self)
{
    for (u32 i = 0; i < wrapped_output_count; ++i) {
        if (reinterpret_cast<u64>(&wrapped_outputs[i].protocol) == self) return &wrapped_outputs[i];
    }
    return nullptr;
}

efi_status wrapped_query_mode(u64 self, u32 number, u64* size, u64* info)
{
    const wrapped_output* w = wrapper_of(self);
    const auto* real = reinterpret_cast<const gop_layout*>(w->real);
    efi_status status = as<fn_query_mode>(real->query_mode)(w->real, number, size, info);
    if (status == EFI_SUCCESS) disguise(reinterpret_cast<efi_graphics_mode_information*>(*info));
    return status;
}

efi_status wrapped_set_mode(u64 self, u32 number)
{
    wrapped_output* w = wrapper_of(self);
    efi_status status = as<fn_set_mode>(reinterpret_cast<const gop_layout*>(w->real)->set_mode)(w->real, number);
    refresh(*w);
    return status;
}

u64 wrap_output(u64 real)
{
    for (u32 i = 0; i < wrapped_output_count; ++i) {
        if (wrapped_outputs[i].real == real) return reinterpret_cast<u64>(&wrapped_outputs[i].protocol);
    }
    if (wrapped_output_count == WRAPPED_OUTPUT_LIMIT) return real;
    wrapped_output& w = wrapped_outputs[wrapped_output_count++];
    w.real = real;
    w.protocol = *reinterpret_cast<const gop_layout*>(real);
    w.protocol.query_mode = reinterpret_cast<u64>(wrapped_query_mode);
    w.protocol.set_mode = reinterpret_cast<u64>(wrapped_set_mode);
    refresh(w);
    return reinterpret_cast<u64>(&w.protocol);
}

efi_status wrapped_handle_protocol(efi_handle handle, const efi_guid* guid, u64* interface)
{
    efi_status status = as<fn_handle_protocol>(real_bs->handle_protocol)(handle, guid, interface);
    if (status == EFI_SUCCESS && config.gop != 0 && same_guid(*guid, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID)) {
        *interface = wrap_output(*interface);
    }
    return status;
}

// The TPM as a confidential-computing measurement protocol: measurement
// register r is PCR r + 6 (PCR 9 is register 3).
using fn_get_event_log = efi_status (*)(u64, u32, u64*, u64*, u8*);
using fn_hash_log_extend = efi_status (*)(u64, u64, u64, u64, const tagged_event_record*);
u64 real_tcg2;
constexpr u32 CC_REGISTER_OFFSET = 6;

efi_status cc_get_event_log(u64, u32 format, u64* first, u64* last, u8* truncated)
{
    const auto* tcg2 = reinterpret_cast<const efi_tcg2_layout<efi_width64>*>(real_tcg2);
    return as<fn_get_event_log>(tcg2->get_event_log)(real_tcg2, format, first, last, truncated);
}

efi_status cc_hash_log_extend(u64, u64 flags, u64 data, u64 length, const tagged_event_record* event)
{
    print("launcher: CC HashLogExtendEvent register ");
    print_hex(event->index);
    print(" event ");
    print_hex(event->tagged_event_id);
    print("\n");
    const auto* tcg2 = reinterpret_cast<const efi_tcg2_layout<efi_width64>*>(real_tcg2);
    return as<fn_hash_log_extend>(tcg2->hash_log_extend_event)(real_tcg2, flags, data, length, event);
}

efi_status cc_map_pcr(u64, u32 pcr, u32* register_index)
{
    print("launcher: MapPcrToMrIndex ");
    print_hex(pcr);
    print("\n");
    if (pcr < CC_REGISTER_OFFSET) return EFI_INVALID_PARAMETER;
    *register_index = pcr - CC_REGISTER_OFFSET;
    return EFI_SUCCESS;
}

efi_cc_measurement_layout<efi_width64> cc_measurement;

// Apple's protocols on a firmware whose vendor is "Apple".
constexpr char16_t APPLE_VENDOR[] = u"Apple";
constexpr u32 APPLE_PROPERTIES_BYTES = 300;

efi_status apple_get_all(u64, u8* buffer, u32* size)
{
    if (buffer == nullptr || *size < APPLE_PROPERTIES_BYTES) {
        *size = APPLE_PROPERTIES_BYTES;
        return EFI_BUFFER_TOO_SMALL;
    }
    for (u32 i = 0; i < APPLE_PROPERTIES_BYTES; ++i) buffer[i] = u8(i * 7);
    *size = APPLE_PROPERTIES_BYTES;
    return EFI_SUCCESS;
}

efi_status apple_set_os_version(const char* text)
{
    print("launcher: set OS version ");
    print(text);
    print("\n");
    return EFI_SUCCESS;
}

efi_status apple_set_os_vendor(const char* text)
{
    print("launcher: set OS vendor ");
    print(text);
    print("\n");
    return EFI_SUCCESS;
}

apple_device_properties_layout<efi_width64> apple_properties;
apple_set_os_layout<efi_width64> apple_set_os;

memory_acceptance_layout<efi_width64> memory_acceptance;

efi_status accept_memory(u64 self)
{
    print(self == reinterpret_cast<u64>(&memory_acceptance) ? "launcher: memory acceptance protocol called\n"
                                                            : "launcher: memory acceptance with a foreign This\n");
    return EFI_SUCCESS;
}

// A protocol the settings stand in for, or 0.
u64 handover_protocol(const efi_guid& guid)
{
    if (config.cc_measurement && same_guid(guid, EFI_CC_MEASUREMENT_PROTOCOL_GUID)) return reinterpret_cast<u64>(&cc_measurement);
    if (config.apple && same_guid(guid, apple_device_properties_guid)) return reinterpret_cast<u64>(&apple_properties);
    if (config.apple && same_guid(guid, apple_set_os_guid)) return reinterpret_cast<u64>(&apple_set_os);
    if (config.memory_acceptance && same_guid(guid, memory_acceptance_guid)) return reinterpret_cast<u64>(&memory_acceptance);
    return 0;
}

using fn_set_variable = efi_status (*)(const u16*, const efi_guid*, u32, u64, const void*);

// A loader's seed table and the one-time variable, before bootimage runs.
void prepare_seeds()
{
    if (config.previous_seed != 0) {
        u64 table = 0;
        as<fn_allocate_pool>(real_bs->allocate_pool)(EfiLoaderData, 4 + config.previous_seed, &table);
        auto* bytes = reinterpret_cast<u8*>(table);
        memcpy(bytes, &config.previous_seed, 4);
        for (u32 i = 0; i < config.previous_seed; ++i) bytes[4 + i] = u8(0x80 + i);
        as<fn_install_configuration_table>(real_bs->install_configuration_table)(&seed_handoff_guid, table);
    }
    if (config.random_seed != 0) {
        u8 bytes[256];
        for (u32 i = 0; i < config.random_seed && i < sizeof(bytes); ++i) bytes[i] = u8(0x40 + i);
        const u16 name[] = {'R', 'a', 'n', 'd', 'o', 'm', 'S', 'e', 'e', 'd', 0};
        const auto* runtime = reinterpret_cast<const efi_runtime_services_layout<efi_width64>*>(real_st->runtime_services);
        efi_status status = as<fn_set_variable>(runtime->set_variable)(name, &seed_handoff_guid, 7,
                                                                       config.random_seed < sizeof(bytes) ? config.random_seed : sizeof(bytes), bytes);
        print("launcher: RandomSeed set ");
        print_hex(status);
        print("\n");
    }
}

efi_status wrapped_locate_protocol(const efi_guid* guid, u64 registration, u64* interface)
{
    if (config.memory_attributes && same_guid(*guid, EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID)) {
        *interface = reinterpret_cast<u64>(&recording_attributes);
        return EFI_SUCCESS;
    }
    if (u64 stand_in = handover_protocol(*guid); stand_in != 0) {
        *interface = stand_in;
        return EFI_SUCCESS;
    }
    // With the TPM offered as a confidential-computing protocol, it is not
    // offered as itself.
    if (config.cc_measurement && same_guid(*guid, EFI_TCG2_PROTOCOL_GUID)) {
        *interface = 0;
        return EFI_NOT_FOUND;
    }
    return as<fn_locate_protocol>(real_bs->locate_protocol)(guid, registration, interface);
}

template <typename F>
u64 entry_of(F* function)
{
    return reinterpret_cast<u64>(function);
}

void build_wrapped_tables()
{
    copy_bs = *real_bs;
    copy_bs.exit_boot_services = entry_of(wrapped_exit_boot_services);
    copy_bs.exit = entry_of(wrapped_exit);
    copy_bs.locate_protocol = entry_of(wrapped_locate_protocol);
    copy_bs.install_configuration_table = entry_of(wrapped_install_configuration_table);
    copy_bs.handle_protocol = entry_of(wrapped_handle_protocol);
    copy_st = *real_st;
    copy_st.boot_services = reinterpret_cast<u64>(&copy_bs);
    if (config.apple) {
        copy_st.firmware_vendor = reinterpret_cast<u64>(APPLE_VENDOR);
    }
    if (config.cc_measurement) {
        as<fn_locate_protocol>(real_bs->locate_protocol)(&EFI_TCG2_PROTOCOL_GUID, 0, &real_tcg2);
        if (real_tcg2 == 0) print("launcher: no TPM to offer as a confidential-computing protocol\n");
    }
    cc_measurement.get_event_log = entry_of(cc_get_event_log);
    cc_measurement.hash_log_extend_event = entry_of(cc_hash_log_extend);
    cc_measurement.map_pcr_to_mr_index = entry_of(cc_map_pcr);
    apple_properties.version = APPLE_PROPERTIES_VERSION;
    apple_properties.get_all = entry_of(apple_get_all);
    apple_set_os.version = 2;
    apple_set_os.set_os_version = entry_of(apple_set_os_version);
    apple_set_os.set_os_vendor = entry_of(apple_set_os_vendor);
    memory_acceptance.accept = entry_of(accept_memory);
    recording_attributes.get_memory_attributes = entry_of(attributes_get);
    recording_attributes.set_memory_attributes = entry_of(attributes_set);
    recording_attributes.clear_memory_attributes = entry_of(attributes_clear);
}

// Single pages of ACPI NVS memory every other page in the largest free
// region below 4 GiB: descriptors that cannot merge.
void fragment_memory(u32 pages)
{
    u64 size = 0;
    u64 key = 0;
    u64 desc_size = 0;
    u32 version = 0;
    as<fn_get_memory_map>(real_bs->get_memory_map)(&size, nullptr, &key, &desc_size, &version);
    size += 16 * desc_size;
    u64 map = 0;
    as<fn_allocate_pool>(real_bs->allocate_pool)(EfiLoaderData, size, &map);
    if (map == 0 || as<fn_get_memory_map>(real_bs->get_memory_map)(&size, reinterpret_cast<void*>(map), &key, &desc_size, &version) != 0) {
        print("launcher: cannot read the memory map\n");
        return;
    }
    u64 best = 0;
    u64 best_pages = 0;
    for (u64 at = 0; at + desc_size <= size; at += desc_size) {
        const auto* d = reinterpret_cast<const efi_memory_descriptor*>(map + at);
        if (d->type == EfiConventionalMemory && d->physical_start + d->number_of_pages * 4096 <= 0x100000000 &&
            d->number_of_pages > best_pages) {
            best = d->physical_start;
            best_pages = d->number_of_pages;
        }
    }
    as<fn_free_pool>(real_bs->free_pool)(map);
    u32 made = 0;
    for (u32 i = 0; i < pages && 2 * i + 1 < best_pages; ++i) {
        u64 page = best + 2 * i * 4096;
        if (as<fn_allocate_pages>(real_bs->allocate_pages)(AllocateAddress, EfiACPIMemoryNVS, 1, &page) == 0) ++made;
    }
    print("launcher: fragmented the memory map with ");
    print_hex(made);
    print(" pages\n");
}

// ---- load options ----

// UTF-16 text with its zero unit; for an odd size the last byte is extra.
u64 make_load_options(u32* size)
{
    size_t n = length_of(config.options);
    u64 buffer = 0;
    as<fn_allocate_pool>(real_bs->allocate_pool)(EfiLoaderData, 2 * n + 256, &buffer);
    auto* bytes = reinterpret_cast<u8*>(buffer);
    u32 at = 0;
    if (config.options_kind == 1) {
        // EFI_LOAD_OPTION: attributes (active), path-list length, the
        // description "launcher", one end node, then the text as the
        // optional data.
        const u32 attributes = 1;
        memcpy(bytes, &attributes, 4);
        const u16 path_length = 4;
        memcpy(bytes + 4, &path_length, 2);
        at = 6;
        for (const char* d = "launcher"; *d != 0; ++d) {
            bytes[at++] = u8(*d);
            bytes[at++] = 0;
        }
        bytes[at++] = 0;
        bytes[at++] = 0;
        bytes[at++] = DEVICE_PATH_TYPE_END;
        bytes[at++] = DEVICE_PATH_SUBTYPE_END_ENTIRE;
        bytes[at++] = 4;
        bytes[at++] = 0;
    }
    for (size_t i = 0; i < n; ++i) {
        bytes[at++] = u8(config.options[i]);
        bytes[at++] = 0;
    }
    if (config.options_kind == 2) {
        bytes[at++] = 'Z';  // the odd byte: ignored
    } else {
        bytes[at++] = 0;
        bytes[at++] = 0;
    }
    *size = at;
    return buffer;
}

// ---- the two entries ----

efi_status start_pe(efi_handle self, u64 image, u64 image_size)
{
    efi_handle child = 0;
    efi_status status = as<fn_load_image>(real_bs->load_image)(0, self, 0, reinterpret_cast<void*>(image), image_size, &child);
    if (status != 0) {
        print("launcher: LoadImage failed ");
        print_hex(status);
        print("\n");
        return status;
    }
    u64 loaded = 0;
    as<fn_handle_protocol>(real_bs->handle_protocol)(child, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &loaded);
    auto* li = reinterpret_cast<li_layout*>(loaded);
    u32 options_size = 0;
    li->load_options = make_load_options(&options_size);
    li->load_options_size = options_size;
    // "initrd=" files come from the launcher's own partition.
    u64 own = 0;
    as<fn_handle_protocol>(real_bs->handle_protocol)(self, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &own);
    li->device_handle = reinterpret_cast<li_layout*>(own)->device_handle;

    const u8* base = reinterpret_cast<const u8*>(li->image_base);
    const auto* mz = reinterpret_cast<const mz_header*>(base);
    const auto* optional = reinterpret_cast<const pe32plus_optional_header*>(base + mz->pe_header_offset + sizeof(pe_file_header));
    launched_image = child;
    print("launcher: entering the PE entry\n");
    remember_memory_before_entry();
    return as<fn_image_entry>(li->image_base + optional->address_of_entry_point)(child, reinterpret_cast<u64>(&copy_st));
}

efi_status start_handover(efi_handle self, u64 image, u64 image_size)
{
    const auto* headers = reinterpret_cast<const pe_headers*>(image);
    const u64 memory_size = headers->optional.size_of_image - PROTECTED_IMAGE_FILE_OFFSET;
    u64 pages = (memory_size + 4095) / 4096;
    u64 protected_image = ~0ull;
    if (as<fn_allocate_pages>(real_bs->allocate_pages)(AllocateAnyPages, EfiLoaderCode, pages, &protected_image) != 0) {
        return EFI_OUT_OF_RESOURCES;
    }
    // File bytes only: what lies beyond them is whatever the memory held.
    memset(reinterpret_cast<void*>(protected_image), 0xa5, pages * 4096);
    memcpy(reinterpret_cast<void*>(protected_image), reinterpret_cast<const u8*>(image) + PROTECTED_IMAGE_FILE_OFFSET,
           image_size - PROTECTED_IMAGE_FILE_OFFSET);

    // A record as boot-protocol loaders make it: zeroed, the image's
    // loader_header copied in, the command line added.
    u64 record_page = ~0ull;
    as<fn_allocate_pages>(real_bs->allocate_pages)(AllocateMaxAddress, EfiLoaderData, 1, &record_page);
    auto* record = reinterpret_cast<boot_record*>(record_page);
    memset(record, 0, sizeof(*record));
    memcpy(&record->header, reinterpret_cast<const u8*>(image) + LOADER_HEADER_OFFSET, LOADER_HEADER_SIZE);
    u64 cmdline = 0;
    as<fn_allocate_pool>(real_bs->allocate_pool)(EfiLoaderData, sizeof(config.options), &cmdline);
    memcpy(reinterpret_cast<void*>(cmdline), config.options, sizeof(config.options));
    record->header.cmdline_low = u32(cmdline);
    record->cmdline_high = u32(cmdline >> 32);
    record->header.loader_id = 0xff;  // a loader without an assigned id

    const u32 handover_offset = record->header.handover_entry_offset;
    launched_image = self;
    print("launcher: entering the 64-bit handover entry\n");
    remember_memory_before_entry();
    as<fn_handover_entry>(protected_image + handover_offset + 0x200)(self, reinterpret_cast<u64>(&copy_st), record_page);
    return EFI_LOAD_ERROR;
}

}  // namespace

extern "C" efi_status efi_main(efi_handle self, st_layout* system_table)
{
    real_st = system_table;
    real_bs = reinterpret_cast<bs_layout*>(system_table->boot_services);
    print("launcher: started\n");
    u64 root = root_directory(self);
    u64 cfg_size = 0;
    u64 image_size = 0;
    const u16 cfg_name[] = {'\\', 'l', 'a', 'u', 'n', 'c', 'h', 'e', 'r', '.', 'c', 'f', 'g', 0};
    const u16 image_name[] = {'\\', 'b', 'o', 'o', 't', 'i', 'm', 'a', 'g', 'e', 0};
    u64 cfg = root == 0 ? 0 : read_file(root, cfg_name, &cfg_size);
    u64 image = root == 0 ? 0 : read_file(root, image_name, &image_size);
    if (cfg == 0 || image == 0) {
        print("launcher: cannot read \\launcher.cfg and \\bootimage\n");
        return EFI_NOT_FOUND;
    }
    read_settings(reinterpret_cast<const char*>(cfg));
    prepare_seeds();
    build_wrapped_tables();
    if (config.fragment != 0) {
        fragment_memory(config.fragment);
    }

    launcher_image = self;
    efi_status status = config.handover ? start_handover(self, image, image_size) : start_pe(self, image, image_size);
    print_returned(status);
    return status;
}
