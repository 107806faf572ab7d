// An IA-32 UEFI application that starts a 64-bit boot image on 32-bit
// firmware through the image's .compat entry, as a mixed-mode-aware boot
// loader does: the firmware's own LoadImage refuses a 64-bit PE.
//
//   launcher.efi [--gdt-limit=HEX] [--handover] [--firmware-exit] [--paging-off]
//                IMAGE [kernel command line...]
//
// It reads IMAGE from its own volume, maps the sections at their RVAs in
// pages below 4 GiB, zero-fills the memory-only parts, installs a
// loaded-image protocol on a new handle (load options = the kernel command
// line, device = its own volume) and calls the 32-bit entry with that handle
// and the system table. Like a loader that starts images itself, it catches
// an Exit for that handle by hooking the boot services' Exit.
//
// --handover calls handover_entry32 instead, as a boot-protocol loader does:
// with its own image handle, the system table and a boot record (zeroed, the
// image's loader_header copied in, the command line, loader id 0xff), and
// with the memory-only parts of the image left holding 0xa5 bytes, as a
// loader that copies only the file's bytes leaves them.
//
// What came back is written as key=value lines straight to COM1, where the
// boot harness reads them: the outcome (returned or exit), the status, whether
// EBX, ESI, EDI, EBP and ESP survived a return, and whether the firmware's
// GDTR, CR0, CR3, CR4 and EFER were as before the call when the image
// returned or called Exit. Then the launcher returns to its caller, so a
// shell script goes on and shows the firmware still works.
//
// --gdt-limit runs the entry with a descriptor table of that limit (the
// firmware's descriptors, zeros after them) instead of the firmware's own.
//
// --firmware-exit leaves Exit to the firmware: with --handover the image
// gets the launcher's own handle, so its Exit ends the launcher itself and
// the firmware resumes the shell that started it, from the state the image
// left. Nothing is reported after the call then.
//
// --paging-off runs the entry with paging turned off, as 32-bit firmware
// that never enables paging runs its applications (the firmware's map is the
// identity, so only the translation goes away).
#include "boot/core/boot_record.h"
#include "boot/core/pe_image.h"
#include "boot/uefi/efi.h"
#include "boot/uefi/efi_tables.h"
#include "tests/mixed_mode/ia32_launcher/launch_entry.h"
#include "tests/mixed_mode/serial_report.h"

extern "C" {
void* memset(void* destination, int value, size_t size);
void* memcpy(void* destination, const void* source, size_t size);
}

void port_out8(u16 port, u8 value) { asm volatile("outb %0, %1" : : "a"(value), "Nd"(port)); }
u8 port_in8(u16 port)
{
    u8 value;
    asm volatile("inb %1, %0" : "=a"(value) : "Nd"(port));
    return value;
}

