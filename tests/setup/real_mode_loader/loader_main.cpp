// Real-mode test loader: loads bootimage as a boot loader of the old kind
// does, into one real-mode segment, and enters its 16-bit setup program in
// real mode with the stack and hook the test asks for.
//
// QEMU starts this program through its multiboot loader and puts the image
// where the harness says (tests/boot/qemu-boot.sh --loader). The multiboot
// command line holds "image=ADDRESS,SIZE", the options below, then " -- "
// and the kernel command line:
//   segment=S     the setup's segment (default 0x1000)
//   ss=S, sp=N    the stack the setup is entered with (default: SS = the
//                 setup's segment, SP = 0xfff0)
//   heap_end=N    heap_end_offset with loader_flags bit 7 set (default 0xfe00)
//   keep_heap_end loader_flags bit 7 set, heap_end_offset as the image has it
//   no_heap       loader_flags bit 7 clear: a loader without heap support
//   hook          a real-mode hook in real_mode_hook (rm_hook)
//   setup_sectors=N  load only the first N setup sectors, as a loader that
//                 stops short does; the rest of the segment is zeroed
//   dirty         the rest of the segment holds 0xa5 bytes instead of zeros,
//                 as memory that the loader never cleared
//   echo_teletype an INT 10h handler in front of the BIOS's that copies
//                 every teletype character (AH = 0Eh) to COM1, so that what
//                 the setup prints through the BIOS reaches the serial log
//   bios_esp_high the same handler returns from every INT 10h call with the
//                 upper half of ESP changed, as some BIOSes do
// The protected-mode image goes to the header's protected_entry_address,
// the command line to 0x30000.
#include "boot/core/boot_record.h"
#include "tests/boot/multiboot_info.h"

extern "C" {
[[noreturn]] void rm_loader_main(u32 magic, u32 info);
[[noreturn]] void enter_setup(u32 segment, u32 ss, u32 sp);
void rm_hook();
extern u8 int10_options;
}

