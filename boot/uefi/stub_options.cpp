/*
 * Turns the load options handed over by the firmware into a UTF-8 command line and picks out the
 * options the stub itself obeys. load_options_to_cmdline measures the raw bytes, strips a
 * load-option descriptor if it finds one, sizes the text and converts it into pool memory.
 * parse_stub_options splits a private copy with next_param, and apply_option records the results
 * in the global flags and stub_loglevel, so code that depends on them must run afterwards. The
 * integer and size readers at the end serve option values.
 */
#include "boot/uefi/stub_options.h"

#include "boot/core/physical_memory.h"
#include "boot/core/string.h"
#include "boot/uefi/boot_services.h"
#include "boot/uefi/format.h"
#include "boot/uefi/graphics_output.h"
#include "boot/uefi/measurements.h"
#include "boot/uefi/memory_services.h"
#include "boot/uefi/stub_log.h"

u8 nokaslr_requested = 1;
u8 skip_initrd;
u8 no5lvl_requested;
s32 mem_encrypt_request;
u8 whole_file_reads;
u8 novamap_requested;
u8 quiesce_pci;
u8 spare_efi_flag;
u8 load_option_warned;
u8 optional_data_warned;

namespace {

// Ranges are tested in ascending order, each relying on the earlier ones having returned. 0xd7 and
// 0xf7, the multiplication and division signs, lie among the Latin-1 letters, so each is picked
// out before the letters around it are accepted.
constexpr u8 class_of(u32 c)
{
    if (c <= 0x08) return CHAR_CONTROL;
    if (c <= 0x0d) return CHAR_CONTROL | CHAR_BLANK;
    if (c <= 0x1f) return CHAR_CONTROL;
    if (c == 0x20) return CHAR_BLANK | CHAR_HARD_SPACE;
    if (c <= 0x2f) return CHAR_PUNCTUATION;
    if (c <= 0x39) return CHAR_DIGIT;
    if (c <= 0x40) return CHAR_PUNCTUATION;
    if (c <= 0x46) return CHAR_UPPER | CHAR_HEX_DIGIT;
    if (c <= 0x5a) return CHAR_UPPER;
    if (c <= 0x60) return CHAR_PUNCTUATION;
    if (c <= 0x66) return CHAR_LOWER | CHAR_HEX_DIGIT;
    if (c <= 0x7a) return CHAR_LOWER;
    if (c <= 0x7e) return CHAR_PUNCTUATION;
    if (c == 0x7f) return CHAR_CONTROL;
    if (c <= 0x9f) return 0;
    if (c == 0xa0) return CHAR_BLANK | CHAR_HARD_SPACE;
    if (c <= 0xbf) return CHAR_PUNCTUATION;
    if (c == 0xd7) return CHAR_PUNCTUATION;
    if (c <= 0xde) return CHAR_UPPER;
    if (c == 0xf7) return CHAR_PUNCTUATION;
    return CHAR_LOWER;
}

constexpr char_classes make_char_classes()
{
    char_classes classes{};
    for (u32 c = 0; c < 256; ++c) {
        classes.entries[c] = class_of(c);
    }
    return classes;
}

// The u8 cast matters because char may be signed: byte 0xa0 must index entry 160, not a negative
// one. The zero byte is not blank, so scans over blanks stop at a terminator.
bool is_blank(char c) { return (char_class_table.entries[u8(c)] & CHAR_BLANK) != 0; }

constexpr u16 QUOTE = 0x22;
constexpr char QUOTE_CHAR = '"';

// Load options may lie at any byte address (OptionalData of a load-option
// record follows a device path of any length).
u16 unit_at(u64 address, u64 index) { return read_physical<u16>(address + 2 * index); }

bool is_high_surrogate(u32 unit) { return unit >= 0xd800 && unit <= 0xdbff; }
bool is_low_surrogate(u32 unit) { return unit >= 0xdc00 && unit <= 0xdfff; }

// Bytes of UTF-8 the command line takes, after the cut at 2047 bytes.
u64 measured_cmdline_bytes(u64 options, u64 units)
{
    u64 bytes = 0;
    // Length up to the latest unquoted blank. Cutting there drops the whole option that crosses
    // the limit; with no such blank the cut is 0 and the command line comes out empty.
    u64 cut = 0;
    bool quoted = false;
    for (u64 i = 0; i < units; ++i) {
        u16 unit = unit_at(options, i);
        if (unit == 0 || unit == '\n') {
            break;
        }
        if (unit == QUOTE) {
            quoted = !quoted;
            bytes += 1;
        } else if (unit < 0x80) {
            if (!quoted && is_blank(char(unit))) {
                cut = bytes;
            }
            bytes += 1;
        } else if (unit < 0x800) {
            bytes += 2;
        } else if (is_high_surrogate(unit)) {
            // A high surrogate in the last unit has no partner to read, so it is dropped.
            if (i + 1 == units) {
                break;
            }
            if (is_low_surrogate(unit_at(options, i + 1))) {
                bytes += 4;
                ++i;
            } else {
                bytes += 3;
            }
        } else {
            bytes += 3;
        }
        if (bytes > COMMAND_LINE_LIMIT) {
            stub_log("\0013ERROR: Command line is too long: truncated to %d bytes\n", int(cut));
            return cut;
        }
    }
    return bytes;
}

// Reads the record's bytes only inside [0, size).
struct byte_window {
    u64 base;
    u32 size;
    u16 u16_at(u32 offset) const { return read_physical<u16>(base + offset); }
    u32 u32_at(u32 offset) const { return read_physical<u32>(base + offset); }
    u8 u8_at(u32 offset) const { return read_physical<u8>(base + offset); }
};

constexpr u32 LOAD_OPTION_ALLOWED_ATTRIBUTES = 0x00001f09;
constexpr u32 LOAD_OPTION_DESCRIPTION_OFFSET = 6;

}  // namespace