namespace {

using system_table = efi_system_table_layout<efi_width32>;
using boot_services = efi_boot_services_layout<efi_width32>;
using loaded_image = efi_loaded_image_layout<efi_width32>;
using file_system = efi_simple_file_system_layout<efi_width32>;
using file_protocol = efi_file_layout<efi_width32>;

constexpr u32 STATUS_SUCCESS = 0;
constexpr u32 STATUS_LOAD_ERROR = 0x80000001;
constexpr u32 STATUS_INVALID_PARAMETER = 0x80000002;
constexpr u32 STATUS_OUT_OF_RESOURCES = 0x80000009;
constexpr u32 EFI_NATIVE_INTERFACE = 0;
constexpr u32 LOADED_IMAGE_REVISION = 0x1000;

template <typename T>
T* at(u32 address) { return reinterpret_cast<T*>(address); }
u32 address_of(const void* pointer) { return reinterpret_cast<u32>(pointer); }

// ---- the report on COM1 ----

constexpr serial_report::reporter launcher{"launcher"};

void report(const char* key, const char* value) { launcher.line(key, value); }
void report_hex(const char* key, u32 value) { launcher.hex(key, value, 8); }

// ---- firmware calls (IA-32: cdecl, 32-bit statuses) ----

system_table* st;
boot_services* bs;

template <typename... A>
u32 call(u32 function, A... args)
{
    using entry = u32 (*)(A...);
    return reinterpret_cast<entry>(function)(args...);
}

u32 allocate_pool(u32 size, void** buffer)
{
    return call(bs->allocate_pool, u32(EfiLoaderData), size, buffer);
}

// ---- command line ----

struct arguments {
    const char16_t* image_path = nullptr;  // NUL-terminated, in the line copy
    const char16_t* kernel_line = u"";     // the rest, NUL-terminated
    u32 kernel_line_bytes = 2;
    bool gdt_limit_given = false;
    u32 gdt_limit = 0;
    bool handover = false;
    bool firmware_exit = false;
    bool paging_off = false;
};

bool is_blank(char16_t c) { return c == u' ' || c == u'\t'; }

bool starts_with(const char16_t* text, const char16_t* prefix)
{
    for (; *prefix != 0; ++text, ++prefix) {
        if (*text != *prefix) {
            return false;
        }
    }
    return true;
}

bool parse_hex(const char16_t* text, u32* value)
{
    u32 result = 0;
    if (starts_with(text, u"0x")) {
        text += 2;
    }
    if (*text == 0 || is_blank(*text)) {
        return false;
    }
    for (; *text != 0 && !is_blank(*text); ++text) {
        char16_t c = *text;
        u32 digit = c >= u'0' && c <= u'9' ? c - u'0' : c >= u'a' && c <= u'f' ? c - u'a' + 10 : 16;
        if (digit == 16 || result > 0x0fffffff) {
            return false;
        }
        result = result << 4 | digit;
    }
    *value = result;
    return true;
}

// The shell hands over the whole command line, the launcher's own name
// first. `text` is a writable copy; words are cut in place.
bool parse_arguments(char16_t* text, arguments* out)
{
    auto next_word = [&text]() -> char16_t* {
        while (is_blank(*text)) {
            ++text;
        }
        if (*text == 0) {
            return nullptr;
        }
        char16_t* word = text;
        while (*text != 0 && !is_blank(*text)) {
            ++text;
        }
        if (*text != 0) {
            *text++ = 0;
        }
        return word;
    };
    if (next_word() == nullptr) {
        return false;
    }
    char16_t* word;
    while ((word = next_word()) != nullptr && starts_with(word, u"--")) {
        if (starts_with(word, u"--gdt-limit=") && parse_hex(word + 12, &out->gdt_limit) &&
            out->gdt_limit <= 0xffff) {
            out->gdt_limit_given = true;
        } else if (starts_with(word, u"--handover") && word[10] == 0) {
            out->handover = true;
        } else if (starts_with(word, u"--firmware-exit") && word[15] == 0) {
            out->firmware_exit = true;
        } else if (starts_with(word, u"--paging-off") && word[12] == 0) {
            out->paging_off = true;
        } else {
            return false;
        }
    }
    if (word == nullptr) {
        return false;
    }
    out->image_path = word;
    while (is_blank(*text)) {
        ++text;
    }
    out->kernel_line = text;
    u32 units = 0;
    while (text[units] != 0) {
        ++units;
    }
    out->kernel_line_bytes = (units + 1) * 2;
    return true;
}

// ---- reading and mapping the image ----

u32 read_file(u32 device, const char16_t* path, u8** data, u32* size)
{
    void* interface = nullptr;
    u32 status = call(bs->handle_protocol, device, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &interface);
    if (status != STATUS_SUCCESS) {
        return status;
    }
    auto* fs = static_cast<file_system*>(interface);
    file_protocol* root = nullptr;
    if ((status = call(fs->open_volume, fs, &root)) != STATUS_SUCCESS) {
        return status;
    }
    file_protocol* file = nullptr;
    status = call(root->open, root, &file, path, u64(EFI_FILE_MODE_READ), u64(0));
    call(root->close, root);
    if (status != STATUS_SUCCESS) {
        return status;
    }
    alignas(8) u8 info[0x250];
    u32 info_size = sizeof(info);
    status = call(file->get_info, file, &EFI_FILE_INFO_ID, &info_size, info);
    u64 file_size = 0;
    if (status == STATUS_SUCCESS) {
        file_size = reinterpret_cast<const efi_file_info*>(info)->file_size;
        if (file_size > 0x40000000) {
            status = STATUS_OUT_OF_RESOURCES;
        }
    }
    void* buffer = nullptr;
    if (status == STATUS_SUCCESS) {
        status = allocate_pool(u32(file_size), &buffer);
    }
    u32 got = u32(file_size);
    if (status == STATUS_SUCCESS) {
        status = call(file->read, file, &got, buffer);
        if (status == STATUS_SUCCESS && got != file_size) {
            status = STATUS_LOAD_ERROR;
        }
        if (status != STATUS_SUCCESS) {
            call(bs->free_pool, buffer);
        }
    }
    call(file->close, file);
    if (status == STATUS_SUCCESS) {
        *data = static_cast<u8*>(buffer);
        *size = got;
    }
    return status;
}

struct mapped_image {
    u32 base = 0;
    u32 pages = 0;
    u32 size = 0;
    u32 entry32 = 0;     // named by .compat
    u32 handover32 = 0;  // named by loader_header
};

bool range_inside(u32 offset, u32 length, u32 limit)
{
    return offset <= limit && length <= limit - offset;
}

bool section_named(const pe_section_header& section, const char* wanted)
{
    for (u32 i = 0; i < sizeof(section.name); ++i) {
        if (section.name[i] != wanted[i]) {
            return false;
        }
        if (wanted[i] == 0) {
            return true;
        }
    }
    return wanted[sizeof(section.name)] == 0;
}

// The 32-bit entry named by the .compat section: entries of {type, size,
// machine, RVA} until a type-0 entry or the section's end.
bool find_compat_entry(const u8* file, u32 file_size, const pe_section_header& section, u32* rva)
{
    u32 offset = section.pointer_to_raw_data;
    u32 end = section.size_of_raw_data;
    if (!range_inside(offset, end, file_size)) {
        return false;
    }
    end += offset;
    while (offset + sizeof(compat_entry) <= end) {
        compat_entry entry;
        memcpy(&entry, file + offset, sizeof(entry));
        if (entry.type == 0 || entry.size < sizeof(compat_entry)) {
            return false;
        }
        if (entry.type == COMPAT_ENTRY_TYPE_PE && entry.machine == PE_MACHINE_I386) {
            *rva = entry.entry_rva;
            return true;
        }
        offset += entry.size;
    }
    return false;
}

// Copies every section to its RVA in the mapped image and finds the 32-bit
// entry; nullptr on success, else what was wrong.
const char* place_sections(const u8* file, u32 file_size, const pe_file_header& header, u32 table,
                           mapped_image* out)
{
    u8* image = at<u8>(out->base);
    bool have_entry = false;
    for (u32 i = 0; i < header.number_of_sections; ++i) {
        pe_section_header section;
        memcpy(&section, file + table + i * sizeof(section), sizeof(section));
        u32 raw = section.size_of_raw_data < section.virtual_size ? section.size_of_raw_data
                                                                  : section.virtual_size;
        if (!range_inside(section.virtual_address, section.virtual_size, out->size) ||
            !range_inside(section.pointer_to_raw_data, raw, file_size)) {
            return "bad-section";
        }
        memcpy(image + section.virtual_address, file + section.pointer_to_raw_data, raw);
        u32 rva = 0;
        if (section_named(section, ".compat") && find_compat_entry(file, file_size, section, &rva) &&
            rva < out->size) {
            out->entry32 = out->base + rva;
            have_entry = true;
        }
    }
    if (!have_entry) {
        return "no-compat-entry";
    }
    // handover_entry_offset counts from the protected-mode image, which
    // follows the setup sectors.
    loader_header header32;
    memcpy(&header32, file + LOADER_HEADER_OFFSET, sizeof(header32));
    u32 rva = (u32(header32.setup_sector_count) + 1) * 512 + header32.handover_entry_offset;
    if (rva >= out->size) {
        return "bad-handover-offset";
    }
    out->handover32 = out->base + rva;
    return nullptr;
}

// Maps the image into pages below 4 GiB: headers, sections at their RVAs,
// `fill` everywhere else. nullptr on success, else what was wrong (and
// nothing stays allocated).
const char* map_image(const u8* file, u32 file_size, u8 fill, mapped_image* out)
{
    mz_header mz;
    if (file_size < LOADER_HEADER_OFFSET + LOADER_HEADER_SIZE) {
        return "short-file";
    }
    memcpy(&mz, file, sizeof(mz));
    u32 pe = mz.pe_header_offset;
    if (mz.magic[0] != 'M' || mz.magic[1] != 'Z' ||
        !range_inside(pe, sizeof(pe_file_header) + sizeof(pe32plus_optional_header), file_size)) {
        return "not-pe";
    }
    pe_file_header header;
    pe32plus_optional_header optional;
    memcpy(&header, file + pe, sizeof(header));
    memcpy(&optional, file + pe + sizeof(header), sizeof(optional));
    if (header.signature[0] != 'P' || header.signature[1] != 'E' || header.machine != PE_MACHINE_X86_64 ||
        optional.magic != PE32PLUS_MAGIC || optional.size_of_headers > optional.size_of_image ||
        optional.size_of_headers > file_size) {
        return "not-x86-64-pe";
    }
    u32 table = pe + sizeof(header) + header.size_of_optional_header;
    if (!range_inside(table, header.number_of_sections * u32(sizeof(pe_section_header)), file_size)) {
        return "bad-section-table";
    }

    out->size = optional.size_of_image;
    out->pages = (out->size + 0xfff) >> 12;
    u64 base = 0xffffffff;
    if (call(bs->allocate_pages, u32(AllocateMaxAddress), u32(EfiLoaderCode), out->pages, &base) !=
        STATUS_SUCCESS) {
        return "no-memory";
    }
    out->base = u32(base);
    memset(at<u8>(out->base), fill, out->pages << 12);
    memcpy(at<u8>(out->base), file, optional.size_of_headers);
    const char* problem = place_sections(file, file_size, header, table, out);
    if (problem != nullptr) {
        call(bs->free_pages, u64(out->base), out->pages);
    }
    return problem;
}

// ---- the machine state the firmware must get back ----

struct machine_state {
    u16 gdt_limit;
    u32 gdt_base;
    u32 cr0;
    u32 cr3;
    u32 cr4;
    u64 efer;
};

bool has_efer()
{
    u32 eax, ebx, ecx, edx;
    asm volatile("cpuid" : "=a"(eax), "=b"(ebx), "=c"(ecx), "=d"(edx) : "a"(0x80000000), "c"(0));
    if (eax < 0x80000001) {
        return false;
    }
    asm volatile("cpuid" : "=a"(eax), "=b"(ebx), "=c"(ecx), "=d"(edx) : "a"(0x80000001), "c"(0));
    // SYSCALL, NX or long mode: any of them brings the EFER register.
    return (edx & (1u << 11 | 1u << 20 | 1u << 29)) != 0;
}

struct [[gnu::packed]] descriptor_register {
    u16 limit;
    u32 base;
};

void read_machine_state(machine_state* state)
{
    descriptor_register gdtr;
    asm volatile("sgdtl %0" : "=m"(gdtr));
    state->gdt_limit = gdtr.limit;
    state->gdt_base = gdtr.base;
    asm volatile("movl %%cr0, %0" : "=r"(state->cr0));
    asm volatile("movl %%cr3, %0" : "=r"(state->cr3));
    asm volatile("movl %%cr4, %0" : "=r"(state->cr4));
    state->efer = 0;
    if (has_efer()) {
        u32 low, high;
        asm volatile("rdmsr" : "=a"(low), "=d"(high) : "c"(0xc0000080));
        state->efer = u64(high) << 32 | low;
    }
}

// A MOV to CR0 that turns paging on or off is followed by a branch.
void write_cr0(u32 value)
{
    asm volatile("movl %0, %%cr0; jmp 1f; 1:" : : "r"(value) : "memory");
}

void load_gdt(u16 limit, u32 base)
{
    descriptor_register gdtr{limit, base};
    asm volatile("lgdtl %0" : : "m"(gdtr));
}

void report_state_difference(const machine_state& before, const machine_state& after)
{
    struct field {
        const char* name;
        bool same;
    };
    const field fields[] = {
        {"gdtr", before.gdt_limit == after.gdt_limit && before.gdt_base == after.gdt_base},
        {"cr0", before.cr0 == after.cr0},
        {"cr3", before.cr3 == after.cr3},
        {"cr4", before.cr4 == after.cr4},
        {"efer", before.efer == after.efer},
    };
    launcher.begin("firmware_state");
    bool intact = true;
    for (const field& f : fields) {
        if (!f.same) {
            serial_report::put_text(intact ? "changed:" : ",");
            serial_report::put_text(f.name);
            intact = false;
        }
    }
    serial_report::put_text(intact ? "intact\n" : "\n");
}

// ---- catching Exit for the launched image ----

u32 launched_handle;
bool exit_left_to_firmware;
bool run_without_paging;
u32 firmware_exit;
machine_state state_at_exit;

void set_exit_service(u32 function)
{
    bs->exit = function;
    bs->hdr.crc32 = 0;
    u32 crc = 0;
    call(bs->calculate_crc32, bs, bs->hdr.header_size, &crc);
    bs->hdr.crc32 = crc;
}

u32 exit_hook(u32 handle, u32 status, u32 data_size, void* data)
{
    if (handle != launched_handle) {
        return call(firmware_exit, handle, status, data_size, data);
    }
    read_machine_state(&state_at_exit);
    set_exit_service(firmware_exit);
    launch_exit(status);
}

bool interrupts_enabled()
{
    u32 flags;
    asm volatile("pushfl; popl %0" : "=r"(flags));
    return (flags & 0x200) != 0;
}

u32 fail(const char* what, u32 status)
{
    report("error", what);
    report_hex("error_status", status);
    return status;
}

// Reads the image named on the command line and maps it.
u32 load_image(const loaded_image& self, const arguments& args, mapped_image* image)
{
    u8* file = nullptr;
    u32 file_size = 0;
    u32 status = read_file(self.device_handle, args.image_path, &file, &file_size);
    if (status != STATUS_SUCCESS) {
        return fail("read-image", status);
    }
    const char* problem = map_image(file, file_size, args.handover ? 0xa5 : 0, image);
    call(bs->free_pool, file);
    return problem == nullptr ? STATUS_SUCCESS : fail(problem, STATUS_LOAD_ERROR);
}

// A loaded-image protocol for the mapped image on a new handle.
u32 install_loaded_image(u32 parent, const loaded_image& self, const arguments& args,
                         const mapped_image& image, loaded_image* child, u32* handle)
{
    memset(child, 0, sizeof(*child));
    child->revision = LOADED_IMAGE_REVISION;
    child->parent_handle = parent;
    child->system_table = address_of(st);
    child->device_handle = self.device_handle;
    child->load_options_size = args.kernel_line_bytes;
    child->load_options = address_of(args.kernel_line);
    child->image_base = image.base;
    child->image_size = image.size;
    child->image_code_type = EfiLoaderCode;
    child->image_data_type = EfiLoaderData;
    *handle = 0;
    return call(bs->install_protocol_interface, handle, &EFI_LOADED_IMAGE_PROTOCOL_GUID,
                EFI_NATIVE_INTERFACE, child);
}

struct launch_outcome {
    u32 status;
    bool exited;
    u32 registers_changed;
    machine_state before;
    machine_state after;
};

// Calls a 32-bit entry with the Exit hook in place, in a descriptor table of
// gdt_limit when `table` is given (0x10000 bytes), and restores what the
// launcher changed for the call.
launch_outcome run_entry(u32 entry, u32 handle, u32 record, u8* table, u32 gdt_limit)
{
    launch_outcome outcome{};
    machine_state firmware;
    read_machine_state(&firmware);
    if (table != nullptr) {
        u32 firmware_bytes = u32(firmware.gdt_limit) + 1;
        memset(table, 0, 0x10000);
        memcpy(table, at<u8>(firmware.gdt_base), firmware_bytes < gdt_limit + 1 ? firmware_bytes : gdt_limit + 1);
    }
    launched_handle = handle;
    firmware_exit = bs->exit;
    if (!exit_left_to_firmware) {
        set_exit_service(address_of(reinterpret_cast<void*>(exit_hook)));
    }
    bool interrupts = interrupts_enabled();
    if (table != nullptr) {
        asm volatile("cli");
        load_gdt(u16(gdt_limit), address_of(table));
    }
    if (run_without_paging) {
        write_cr0(firmware.cr0 & ~0x80000000u);
    }
    read_machine_state(&outcome.before);

    u32 exited = 0;
    outcome.status = launch_entry(entry, handle, address_of(st), record, &outcome.registers_changed, &exited);
    outcome.exited = exited != 0;
    read_machine_state(&outcome.after);
    if (outcome.exited) {
        outcome.after = state_at_exit;
    } else {
        set_exit_service(firmware_exit);
    }
    if (run_without_paging) {
        write_cr0(firmware.cr0);
    }
    if (table != nullptr) {
        load_gdt(firmware.gdt_limit, firmware.gdt_base);
    }
    if (interrupts) {
        asm volatile("sti");
    }
    return outcome;
}

void report_outcome(const launch_outcome& outcome)
{
    report("outcome", outcome.exited ? "exit" : "returned");
    report_hex("status", outcome.status);
    if (!outcome.exited) {
        if (outcome.registers_changed == 0) {
            report("registers", "intact");
        } else {
            report_hex("registers_changed", outcome.registers_changed);
        }
    }
    report_state_difference(outcome.before, outcome.after);
}

// The .compat entry with a loaded-image protocol of its own.
u32 start_pe(u32 image_handle, const loaded_image& self, const arguments& args, const mapped_image& image,
             loaded_image* child, u8* gdt)
{
    u32 handle = 0;
    u32 status = install_loaded_image(image_handle, self, args, image, child, &handle);
    if (status != STATUS_SUCCESS) {
        return fail("install-loaded-image", status);
    }
    report_hex("compat_entry_rva", image.entry32 - image.base);
    report_outcome(run_entry(image.entry32, handle, 0, gdt, args.gdt_limit));
    call(bs->uninstall_protocol_interface, handle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, child);
    return STATUS_SUCCESS;
}

// handover_entry32 with a boot record: page 1 the record, page 2 the
// command line as ASCII.
u32 start_handover(u32 image_handle, const arguments& args, const mapped_image& image, u8* gdt)
{
    u64 pages = 0xffffffff;
    u32 status = call(bs->allocate_pages, u32(AllocateMaxAddress), u32(EfiLoaderData), u32(2), &pages);
    if (status != STATUS_SUCCESS) {
        return fail("record-pages", status);
    }
    auto* record = at<boot_record>(u32(pages));
    auto* cmdline = at<char>(u32(pages) + 0x1000);
    memset(record, 0, 0x2000);
    memcpy(&record->header, at<u8>(image.base + LOADER_HEADER_OFFSET), LOADER_HEADER_SIZE);
    for (u32 i = 0; i < 0xfff && args.kernel_line[i] != 0; ++i) {
        cmdline[i] = args.kernel_line[i] < 0x80 ? char(args.kernel_line[i]) : '?';
    }
    record->header.cmdline_low = address_of(cmdline);
    record->header.loader_id = 0xff;  // a loader without an assigned id
    report_hex("handover_entry_rva", image.handover32 - image.base);
    report_outcome(run_entry(image.handover32, image_handle, address_of(record), gdt, args.gdt_limit));
    call(bs->free_pages, pages, u32(2));
    return STATUS_SUCCESS;
}

u32 launch(u32 image_handle)
{
    void* interface = nullptr;
    u32 status = call(bs->handle_protocol, image_handle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &interface);
    if (status != STATUS_SUCCESS) {
        return fail("own-loaded-image", status);
    }
    const auto* self = static_cast<const loaded_image*>(interface);

    // One pool block: the loaded image for the child, room for the largest
    // descriptor table a 16-bit limit describes, and a NUL-terminated copy
    // of the command line, cut into words in place.
    u32 units = self->load_options_size / 2;
    u8* block = nullptr;
    if ((status = allocate_pool(sizeof(loaded_image) + 0x10000 + (units + 1) * 2,
                                reinterpret_cast<void**>(&block))) != STATUS_SUCCESS) {
        return fail("pool", status);
    }
    auto* child = reinterpret_cast<loaded_image*>(block);
    u8* table = block + sizeof(loaded_image);
    auto* line = reinterpret_cast<char16_t*>(table + 0x10000);
    memcpy(line, at<char16_t>(self->load_options), units * 2);
    line[units] = 0;

    arguments args;
    mapped_image image;
    if (!parse_arguments(line, &args)) {
        status = fail("usage", STATUS_INVALID_PARAMETER);
    } else if ((status = load_image(*self, args, &image)) == STATUS_SUCCESS) {
        u8* gdt = args.gdt_limit_given ? table : nullptr;
        exit_left_to_firmware = args.firmware_exit;
        run_without_paging = args.paging_off;
        status = args.handover ? start_handover(image_handle, args, image, gdt)
                               : start_pe(image_handle, *self, args, image, child, gdt);
        call(bs->free_pages, u64(image.base), image.pages);
    }
    call(bs->free_pool, block);
    return status;
}

}  // namespace

extern "C" {

// The compiler calls these for structure copies and clears.
void* memset(void* destination, int value, size_t size)
{
    auto* bytes = static_cast<volatile u8*>(destination);
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = u8(value);
    }
    return destination;
}

void* memcpy(void* destination, const void* source, size_t size)
{
    auto* to = static_cast<volatile u8*>(destination);
    const auto* from = static_cast<const u8*>(source);
    for (size_t i = 0; i < size; ++i) {
        to[i] = from[i];
    }
    return destination;
}

u32 efi_main(u32 image_handle, system_table* system)
{
    st = system;
    bs = at<boot_services>(st->boot_services);
    serial_report::put_text("\n");
    u32 status = launch(image_handle);
    report("done", "yes");
    return status;
}

}  // extern "C"
