// Test shim: does, in the smallest way, what a boot loader and the boot image
// do for the kernel proper, so the stand-in kernel runs under QEMU on its own.
//
// Module 1 (QEMU -initrd, first file) is the kernel ELF; an optional module 2
// is handed over as the initrd. The shim places the kernel's PT_LOADs at a
// 2 MiB-aligned output above the modules (at least 16 MiB), fills a boot
// record (command line, address map from the multiboot memory map, initrd,
// VGA text screen), builds an identity map of the first 4 GiB and enters the
// kernel in 64-bit mode. On the command line, "shim.la57" asks for 5-level
// paging where the processor has it, "shim.output=0xADDRESS" for another
// output address (2 MiB aligned, above the modules).
//
// When module 1 is bootimage (a boot-protocol header at 0x1f1) the shim is
// a 32-bit boot loader instead: it needs no long mode itself, so it reaches
// bootimage's 32-bit entry on processors that have none. It copies the
// header into the record, places the protected-mode image at the output
// address and enters it in 32-bit protected mode, paging off, with ESI =
// the record.
#include "boot/core/boot_record.h"
#include "boot/core/elf64.h"
#include "tests/boot/multiboot_info.h"

extern "C" {
[[noreturn]] void shim_main(u32 magic, u32 info) __attribute__((regparm(3)));
[[noreturn]] void enter_kernel(u32 entry, u32 record, u32 root, u32 cr4_bits)
    __attribute__((regparm(3)));
[[noreturn]] void enter_protected_mode(u32 entry, u32 record) __attribute__((regparm(3)));
void* memcpy(void* dest, const void* src, size_t count);
void* memset(void* dest, int value, size_t count);
}

namespace {

constexpr u8 LOADER_ID_UNDEFINED = 0xff;

alignas(4096) boot_record record;
alignas(4096) u64 tables[7][512];  // [level 5], level 4, level 3, 4 directories
char cmdline[2048];

void serial_text(const char* text)
{
    for (; *text != '\0'; ++text) {
        asm volatile("outb %0, %1" : : "a"(u8(*text)), "Nd"(u16(0x3f8)));
    }
}

[[noreturn]] void stop(const char* why)
{
    serial_text("shim: ");
    serial_text(why);
    serial_text("\nverdict=fail reason=shim\n");
    asm volatile("outb %0, %1" : : "a"(u8(0x11)), "Nd"(u16(0xf4)));
    for (;;) {
        asm volatile("cli; hlt");
    }
}

bool has_la57()
{
    u32 eax = 7, ebx, ecx = 0, edx;
    asm volatile("cpuid" : "+a"(eax), "=b"(ebx), "+c"(ecx), "=d"(edx));
    return (ecx & (1u << 16)) != 0;
}

bool word_present(const char* line, const char* word)
{
    for (const char* p = line; *p != '\0'; ++p) {
        if (p != line && p[-1] != ' ') {
            continue;
        }
        const char* a = p;
        const char* b = word;
        while (*b != '\0' && *a == *b) {
            ++a;
            ++b;
        }
        if (*b == '\0' && (*a == '\0' || *a == ' ')) {
            return true;
        }
    }
    return false;
}

// Value of "name=0x..." on the command line, or 0 when absent.
u32 hex_option(const char* line, const char* name)
{
    for (const char* p = line; *p != '\0'; ++p) {
        if (p != line && p[-1] != ' ') {
            continue;
        }
        const char* a = p;
        const char* b = name;
        while (*b != '\0' && *a == *b) {
            ++a;
            ++b;
        }
        if (*b != '\0' || a[0] != '=' || a[1] != '0' || a[2] != 'x') {
            continue;
        }
        u32 value = 0;
        for (a += 3; *a != '\0' && *a != ' '; ++a) {
            const char c = *a;
            const u32 digit = c >= '0' && c <= '9' ? u32(c - '0')
                              : c >= 'a' && c <= 'f' ? u32(c - 'a' + 10)
                                                     : 16;
            if (digit == 16 || value > 0x0fffffff) {
                stop("bad hexadecimal option value");
            }
            value = value * 16 + digit;
        }
        return value;
    }
    return 0;
}

// QEMU puts the kernel's file name before the -append text; drop it.
void copy_cmdline(const multiboot_info& info)
{
    if ((info.flags & MULTIBOOT_INFO_CMDLINE) == 0 || info.cmdline == 0) {
        return;
    }
    const char* source = reinterpret_cast<const char*>(info.cmdline);
    while (*source != '\0' && *source != ' ') {
        ++source;
    }
    while (*source == ' ') {
        ++source;
    }
    u32 n = 0;
    while (source[n] != '\0' && n + 1 < sizeof(cmdline)) {
        cmdline[n] = source[n];
        ++n;
    }
    cmdline[n] = '\0';
    record.header.cmdline_low = u32(reinterpret_cast<uintptr_t>(cmdline));
}

void copy_memory_map(const multiboot_info& info)
{
    if ((info.flags & MULTIBOOT_INFO_MEMORY_MAP) == 0) {
        stop("no memory map");
    }
    u32 count = 0;
    for (u32 at = info.mmap_addr; at < info.mmap_addr + info.mmap_length && count < ADDRESS_MAP_CAPACITY;) {
        const auto* e = reinterpret_cast<const multiboot_mmap_entry*>(at);
        record.address_map[count].address = e->address;
        record.address_map[count].size = e->length;
        record.address_map[count].type = e->type;
        ++count;
        at += e->size + 4;
    }
    record.address_map_count = u8(count);
}

// Places the PT_LOADs at output + p_paddr - 16 MiB; returns the entry address.
u32 place_kernel(const u8* elf, u32 output)
{
    const auto* h = reinterpret_cast<const elf64_header*>(elf);
    if (h->ident[0] != 0x7f || h->ident[1] != 'E' || h->ident[2] != 'L' || h->ident[3] != 'F') {
        stop("module 1 is not an ELF file");
    }
    const auto* p = reinterpret_cast<const elf64_program_header*>(elf + u32(h->phoff));
    for (u32 i = 0; i < h->phnum; ++i) {
        if (p[i].type != PT_LOAD) {
            continue;
        }
        memcpy(reinterpret_cast<void*>(output + u32(p[i].paddr - KERNEL_LOAD_BASE)),
               elf + u32(p[i].offset), size_t(p[i].filesz));
    }
    return output + u32(h->entry - KERNEL_LOAD_BASE);
}

u32 build_identity_map(bool five_level)
{
    const u32 top4 = five_level ? 1 : 0;
    const auto page = [](u32 index) { return u64(reinterpret_cast<uintptr_t>(tables[index])); };
    if (five_level) {
        tables[0][0] = page(top4) | 3;
    }
    tables[top4][0] = page(top4 + 1) | 3;
    for (u32 d = 0; d < 4; ++d) {
        tables[top4 + 1][d] = page(top4 + 2 + d) | 3;
        for (u32 e = 0; e < 512; ++e) {
            tables[top4 + 2 + d][e] = ((u64(d) << 30) | (u64(e) << 21)) | 0x183;  // global
        }
    }
    return u32(page(0));
}

}  // namespace