const char_classes char_class_table = make_char_classes();

// Some firmware passes a whole EFI_LOAD_OPTION instead of its optional data. Pointer and size
// change only after attributes, description and device path all check out; otherwise the bytes are
// taken as plain text. A 20-byte record with a one-letter description (4 bytes) and just an end
// node (4 bytes) has path_start 10 and ends the walk at 14, so the last 6 bytes remain.
void unwrap_load_option(u64* options, u32* size)
{
    if (*options == 0 || *size < LOAD_OPTION_DESCRIPTION_OFFSET) {
        return;
    }
    const byte_window record{*options, *size};
    if ((record.u32_at(0) & ~LOAD_OPTION_ALLOWED_ATTRIBUTES) != 0) {
        return;
    }
    u16 path_list_length = record.u16_at(4);

    // Description: a zero unit, every unit read lying inside the record.
    u32 position = LOAD_OPTION_DESCRIPTION_OFFSET;
    for (;;) {
        // position never exceeds the size, so this subtraction cannot wrap.
        if (record.size - position < 2) {
            return;
        }
        u16 unit = record.u16_at(position);
        position += 2;
        if (unit == 0) {
            break;
        }
    }
    const u32 path_start = position;

    // FilePathList: whole nodes up to the end-of-entire-path node.
    for (;;) {
        u32 remaining = record.size - position;
        if (remaining < 4) {
            return;
        }
        u16 length = record.u16_at(position + 2);
        // A length under 4 does not even cover the node's own header, and 0 would keep the loop in
        // place for ever.
        if (length < 4 || length > remaining) {
            return;
        }
        bool end = (record.u8_at(position) & 0x7f) == DEVICE_PATH_TYPE_END &&
                   record.u8_at(position + 1) == DEVICE_PATH_SUBTYPE_END_ENTIRE;
        position += length;
        if (end) {
            break;
        }
    }
    if (position - path_start != path_list_length) {
        return;
    }

    if (position == record.size) {
        *options = 0;
        *size = 0;
    } else {
        *options = record.base + position;
        *size = record.size - position;
    }
    if (!load_option_warned) {
        load_option_warned = 1;
        stub_log("\0014WARNING: [Firmware Bug]: LoadOptions is an EFI_LOAD_OPTION descriptor\n");
    }
    if (!optional_data_warned) {
        optional_data_warned = 1;
        stub_log("\0014WARNING: [Firmware Bug]: Using OptionalData as a workaround\n");
    }
}

u64 load_options_to_cmdline(u64 loaded_image)
{
    u64 options = fw_member<efi_loaded_image_layout>(loaded_image, [](auto& t) { return t.load_options; });
    u32 size = u32(fw_member<efi_loaded_image_layout>(loaded_image, [](auto& t) { return t.load_options_size; }));
    if (size != 0) {
        // Measured before unwrapping, so the measurement covers the bytes exactly as the firmware
        // passed them.
        measure_tagged_data(options, size, MEASURE_ROW_LOAD_OPTIONS);
    }
    unwrap_load_option(&options, &size);

    u64 units = options == 0 ? 0 : size / 2;
    u64 bytes = measured_cmdline_bytes(options, units);
    u64 cmdline = 0;
    // The extra byte is for the terminator. The buffer passes to the caller, and 0 reports that
    // the allocation failed.
    if (efi_failed(efi_allocate_pool(EfiLoaderData, bytes + 1, &cmdline))) {
        return 0;
    }
    // The conversion reads only the measured units: the firmware's options
    // need not end in a zero unit.
    convert_utf16_units(reinterpret_cast<char*>(cmdline), bytes + 1, options, units, u32(bytes));
    return cmdline;
}

