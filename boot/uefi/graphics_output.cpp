// Graphics output selection (see graphics_output.h).
#include "boot/uefi/graphics_output.h"

#include "boot/core/string.h"
#include "boot/uefi/boot_services.h"
#include "boot/uefi/memory_services.h"
#include "boot/uefi/stub_log.h"

// Starts zeroed, which is GOP_REQUEST_NONE, so without a recognised option decide_mode keeps the
// current mode. The item parsers write it, and decide_mode, mode_by_number and match_resolution
// read it, so parse_efifb_options has to run before select_graphics_output.
gop_request_record gop_request;

namespace {

// 10000000 microseconds are the 10 seconds that the texts in list_modes promise; change them
// together.
constexpr u64 LIST_WAIT_US = 10000000;
constexpr u32 BIGGEST_32BIT = 0xffffffff;

// ---- option parsing ----

bool ends_item(char c) { return c == ',' || c == '\0'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// parse_unsigned, and whether the number needs more than 32 bits. The
// digits are read again for that: parse_unsigned itself wraps silently, so
// even a number beyond 64 bits is caught.
u64 read_number(const char* text, const char** end, unsigned base, bool* too_large)
{
    // stop is where parse_unsigned gave up; the replay below covers exactly the digits it took, so
    // both agree on where the number ends.
    char* stop = nullptr;
    u64 value = parse_unsigned(text, &stop, base);
    *end = stop;
    const char* digits = text;
    if (base == 0) {
        // Base 0 chose 16 only when "0x" was followed by a digit it took.
        bool hex = stop - text >= 3 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
        // Without a hex prefix a leading 0 means octal: "010" is replayed as 8, "0x10" as 16 and
        // "10" as 10.
        base = hex ? 16 : text[0] == '0' ? 8 : 10;
        digits = hex ? text + 2 : text;
    }
    u64 replay = 0;
    // Leaving the loop once replay is beyond 32 bits keeps replay itself from wrapping:
    // "4294967296" ends with replay one above BIGGEST_32BIT, and further digits are not added.
    for (const char* d = digits; d < stop && replay <= BIGGEST_32BIT; ++d) {
        // For a letter, | 0x20 folds upper to lower case, so 'A' and 'a' both give 10.
        unsigned digit = is_digit(*d) ? unsigned(*d - '0') : unsigned((*d | 0x20) - 'a' + 10);
        replay = replay * base + digit;
    }
    *too_large = *too_large || replay > BIGGEST_32BIT;
    return value;
}

// "mode=N".
bool parse_mode_item(const char* item, const char** next)
{
    // Like the other item parsers, this one writes gop_request only after the whole item has been
    // accepted, so a rejected item leaves an earlier request intact.
    if (boot::strncmp(item, "mode=", 5) != 0) {
        return false;
    }
    const char* end = nullptr;
    bool too_large = false;
    u64 mode = read_number(item + 5, &end, 0, &too_large);
    if (!ends_item(*end)) {
        return false;
    }
    gop_request.kind = GOP_REQUEST_MODE;
    // The mode number shares the width field, and only its low 32 bits are kept; too_large tells a
    // truncated number from a real one.
    gop_request.width = u32(mode);
    gop_request.too_large = too_large;
    *next = end;
    return true;
}

// "WxH", "WxH-rgb", "WxH-bgr" or "WxH-DEPTH".
bool parse_resolution_item(const char* item, const char** next)
{
    if (!is_digit(item[0])) {
        return false;
    }
    // One flag serves both numbers: read_number only ever turns it on, so a width that is too
    // large stays noted while the height is read.
    bool too_large = false;
    const char* p = nullptr;
    u64 width = read_number(item, &p, 10, &too_large);
    // The digit check after 'x' rejects "1024x" and "1024x-rgb" before the height is read.
    if (p[0] != 'x' || !is_digit(p[1])) {
        return false;
    }
    u64 height = read_number(p + 1, &p, 10, &too_large);
    // -1 and 0 are the "any" values that match_resolution skips, so a plain "1024x768" restricts
    // neither format nor depth.
    s32 format = -1;
    u8 depth = 0;
    if (p[0] == '-') {
        if (boot::strncmp(p + 1, "rgb", 3) == 0) {
            format = PixelRedGreenBlueReserved8BitPerColor;
            // Steps over the '-' and the three letters. For an unknown suffix such as "-foo" p
            // stays at the '-', and the ends_item check below rejects the item.
            p += 4;
        } else if (boot::strncmp(p + 1, "bgr", 3) == 0) {
            format = PixelBlueGreenRedReserved8BitPerColor;
            p += 4;
        } else if (is_digit(p[1])) {
            char* stop = nullptr;
            depth = u8(parse_unsigned(p + 1, &stop, 10));
            p = stop;
        }
    }
    if (!ends_item(*p)) {
        return false;
    }
    gop_request.kind = GOP_REQUEST_RESOLUTION;
    gop_request.width = u32(width);
    gop_request.height = u32(height);
    gop_request.pixel_format = format;
    gop_request.depth = depth;
    gop_request.too_large = too_large;
    *next = p;
    return true;
}

bool parse_word_item(const char* item, const char* word, u32 kind, const char** next)
{
    size_t length = boot::strlen(word);
    // The ends_item test makes this a whole-word match: "list,auto" matches "list", but "listing"
    // does not.
    if (boot::strncmp(item, word, length) != 0 || !ends_item(item[length])) {
        return false;
    }
    gop_request.kind = kind;
    *next = item + length;
    return true;
}

// ---- firmware structures ----

u64 output_mode(u64 output)
{
    return fw_member<efi_graphics_output_layout>(output, [](auto& t) { return t.mode; });
}

// This and the next accessors read the firmware's mode structure afresh on each call. SetMode
// updates that structure, so values read before a switch must not be reused after it.
u32 max_mode_of(u64 mode) { return u32(fw_member<efi_graphics_output_mode_layout>(mode, [](auto& t) { return t.max_mode; })); }
u32 current_mode_of(u64 mode) { return u32(fw_member<efi_graphics_output_mode_layout>(mode, [](auto& t) { return t.mode; })); }

const efi_graphics_mode_information* mode_info_of(u64 mode)
{
    u64 info = fw_member<efi_graphics_output_mode_layout>(mode, [](auto& t) { return t.info; });
    return reinterpret_cast<const efi_graphics_mode_information*>(info);
}

u64 frame_buffer_of(u64 mode)
{
    return fw_member<efi_graphics_output_mode_layout>(mode, [](auto& t) { return t.frame_buffer_base; });
}

// QueryMode into a pool buffer the firmware allocates; *info is usable
// only on success.
efi_status query_mode(u64 output, u32 mode, u64* info)
{
    // QueryMode requires a place for the size of the information; the callers need only the
    // buffer, so the size is dropped.
    u64 size = 0;
    *info = 0;
    // output is passed twice: first to find the function, then as the protocol's own first
    // argument.
    return fw_call<efi_graphics_output_layout>(output, [](auto& t) { return t.query_mode; }, output, mode, &size,
                                               info);
}

efi_status set_mode(u64 output, u32 mode)
{
    return fw_call<efi_graphics_output_layout>(output, [](auto& t) { return t.set_mode; }, output, mode);
}

const efi_graphics_mode_information* as_info(u64 address)
{
    return reinterpret_cast<const efi_graphics_mode_information*>(address);
}

// Relies on the order of the UEFI enumeration: RGB, BGR and bit mask (0 to 2) come before
// PixelBltOnly (3), which has no linear framebuffer.
bool usable_format(s32 pixel_format) { return pixel_format <= PixelBitMask; }

// ---- choosing ----

// The first usable output that is the console's output device, else the
// first usable one; 0 when none is usable.
u64 choose_output(u64 handles, u64 count)
{
    // Remembers the fallback while the loop goes on looking for an output whose handle also
    // carries the console device GUID.
    u64 first_usable = 0;
    for (u64 i = 0; i < count; ++i) {
        efi_handle handle = efi_handle_at(handles, i);
        u64 output = 0;
        if (efi_failed(efi_handle_protocol(handle, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &output)) || output == 0) {
            continue;
        }
        // A current mode without a linear framebuffer (blt-only or an
        // invalid format) leaves nothing to describe.
        if (!usable_format(mode_info_of(output_mode(output))->pixel_format)) {
            continue;
        }
        u64 console = 0;
        // Only the presence of the protocol counts; the interface returned in console is not used.
        // The first usable output that has it ends the search.
        if (!efi_failed(efi_handle_protocol(handle, &EFI_CONSOLE_OUT_DEVICE_GUID, &console))) {
            return output;
        }
        if (first_usable == 0) {
            first_usable = output;
        }
    }
    return first_usable;
}

u32 mode_by_number(u64 output, u32 current, u32 max_mode)
{
    u32 wanted = gop_request.width;
    // too_large is tested first because width holds a truncated number then: "mode=4294967296" is
    // stored as 0 and would otherwise pass for mode 0.
    if (!gop_request.too_large && wanted == current) {
        return current;
    }
    if (gop_request.too_large || wanted >= max_mode) {
        stub_log("\0013ERROR: Requested mode is invalid\n");
        return current;
    }
    u64 info = 0;
    if (efi_failed(query_mode(output, wanted, &info))) {
        // The firmware gave nothing back: there is no information to read
        // or to free.
        stub_log("\0013ERROR: Couldn't get mode information\n");
        return current;
    }
    // The format is read before the buffer is freed; info must not be touched afterwards.
    bool usable = usable_format(as_info(info)->pixel_format);
    free_pool_ref(&info);
    if (!usable) {
        stub_log("\0013ERROR: Invalid PixelFormat\n");
        return current;
    }
    return wanted;
}

void list_modes(u64 output, u32 current, u32 max_mode)
{
    stub_log("Available graphics modes are 0-%u\n", max_mode - 1);
    con_out_utf8("  * = current mode\n  - = unusable mode\n");
    scan_modes(output, print_mode_line, current);
    con_out_utf8("\nPress any key to continue (or wait 10 seconds)\n");
    // Whichever key arrives is ignored: it only ends the wait early.
    efi_input_key key{};
    efi_status status = wait_key_or_timeout(LIST_WAIT_US, &key);
    // Without a working key wait the list would scroll away at once, so a plain stall of the same
    // length takes its place. This also covers EFI_UNSUPPORTED from a missing ConIn.
    if (status != EFI_SUCCESS && status != EFI_TIMEOUT) {
        stub_log("\0013ERROR: Unable to read key, continuing in 10 seconds\n");
        efi_stall(LIST_WAIT_US);
    }
}

u32 decide_mode(u64 output, u32 current, u32 max_mode)
{
    switch (gop_request.kind) {
    case GOP_REQUEST_MODE:
        return mode_by_number(output, current, max_mode);
    case GOP_REQUEST_RESOLUTION:
        // The current mode is tried first, so that a lower-numbered mode with the same resolution
        // does not cause a needless switch. The context of 0 is ignored by match_resolution.
        if (match_resolution(mode_info_of(output_mode(output)), current, 0)) {
            return current;
        }
        // current is passed as the context because scan_modes returns it when nothing matches,
        // which leaves the mode as it is.
        return scan_modes(output, match_resolution, current);
    case GOP_REQUEST_AUTO: {
        largest_mode_pick pick{};
        // prefer_largest never reports a hit, so the scan visits every mode. Its return value is
        // then just the low half of the pick's address and is dropped; the answer is in pick.
        scan_modes(output, prefer_largest, reinterpret_cast<uintptr_t>(&pick));
        return pick.mode;
    }
    case GOP_REQUEST_LIST:
        // Listing never switches the mode; boot goes on in the current one.
        list_modes(output, current, max_mode);
        return current;
    default:
        return current;
    }
}

// Channels of the 8-bit formats: shifts of red, green, blue and reserved.
struct channel_shifts {
    u8 red;
    u8 green;
    u8 blue;
    u8 spare;
};

void describe_framebuffer(u64 output, screen_block* screen)
{
    // Read after any mode switch, so the description fits the mode that is really set, also when
    // SetMode failed.
    u64 mode = output_mode(output);
    const efi_graphics_mode_information& info = *mode_info_of(mode);
    u64 base = frame_buffer_of(mode);
    screen->display_kind = DISPLAY_KIND_EFI_FB;
    screen->fb_width = u16(info.horizontal_resolution);
    screen->fb_height = u16(info.vertical_resolution);
    if (info.pixel_format == PixelBitMask) {
        // Example: masks 0xf800, 0x07e0, 0x001f and 0 give shifts 11, 5 and 0 with 5, 6 and 5
        // bits, hence a depth of 16; with 1024 pixels per scan line that makes 2048 bytes per
        // line.
        mask_span(info.red_mask, &screen->red_shift, &screen->red_bits);
        mask_span(info.green_mask, &screen->green_shift, &screen->green_bits);
        mask_span(info.blue_mask, &screen->blue_shift, &screen->blue_bits);
        mask_span(info.reserved_mask, &screen->spare_shift, &screen->spare_bits);
        u32 depth = u32(screen->red_bits) + screen->green_bits + screen->blue_bits + screen->spare_bits;
        screen->fb_depth = u16(depth);
        // Uses pixels per scan line rather than the visible width, since firmware may pad each
        // line.
        screen->fb_line_bytes = u16(depth * info.pixels_per_scan_line / 8);
    } else {
        // Any format other than 0 and 2 is described like format 1.
        channel_shifts shifts = info.pixel_format == PixelRedGreenBlueReserved8BitPerColor
                                    ? channel_shifts{0, 8, 16, 24}
                                    : channel_shifts{16, 8, 0, 24};
        screen->red_bits = screen->green_bits = screen->blue_bits = screen->spare_bits = 8;
        screen->red_shift = shifts.red;
        screen->green_shift = shifts.green;
        screen->blue_shift = shifts.blue;
        screen->spare_shift = shifts.spare;
        screen->fb_depth = 32;
        screen->fb_line_bytes = u16(info.pixels_per_scan_line * 4);
    }
    // The firmware's FrameBufferSize is not used: the kernel proper reads
    // the size as height x line length.
    screen->fb_size = u32(screen->fb_height) * screen->fb_line_bytes;
    screen->fb_base_low = u32(base);
    screen->fb_base_high = u32(base >> 32);
    // The flag tells the reader that fb_base_high matters. A base of 0x4000000000 is split into
    // low 0 and high 0x40 and sets it; a base below 4 GiB does not.
    screen->fb_caps = FB_CAP_FROM_FIRMWARE | (screen->fb_base_high != 0 ? FB_CAP_BASE_HIGH_VALID : 0);
    screen->fb_pages = 1;
}

}  // namespace

void parse_efifb_options(const char* list)
{
    const char* item = list;
    // Each round consumes at least one character, even for an empty item as in ",,". Later items
    // overwrite earlier ones, so "mode=3,auto" ends as GOP_REQUEST_AUTO.
    while (*item != '\0') {
        const char* next = nullptr;
        if (parse_mode_item(item, &next) || parse_resolution_item(item, &next) ||
            parse_word_item(item, "auto", GOP_REQUEST_AUTO, &next) ||
            parse_word_item(item, "list", GOP_REQUEST_LIST, &next)) {
            item = *next == ',' ? next + 1 : next;
            continue;
        }
        // An item no parser accepts is skipped silently up to its comma, and parsing goes on with
        // the next one.
        while (*item != '\0' && *item != ',') {
            ++item;
        }
        if (*item == ',') {
            ++item;
        }
    }
}

efi_status select_graphics_output(screen_block* screen)
{
    u64 count = 0;
    u64 handles = 0;
    // On success the handle array is a pool buffer that belongs to the stub, and both exits below
    // free it. output is an interface of the firmware, not part of that buffer.
    efi_status status = efi_locate_handle_buffer(ByProtocol, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &count, &handles);
    if (efi_failed(status)) {
        return status;
    }
    u64 output = choose_output(handles, count);
    if (output == 0) {
        free_pool_ref(&handles);
        return EFI_NOT_FOUND;
    }
    u64 mode = output_mode(output);
    u32 current = current_mode_of(mode);
    u32 decided = decide_mode(output, current, max_mode_of(mode));
    // SetMode clears the screen, so it is called only for a real change. A failure is merely
    // logged, because the mode still set can be described just as well.
    if (decided != current_mode_of(mode) && efi_failed(set_mode(output, decided))) {
        stub_log("\0013ERROR: Failed to set requested mode\n");
    }
    describe_framebuffer(output, screen);
    free_pool_ref(&handles);
    return EFI_SUCCESS;
}

u32 scan_modes(u64 graphics_output, mode_predicate predicate, u64 context)
{
    // context has two roles: it is handed to the predicate, and its low 32 bits are the result
    // when no mode hits.
    u32 max_mode = max_mode_of(output_mode(graphics_output));
    for (u32 mode = 0; mode < max_mode; ++mode) {
        u64 info = 0;
        if (efi_failed(query_mode(graphics_output, mode, &info))) {
            continue;
        }
        bool hit = predicate(as_info(info), mode, context);
        // Freed before hit is acted on, so the early return leaks nothing; a predicate must not
        // keep the info pointer.
        free_pool_ref(&info);
        if (hit) {
            return mode;
        }
    }
    return u32(context);
}

bool match_resolution(const efi_graphics_mode_information* info, u32, u64)
{
    const gop_request_record& r = gop_request;
    // too_large comes first because the stored numbers are truncated: a width of 4294968320 is
    // kept as 1024 and would match a mode nobody asked for.
    return !r.too_large && usable_format(info->pixel_format) && info->horizontal_resolution == r.width &&
           info->vertical_resolution == r.height && (r.pixel_format < 0 || r.pixel_format == info->pixel_format) &&
           (r.depth == 0 || r.depth == mode_pixel_depth(info->pixel_format, info->red_mask, info->green_mask,
                                                        info->blue_mask, info->reserved_mask));
}

bool prefer_largest(const efi_graphics_mode_information* info, u32 mode, u64 context)
{
    auto* pick = reinterpret_cast<largest_mode_pick*>(context);
    if (!usable_format(info->pixel_format)) {
        return false;
    }
    u32 area = info->horizontal_resolution * info->vertical_resolution;
    u8 depth = mode_pixel_depth(info->pixel_format, info->red_mask, info->green_mask, info->blue_mask,
                                info->reserved_mask);
    // The comparisons are strict, so among equal modes the lowest number stays. 1920x1080 (2073600
    // pixels) replaces 1280x1024 (1310720), whatever their depths.
    if (area > pick->area || (area == pick->area && depth > pick->depth)) {
        *pick = largest_mode_pick{mode, area, depth};
    }
    return false;
}

bool print_mode_line(const efi_graphics_mode_information* info, u32 mode, u64 context)
{
    // Stays for format values beyond the ones UEFI defines.
    const char* label = "xxx";
    u8 depth = 0;
    switch (info->pixel_format) {
    case PixelRedGreenBlueReserved8BitPerColor:
        label = "rgb";
        break;
    case PixelBlueGreenRedReserved8BitPerColor:
        label = "bgr";
        break;
    case PixelBitMask:
        label = "";
        depth = mode_pixel_depth(info->pixel_format, info->red_mask, info->green_mask, info->blue_mask,
                                 info->reserved_mask);
        break;
    case PixelBltOnly:
        label = "blt";
        break;
    default:
        break;
    }
    // depth is nonzero only for bit-mask modes, and by printf rules a zero with precision 0 prints
    // nothing: a line ends in "-rgb" or, for a mask mode, in "-16". The '-' mark is set for the
    // formats usable_format refuses.
    stub_log("Mode %3u %c%c: Resolution %ux%u-%s%.0hhu\n", mode, mode == u32(context) ? '*' : ' ',
             info->pixel_format >= PixelBltOnly ? '-' : ' ', info->horizontal_resolution,
             info->vertical_resolution, label, depth);
    return false;
}

u8 mode_pixel_depth(s32 pixel_format, u32 red, u32 green, u32 blue, u32 reserved)
{
    if (pixel_format != PixelBitMask) {
        return 32;
    }
    u8 lowest = 0;
    u8 width = 0;
    // The span of the union includes gaps between the channels: 0xf800, 0x07e0 and 0x001f join to
    // 0xffff, which gives 16.
    mask_span(red | green | blue | reserved, &lowest, &width);
    return width;
}

void mask_span(u32 mask, u8* lowest, u8* width)
{
    // With no bit set the two searches below would run past the ends of the mask, so zero is
    // answered here.
    if (mask == 0) {
        *lowest = 0;
        *width = 0;
        return;
    }
    u8 low = 0;
    while ((mask & (1u << low)) == 0) {
        ++low;
    }
    // Searching down from bit 31 finds the highest set bit: for 0x00ff0000 low is 16 and high 23,
    // so the width is 8. Holes inside the mask count as part of it.
    u8 high = 31;
    while ((mask & (1u << high)) == 0) {
        --high;
    }
    *lowest = low;
    *width = u8(high - low + 1);
}

efi_status wait_key_or_timeout(u64 timeout_us, efi_input_key* key)
{
    u64 con_in = fw_member<efi_system_table_layout>(fw_systab, [](auto& t) { return t.con_in; });
    if (con_in == 0) {
        return EFI_UNSUPPORTED;
    }
    u64 timer = 0;
    // A plain timer event without a notify function is enough, since it is only waited on. From
    // here on each exit has to close it.
    efi_status status = efi_create_event(EVT_TIMER, 0, &timer);
    if (efi_failed(status)) {
        return status;
    }
    // The firmware counts in 100 ns units.
    status = efi_set_timer(timer, TimerRelative, timeout_us * 10);
    if (efi_failed(status)) {
        // The event is the stub's: it goes back whatever the timer did.
        efi_close_event(timer);
        return status;
    }
    // The order matters: index 0 is the key and index 1 the timer, and the result below is chosen
    // by that index.
    const u64 events[2] = {fw_member<efi_simple_text_input_layout>(con_in, [](auto& t) { return t.wait_for_key; }),
                           timer};
    u64 index = 0;
    status = efi_wait_for_event(2, events, &index);
    if (!efi_failed(status)) {
        // A signalled key event still has to be read; the status of ReadKeyStroke goes to the
        // caller as it is.
        status = index == 1 ? EFI_TIMEOUT
                            : fw_call<efi_simple_text_input_layout>(
                                  con_in, [](auto& t) { return t.read_key_stroke; }, con_in, key);
    }
    efi_close_event(timer);
    return status;
}