namespace {

constexpr u16 COM1 = 0x3f8;
constexpr u32 CMDLINE_ADDRESS = 0x30000;
constexpr u32 CMDLINE_ROOM = 0x10000;
constexpr u8 LOADER_ID_UNDEFINED = 0xff;
constexpr u32 SEGMENT_BYTES = 0x10000;
constexpr u8 DIRTY_BYTE = 0xa5;
// int10_options (loader_entry.S).
constexpr u8 INT10_ECHO = 1;
constexpr u8 INT10_ESP_HIGH = 2;

void out8(u16 port, u8 value) { asm volatile("outb %0, %1" : : "a"(value), "Nd"(port)); }

void print(const char* text) {
    for (; *text != '\0'; ++text) {
        if (*text == '\n')
            out8(COM1, '\r');
        out8(COM1, u8(*text));
    }
}

void print_hex(u32 value) {
    char digits[11] = "0x";
    for (int i = 0; i < 8; ++i)
        digits[2 + i] = "0123456789abcdef"[(value >> (28 - 4 * i)) & 0xf];
    digits[10] = '\0';
    print(digits);
}

[[noreturn]] void stop(const char* why) {
    print("loader: ");
    print(why);
    print("\n");
    for (;;)
        asm volatile("hlt");
}

void copy(u32 to, u32 from, u32 count) {
    auto* d = reinterpret_cast<u8*>(to);
    const auto* s = reinterpret_cast<const u8*>(from);
    if (d < s) {
        for (u32 i = 0; i < count; ++i)
            d[i] = s[i];
    } else {
        while (count-- != 0)
            d[count] = s[count];
    }
}

bool starts_with(const char* text, const char* prefix) {
    while (*prefix != '\0')
        if (*text++ != *prefix++)
            return false;
    return true;
}

u32 number(const char*& text) {
    u32 base = 10;
    if (text[0] == '0' && text[1] == 'x') {
        base = 16;
        text += 2;
    }
    u32 value = 0;
    for (;; ++text) {
        const char c = *text;
        u32 d;
        if (c >= '0' && c <= '9')
            d = u32(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f')
            d = u32(c - 'a' + 10);
        else
            break;
        value = value * base + d;
    }
    return value;
}

struct choices {
    u32 image = 0, image_size = 0;
    u32 segment = 0x1000;
    u32 ss = 0, sp = 0xfff0;
    bool ss_given = false;
    u32 heap_end = 0xfe00;
    bool heap = true;
    bool keep_heap_end = false;
    bool dirty = false;
    bool hook = false;
    u32 setup_sectors = 0;  // 0: as many as the header says
    u8 int10_options = 0;
    const char* cmdline = "";
};

choices read_options(const char* line) {
    choices c;
    while (*line != '\0') {
        while (*line == ' ')
            ++line;
        if (starts_with(line, "-- ") || starts_with(line, "--\0")) {
            c.cmdline = line[2] == ' ' ? line + 3 : line + 2;
            break;
        }
        if (starts_with(line, "image=")) {
            line += 6;
            c.image = number(line);
            if (*line == ',')
                ++line;
            c.image_size = number(line);
        } else if (starts_with(line, "segment=")) {
            line += 8;
            c.segment = number(line);
        } else if (starts_with(line, "ss=")) {
            line += 3;
            c.ss = number(line);
            c.ss_given = true;
        } else if (starts_with(line, "sp=")) {
            line += 3;
            c.sp = number(line);
        } else if (starts_with(line, "heap_end=")) {
            line += 9;
            c.heap_end = number(line);
        } else if (starts_with(line, "keep_heap_end")) {
            line += 13;
            c.keep_heap_end = true;
        } else if (starts_with(line, "dirty")) {
            line += 5;
            c.dirty = true;
        } else if (starts_with(line, "no_heap")) {
            line += 7;
            c.heap = false;
        } else if (starts_with(line, "hook")) {
            line += 4;
            c.hook = true;
        } else if (starts_with(line, "setup_sectors=")) {
            line += 14;
            c.setup_sectors = number(line);
        } else if (starts_with(line, "echo_teletype")) {
            line += 13;
            c.int10_options |= INT10_ECHO;
        } else if (starts_with(line, "bios_esp_high")) {
            line += 13;
            c.int10_options |= INT10_ESP_HIGH;
        } else {
            stop("unknown option");
        }
    }
    if (!c.ss_given)
        c.ss = c.segment;
    return c;
}

}  // namespace

void rm_loader_main(u32 magic, u32 info_address) {
    if (magic != MULTIBOOT_LOADER_MAGIC)
        stop("not started by a multiboot loader");
    const auto& info = *reinterpret_cast<const multiboot_info*>(info_address);
    if ((info.flags & MULTIBOOT_INFO_CMDLINE) == 0)
        stop("no command line");
    // QEMU puts the program's file name first.
    const char* line = reinterpret_cast<const char*>(info.cmdline);
    while (*line != '\0' && *line != ' ')
        ++line;
    const choices c = read_options(line);
    if (c.image == 0 || c.image_size < PROTECTED_IMAGE_FILE_OFFSET)
        stop("no image");

    // The command line first: the multiboot information holding it may lie
    // where the setup goes.
    u32 length = 0;
    while (c.cmdline[length] != '\0' && length + 1 < CMDLINE_ROOM)
        ++length;
    copy(CMDLINE_ADDRESS, reinterpret_cast<u32>(c.cmdline), length);
    reinterpret_cast<char*>(CMDLINE_ADDRESS)[length] = '\0';

    // The header sector and the setup sectors into the setup's segment.
    const u8 sectors = *reinterpret_cast<const u8*>(c.image + LOADER_HEADER_OFFSET);
    const u32 setup_bytes = (u32(sectors == 0 ? 4 : sectors) + 1) * SECTOR_SIZE;
    const u32 base = c.segment * 16;
    u32 loaded = setup_bytes;
    if (c.setup_sectors != 0 && (c.setup_sectors + 1) * SECTOR_SIZE < setup_bytes)
        loaded = (c.setup_sectors + 1) * SECTOR_SIZE;
    copy(base, c.image, loaded);
    for (u32 i = loaded; i < SEGMENT_BYTES; ++i)
        reinterpret_cast<u8*>(base)[i] = c.dirty ? DIRTY_BYTE : 0;
    auto& header = *reinterpret_cast<loader_header*>(base + LOADER_HEADER_OFFSET);
    copy(header.protected_entry_address, c.image + setup_bytes, c.image_size - setup_bytes);

    header.loader_id = LOADER_ID_UNDEFINED;
    if (c.heap) {
        header.loader_flags |= LOADER_FLAG_HEAP_VALID;
        if (!c.keep_heap_end)
            header.heap_end_offset = u16(c.heap_end);
    } else {
        header.loader_flags &= u8(~LOADER_FLAG_HEAP_VALID);
    }
    header.cmdline_low = CMDLINE_ADDRESS;
    // A far pointer 0000:offset; the loader lies below 64 KiB.
    header.real_mode_hook = c.hook ? reinterpret_cast<u32>(&rm_hook) : 0;
    int10_options = c.int10_options;

    print("loader: setup at ");
    print_hex(c.segment);
    print(":0200, stack ");
    print_hex(c.ss);
    print(":");
    print_hex(c.sp);
    if (loaded != setup_bytes) {
        print(", setup sectors loaded ");
        print_hex(loaded / SECTOR_SIZE - 1);
    }
    print("\n");
    enter_setup(c.segment, c.ss, c.sp);
}