// ---- option parsing ----

const char* skip_blanks(const char* text)
{
    while (is_blank(*text)) {
        ++text;
    }
    return text;
}

char* skip_blanks(char* text) { return const_cast<char*>(skip_blanks(static_cast<const char*>(text))); }

bool has_prefix(const char* text, const char* prefix)
{
    return boot::strncmp(text, prefix, boot::strlen(prefix)) == 0;
}

// Matches whole items between commas only: "debug" is found in "novamap,debug" but not in
// "debugger". Reading list[length] stays inside the string because the characters before it have
// just matched.
bool list_contains(const char* list, const char* item)
{
    size_t length = boot::strlen(item);
    while (*list != '\0') {
        if (boot::strncmp(list, item, length) == 0 && (list[length] == ',' || list[length] == '\0')) {
            return true;
        }
        const char* comma = boot::strchr(list, ',');
        if (comma == nullptr) {
            return false;
        }
        list = comma + 1;
    }
    return false;
}

// Splits one parameter in place and returns the start of the next, so the text must be writable.
// In efi="debug,novamap" quiet the = is at 3 and the scan stops at the blank at 19. The value
// starts at 5, behind the opening quote, and zeros replace the characters at 3, 18 and 19.
char* next_param(char* position, char** name, char** value)
{
    bool quoted = false;
    bool in_quote = false;
    if (*position == QUOTE_CHAR) {
        ++position;
        quoted = true;
        in_quote = true;
    }
    size_t separator = 0;
    size_t i = 0;
    for (; position[i] != '\0'; ++i) {
        if (is_blank(position[i]) && !in_quote) {
            break;
        }
        // Separator 0 stands for none found yet, so a leading = stays part of the name and only
        // the first later one splits.
        if (separator == 0 && position[i] == '=') {
            separator = i;
        } else if (position[i] == QUOTE_CHAR) {
            in_quote = !in_quote;
        }
    }

    *name = position;
    if (separator == 0) {
        *value = nullptr;
    } else {
        position[separator] = '\0';
        *value = position + separator + 1;
        if (**value == QUOTE_CHAR) {
            ++*value;
            if (position[i - 1] == QUOTE_CHAR) {
                position[i - 1] = '\0';
            }
        }
    }
    // Covers quotes around the whole parameter, as in "name=a b", whose opening quote was skipped
    // above.
    if (quoted && i > 0 && position[i - 1] == QUOTE_CHAR) {
        position[i - 1] = '\0';
    }

    char* next = position + i;
    if (*next != '\0') {
        *next = '\0';
        ++next;
    }
    return skip_blanks(next);
}

namespace {

void apply_efi_items(const char* list)
{
    // Assigned either way, so a later efi= list without nochunk clears it, while novamap stays set
    // once seen.
    whole_file_reads = list_contains(list, "nochunk") ? 1 : 0;
    if (list_contains(list, "novamap")) {
        novamap_requested = 1;
    }
    spare_efi_flag = 0;
    if (list_contains(list, "disable_early_pci_dma")) {
        quiesce_pci = 1;
    }
    // Tested second, so it wins when both items are in one list, whatever their order.
    if (list_contains(list, "no_disable_early_pci_dma")) {
        quiesce_pci = 0;
    }
    if (list_contains(list, "debug")) {
        stub_loglevel = 10;
    }
}

void apply_option(const char* name, const char* value)
{
    if (boot::strcmp(name, "nokaslr") == 0) {
        nokaslr_requested = 1;
    } else if (boot::strcmp(name, "quiet") == 0) {
        stub_loglevel = 4;
    } else if (boot::strcmp(name, "noinitrd") == 0) {
        skip_initrd = 1;
    } else if (boot::strcmp(name, "no5lvl") == 0) {
        no5lvl_requested = 1;
    } else if (value == nullptr) {
        // The options below need a value.
    } else if (boot::strcmp(name, "mem_encrypt") == 0) {
        if (list_contains(value, "on")) {
            mem_encrypt_request = 1;
        } else if (list_contains(value, "off")) {
            mem_encrypt_request = -1;
        }
    } else if (boot::strcmp(name, "efi") == 0) {
        apply_efi_items(value);
    } else if (boot::strcmp(name, "video") == 0 && has_prefix(value, "efifb:")) {
        parse_efifb_options(value + 6);
    }
}

}  // namespace