extern "C" void* memcpy(void* dest, const void* src, size_t count)
{
    u8* d = static_cast<u8*>(dest);
    const u8* s = static_cast<const u8*>(src);
    for (size_t i = 0; i < count; ++i) {
        d[i] = s[i];
    }
    return dest;
}

extern "C" void* memset(void* dest, int value, size_t count)
{
    u8* d = static_cast<u8*>(dest);
    for (size_t i = 0; i < count; ++i) {
        d[i] = u8(value);
    }
    return dest;
}

extern "C" void shim_main(u32 magic, u32 info_address)
{
    if (magic != MULTIBOOT_LOADER_MAGIC) {
        stop("not started by a multiboot loader");
    }
    memset(&record, 0, sizeof(record));
    memset(tables, 0, sizeof(tables));
    const auto& info = *reinterpret_cast<const multiboot_info*>(info_address);
    if ((info.flags & MULTIBOOT_INFO_MODULES) == 0 || info.mods_count == 0) {
        stop("no kernel module");
    }
    const auto* modules = reinterpret_cast<const multiboot_module*>(info.mods_addr);
    u32 modules_end = 0;
    for (u32 i = 0; i < info.mods_count; ++i) {
        modules_end = modules[i].end > modules_end ? modules[i].end : modules_end;
    }

    record.header.loader_id = LOADER_ID_UNDEFINED;
    record.header.protocol_version = BOOT_PROTOCOL_VERSION;
    record.screen.video_mode = 3;
    record.screen.text_columns = 80;
    record.screen.text_rows = 25;
    record.screen.display_kind = DISPLAY_KIND_VGA_TEXT;
    copy_cmdline(info);
    copy_memory_map(info);
    if (info.mods_count > 1) {
        record.header.initrd_base_low = modules[1].start;
        record.header.initrd_size_low = modules[1].end - modules[1].start;
    }

    u32 output = (modules_end + u32(PLACEMENT_ALIGN) - 1) & ~u32(PLACEMENT_ALIGN - 1);
    output = output < KERNEL_LOAD_BASE ? u32(KERNEL_LOAD_BASE) : output;
    if (const u32 wanted = hex_option(cmdline, "shim.output"); wanted != 0) {
        if (wanted < output || wanted % PLACEMENT_ALIGN != 0) {
            stop("shim.output must be 2 MiB aligned and above the modules");
        }
        output = wanted;
    }
    const u8* file = reinterpret_cast<const u8*>(modules[0].start);
    if (file[0x202] == HEADER_MAGIC[0] && file[0x203] == HEADER_MAGIC[1] && file[0x204] == HEADER_MAGIC[2] &&
        file[0x205] == HEADER_MAGIC[3]) {
        const u32 setup_sectors = file[LOADER_HEADER_OFFSET] == 0 ? 4 : file[LOADER_HEADER_OFFSET];
        const u32 protected_offset = (setup_sectors + 1) * SECTOR_SIZE;
        // The header up to the length its jump gives (0x202 + byte 0x201).
        const u32 header_end = 0x202u + file[0x201];
        const u8 loader_id = record.header.loader_id;
        memcpy(reinterpret_cast<u8*>(&record) + LOADER_HEADER_OFFSET, file + LOADER_HEADER_OFFSET,
               header_end - LOADER_HEADER_OFFSET);
        record.header.loader_id = loader_id;
        copy_cmdline(info);
        memcpy(reinterpret_cast<void*>(output), file + protected_offset,
               modules[0].end - modules[0].start - protected_offset);
        serial_text("shim: entering the 32-bit entry\n");
        enter_protected_mode(output, u32(reinterpret_cast<uintptr_t>(&record)));
    }
    const u32 entry = place_kernel(file, output);
    const bool five_level = word_present(cmdline, "shim.la57") && has_la57();
    const u32 root = build_identity_map(five_level);
    enter_kernel(entry, u32(reinterpret_cast<uintptr_t>(&record)), root,
                 five_level ? 0x10a0 : 0xa0);
}