efi_status parse_stub_options(const char* cmdline)
{
    if (cmdline == nullptr) {
        return EFI_SUCCESS;
    }
    size_t length = boot::strnlen(cmdline, COMMAND_LINE_LIMIT);
    // next_param writes zeros into its text, so the caller's line is copied first. name and value
    // point into the copy and must not be kept once it is freed.
    u64 copy = 0;
    efi_status status = efi_allocate_pool(EfiLoaderData, length + 1, &copy);
    if (efi_failed(status)) {
        return status;
    }
    char* text = reinterpret_cast<char*>(copy);
    boot::memcpy(text, cmdline, length);
    text[length] = '\0';

    for (char* position = skip_blanks(text); *position != '\0';) {
        char* name = nullptr;
        char* value = nullptr;
        position = next_param(position, &name, &value);
        // A bare -- ends the parsing; nothing after it is applied here.
        if (value == nullptr && boot::strcmp(name, "--") == 0) {
            break;
        }
        apply_option(name, value);
    }
    free_pool_ref(&copy);
    return EFI_SUCCESS;
}

u8 read_spare_efi_flag() { return spare_efi_flag ^ 1; }

// Returns 0 for no number, 1 for a number with no comma or - after it, 2 when a comma followed and
// was skipped, and 3 when a - follows, which is left for the caller. For "7,9" it stores 7, leaves
// the position at "9" and returns 2.
int read_option_int(const char** position, int* value)
{
    const char* p = *position;
    if (p == nullptr || *p == '\0') {
        return 0;
    }
    bool negative = *p == '-';
    if (negative) {
        ++p;
    }
    char* end = nullptr;
    u64 number = parse_unsigned(p, &end, 0);
    if (negative) {
        number = 0 - number;
    }
    bool consumed = end != p;
    *position = end;
    if (value != nullptr) {
        *value = int(u32(number));
    }
    if (!consumed) {
        return 0;
    }
    if (*end == ',') {
        *position = end + 1;
        return 2;
    }
    return *end == '-' ? 3 : 1;
}

// Fills values[1] onwards and puts the count in values[0]. With n = 5, "1-3,7" first reads 1 and
// sees a range; 1 and 2 go into slots 1 and 2, the next step reads 3 into slot 3, then 7 goes into
// slot 4, giving 4, 1, 2, 3, 7.
const char* read_option_ints(const char* text, int n, int* values)
{
    // With n = 0 nothing is stored: every value passes through slot 0 and
    // only the count remains there.
    const bool counting = n == 0;
    int slot = 1;
    while (counting || slot < n) {
        int* place = counting ? &values[0] : &values[slot];
        int result = read_option_int(&text, place);
        if (result == 0) {
            break;
        }
        if (result == 3) {
            // A range a-b: a, a+1, ... up to b - 1 go into the slots left;
            // the position stays at b, which the next step reads into the
            // slot after the run.
            int first = *place;
            ++text;
            int last = int(parse_signed(text, nullptr, 0));
            // A descending range ends the list before slot moves on, so its first number is not
            // counted.
            if (last < first) {
                break;
            }
            int room = counting ? 0 : n - slot;
            for (int k = 0; k < last - first && k < room; ++k) {
                values[slot + k] = first + k;
            }
            // One less than the run, as the increment below supplies the last step. For 5-5 the
            // two cancel out and the second 5 lands in the same slot.
            slot += last - first - 1;
        }
        ++slot;
        if (result == 1) {
            break;
        }
    }
    values[0] = slot - 1;
    return text;
}

// "64M" gives 64 << 20 = 0x4000000 with the end behind the M. Bits shifted beyond the 64th are
// lost, so "16E" gives 0.
u64 parse_size(const char* text, const char** end)
{
    char* stop = nullptr;
    u64 value = parse_unsigned(text, &stop, 0);
    unsigned shift = 0;
    switch (*stop) {
    case 'E': case 'e': shift = 60; break;
    case 'P': case 'p': shift = 50; break;
    case 'T': case 't': shift = 40; break;
    case 'G': case 'g': shift = 30; break;
    case 'M': case 'm': shift = 20; break;
    case 'K': case 'k': shift = 10; break;
    default: break;
    }
    if (shift != 0) {
        value <<= shift;
        ++stop;
    }
    if (end != nullptr) {
        *end = stop;
    }
    return value;
}
