/*
 * Brings the initrd into memory and publishes its address and size as a configuration table.
 * fetch_initrd asks a LoadFile2 provider first and turns to the files named by "initrd=" in the
 * image's load options only when there is no provider. For those, load_option_files finds one name
 * after another and load_one_file opens, measures and reads each file. A joined_files carries the
 * buffer between them, so several files end up back to back in one run of pages. Until the table
 * is installed, a failure frees the pages already taken.
 */
#include "boot/uefi/file_loading.h"

#include "boot/core/physical_memory.h"
#include "boot/core/string.h"
#include "boot/uefi/boot_services.h"
#include "boot/uefi/held_allocations.h"
#include "boot/uefi/measurements.h"
#include "boot/uefi/memory_services.h"
#include "boot/uefi/stub_log.h"
#include "boot/uefi/stub_options.h"

// The path under which an initrd provider registers itself: a vendor node of 4 + 16 = 20 bytes,
// header and GUID, closed by a 4-byte end node.
const initrd_media_device_path initrd_media_path = {
    {DEVICE_PATH_TYPE_MEDIA, DEVICE_PATH_SUBTYPE_VENDOR_MEDIA, 20},
    TESQA_EFI_INITRD_MEDIA_GUID,
    {DEVICE_PATH_TYPE_END, DEVICE_PATH_SUBTYPE_END_ENTIRE, 4},
};

// Kept between names; while it is 0, open_volume_for looks the protocol up again.
u64 text_devpath_proto;

namespace {

constexpr u16 INITRD_PREFIX[] = {'i', 'n', 'i', 't', 'r', 'd', '=', 0};
// Seven UTF-16 units without the terminator, which would otherwise have to match in the options as
// well.
constexpr u32 INITRD_PREFIX_BYTES = 14;

// ---- firmware protocol members ----

efi_status open_volume(u64 file_system, u64* root)
{
    *root = 0;
    return fw_call<efi_simple_file_system_layout>(file_system, [](auto& t) { return t.open_volume; }, file_system,
                                                  root);
}

void close_file(u64 file)
{
    fw_call<efi_file_layout>(file, [](auto& t) { return t.close; }, file);
}

efi_status open_file(u64 root, const u16* name, u64* file)
{
    *file = 0;
    // The open mode and the attributes are UINT64 on both firmware widths, so they are marked
    // apart from the word-sized arguments.
    return fw_call<efi_file_layout>(root, [](auto& t) { return t.open; }, root, file, name,
                                    fw_u64{EFI_FILE_MODE_READ}, fw_u64{0});
}

efi_status file_size_of(u64 file, u64* size)
{
    // Has to hold the fixed part and the file name behind it; if the name does not fit, get_info
    // fails and *size stays as it was. The alignment suits the u64 members read from it.
    alignas(8) u8 info[FILE_INFO_BUFFER_BYTES];
    u64 info_size = sizeof(info);
    efi_status status =
        fw_call<efi_file_layout>(file, [](auto& t) { return t.get_info; }, file, &EFI_FILE_INFO_ID, &info_size, info);
    if (!efi_failed(status)) {
        *size = reinterpret_cast<const efi_file_info*>(info)->file_size;
    }
    return status;
}

efi_status read_file(u64 file, u64* size, u64 buffer)
{
    // *size goes in as the bytes wanted and comes back as the bytes read.
    return fw_call<efi_file_layout>(file, [](auto& t) { return t.read; }, file, size, buffer);
}

efi_status load_file2(u64 protocol, u64 path, u64* size, u64 buffer)
{
    // The false is BootPolicy, which LoadFile2 requires to be false. A zero buffer asks for the
    // size only.
    return fw_call<efi_load_file2_layout>(protocol, [](auto& t) { return t.load_file; }, protocol, path, false,
                                          size, buffer);
}

u16 unit_at(u64 text, u64 index) { return read_physical<u16>(text + 2 * index); }

// ---- one file of load_option_files ----

// What load_option_files holds between files.
struct joined_files {
    u64 buffer = 0;  // pages holding the files read so far
    u64 total = 0;   // bytes of them
    u64 held = 0;    // the size the buffer's pages were allocated for
    // The image's device has no file system: its EFI_UNSUPPORTED means "no
    // files", unlike that status from any other step.
    bool no_file_system = false;
};

// The volume a name lives on: the text device path's file system when the
// firmware can convert the name, else the image's own device. On a file
// path the name is replaced by the path's file name.
efi_status open_volume_for(u64 loaded_image, u16* name, u64* root, bool* no_file_system)
{
    if (text_devpath_proto == 0) {
        // The status is not looked at; the test below goes by whether an address came back.
        efi_locate_protocol(&EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID, &text_devpath_proto);
    }
    if (text_devpath_proto != 0) {
        u64 path = fw_call_value<efi_device_path_from_text_layout>(
            text_devpath_proto, [](auto& t) { return t.convert_text_to_device_path; }, name);
        efi_handle device = 0;
        u64 file_system = 0;
        // efi_locate_device_path moves path past the part that matched the device, so afterwards
        // it points to the file path node. A bare name such as initrd.img has no device part and
        // ends up on the image's own device.
        if (path != 0 && !efi_failed(efi_locate_device_path(&EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &path, &device)) &&
            !efi_failed(efi_handle_protocol(device, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &file_system))) {
            const auto* node = static_cast<const efi_device_path_node*>(physical_bytes(path, sizeof(efi_device_path_node)));
            if (node->type != DEVICE_PATH_TYPE_MEDIA || node->sub_type != DEVICE_PATH_SUBTYPE_FILE_PATH) {
                stub_log("\0014WARNING: Unexpected device path node type: (%x, %x)\n", node->type, node->sub_type);
                return EFI_LOAD_ERROR;
            }
            // The node's name may lack its terminator: at most 255 units are
            // taken and the name always ends in a zero unit.
            u32 bytes = node->length >= 4 ? node->length - 4u : 0;
            if (bytes > FILE_PATH_NAME_BYTES_MAX) {
                bytes = FILE_PATH_NAME_BYTES_MAX;
            }
            u32 units = bytes / 2 < FILE_NAME_UNITS - 1 ? bytes / 2 : FILE_NAME_UNITS - 1;
            for (u32 i = 0; i < units; ++i) {
                name[i] = unit_at(path + sizeof(efi_device_path_node), i);
            }
            name[units] = 0;
            efi_status status = open_volume(file_system, root);
            if (!efi_failed(status)) {
                return EFI_SUCCESS;
            }
            stub_log("\0013ERROR: Failed to open volume\n");
            // These two fall through to the image's own device, where the name already taken from
            // the path is used.
            if (status != EFI_UNSUPPORTED && status != EFI_NOT_FOUND) {
                return status;
            }
        }
    }

    u64 device = fw_member<efi_loaded_image_layout>(loaded_image, [](auto& t) { return t.device_handle; });
    u64 file_system = 0;
    efi_status status = efi_handle_protocol(device, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &file_system);
    if (efi_failed(status)) {
        stub_log("\0013ERROR: Failed to handle fs_proto\n");
        *no_file_system = status == EFI_UNSUPPORTED;
        return status;
    }
    status = open_volume(file_system, root);
    if (efi_failed(status)) {
        stub_log("\0013ERROR: Failed to open volume\n");
    }
    return status;
}

// Room for `needed` bytes in one run of pages, the files read so far moved
// into it when the run grows.
efi_status make_room(joined_files& files, u64 needed, u64 soft_limit, u64 hard_limit)
{
    // Both counts are rounded up to pages, so a file that fits the last page's rest needs no new
    // run: with 5000 bytes held, growing to 8000 stays at two pages, while 9000 needs a third. An
    // empty first file needs no pages and leaves the buffer at 0.
    u64 pages_now = (files.total + EFI_PAGE_SIZE - 1) / EFI_PAGE_SIZE;
    u64 pages_needed = needed / EFI_PAGE_SIZE + (needed % EFI_PAGE_SIZE != 0 ? 1 : 0);
    if (pages_needed <= pages_now) {
        return EFI_SUCCESS;
    }
    u64 grown = 0;
    efi_status status;
    if (soft_limit < hard_limit) {
        status = alloc_pages_max(needed, &grown, soft_limit);
        // Only a lack of memory below the soft limit opens the range up to the hard limit; other
        // errors are returned.
        if (status == EFI_OUT_OF_RESOURCES) {
            status = alloc_pages_max(needed, &grown, hard_limit);
        }
    } else {
        status = alloc_pages_max(needed, &grown, hard_limit);
    }
    if (efi_failed(status)) {
        return status;
    }
    // The old pages are freed only after the copy, and by the size they were allocated for, which
    // may differ from total.
    if (files.buffer != 0) {
        boot::memcpy(physical_bytes(grown, files.total), physical_bytes(files.buffer, files.total), files.total);
        free_pages_span(files.held, files.buffer);
    }
    files.buffer = grown;
    files.held = needed;
    return EFI_SUCCESS;
}

// Reads the whole file to buffer + total, in requests of at most `chunk`.
efi_status read_whole_file(u64 file, u64 destination, u64 size)
{
    // With whole_file_reads set the limit is never reached, so the first request asks for the
    // whole file.
    const u64 chunk = whole_file_reads ? ~0ull : FILE_READ_CHUNK;
    while (size != 0) {
        u64 asked = size < chunk ? size : chunk;
        // Passed in as the request and overwritten with the bytes read; a short read just leads to
        // another round.
        u64 got = asked;
        efi_status status = read_file(file, &got, destination);
        if (efi_failed(status)) {
            return status;
        }
        // A read that succeeds with nothing (or more than was asked for)
        // would never finish the file.
        if (got == 0 || got > asked) {
            return EFI_LOAD_ERROR;
        }
        destination += got;
        size -= got;
    }
    return EFI_SUCCESS;
}

// Step e to i for one name: the file joins `files` or the status says why
// not; everything opened here is closed again.
efi_status load_one_file(u64 loaded_image, u16* name, joined_files& files, u64 soft_limit, u64 hard_limit)
{
    u64 root = 0;
    efi_status status = open_volume_for(loaded_image, name, &root, &files.no_file_system);
    if (efi_failed(status)) {
        return status;
    }
    for (u32 i = 0; name[i] != 0; ++i) {
        // UEFI file names separate directories with a backslash, so "boot/initrd.img" is opened as
        // "boot\initrd.img".
        if (name[i] == '/') {
            name[i] = '\\';
        }
    }
    u64 file = 0;
    status = open_file(root, name, &file);
    if (efi_failed(status)) {
        stub_log("\0013ERROR: Failed to open file: %ls\n", name);
        // The file did not open, so the volume's root is the only handle to close.
        close_file(root);
        return status;
    }
    u64 file_size = 0;
    status = file_size_of(file, &file_size);
    if (efi_failed(status)) {
        stub_log("\0013ERROR: Failed to get file info\n");
    } else {
        // A file size that would wrap the total, or its page rounding, can
        // never be held in memory.
        u64 new_total = files.total + file_size;
        // The first test catches a sum that wrapped; the second keeps the page rounding in
        // make_room from wrapping.
        status = new_total < files.total || new_total > ~0ull - EFI_PAGE_SIZE
                     ? EFI_OUT_OF_RESOURCES
                     : make_room(files, new_total, soft_limit, hard_limit);
        if (efi_failed(status)) {
            stub_log("\0013ERROR: Failed to allocate memory for files\n");
        } else {
            // Computed after make_room, which may have moved the buffer.
            status = read_whole_file(file, files.buffer + files.total, file_size);
            if (efi_failed(status)) {
                stub_log("\0013ERROR: Failed to read file\n");
            } else {
                // Counted only once the file is read completely, so total never covers a partial
                // file.
                files.total = new_total;
            }
        }
    }
    close_file(file);
    close_file(root);
    return status;
}

}  // namespace

efi_status load_option_files(u64 loaded_image, const u16* prefix, u32 prefix_bytes, u64 soft_limit,
                             u64 hard_limit, u64* address, u64* size, bool* no_file_system)
{
    if (address == nullptr || size == nullptr) {
        return EFI_INVALID_PARAMETER;
    }
    u64 options = fw_member<efi_loaded_image_layout>(loaded_image, [](auto& t) { return t.load_options; });
    u32 options_size = u32(fw_member<efi_loaded_image_layout>(loaded_image, [](auto& t) { return t.load_options_size; }));
    // Receives both values by address and may change them, so the character count has to be taken
    // after it.
    unwrap_load_option(&options, &options_size);
    // Bytes to UTF-16 units; an odd last byte is dropped, so 15 bytes give 7.
    const u64 chars = options == 0 ? 0 : options_size / 2;
    const u64 prefix_chars = prefix_bytes / 2;

    joined_files files;
    u64 start = 0;
    for (;;) {
        // The first occurrence with at least one character after it.
        u64 found = ~0ull;
        // The strict comparison demands a character after the prefix: options of just "initrd="
        // have chars = 7, and 0 + 7 < 7 fails.
        for (u64 i = start; i + prefix_chars < chars; ++i) {
            u64 k = 0;
            while (k < prefix_chars && unit_at(options, i + k) == prefix[k]) {
                ++k;
            }
            if (k == prefix_chars) {
                found = i;
                break;
            }
        }
        if (found == ~0ull) {
            break;
        }

        u64 position = found + prefix_chars;
        // Leading separators are dropped, so "initrd=\boot\img" yields "boot\img", which is opened
        // from the volume's root.
        while (position < chars && (unit_at(options, position) == '/' || unit_at(options, position) == '\\')) {
            ++position;
        }
        u16 name[FILE_NAME_UNITS];
        u32 length = 0;
        // Stops at a zero unit, space or newline, or when the name is full; one place is kept for
        // the terminator.
        while (position < chars && length < FILE_NAME_UNITS - 1) {
            u16 unit = unit_at(options, position);
            if (unit == 0 || unit == ' ' || unit == '\n') {
                ++position;
                break;
            }
            name[length++] = unit;
            ++position;
        }
        name[length] = 0;
        // The next search begins behind this name, so options are taken in the order they appear
        // and no text is scanned twice.
        start = position;

        efi_status status = load_one_file(loaded_image, name, files, soft_limit, hard_limit);
        if (efi_failed(status)) {
            // One failed file discards the ones read before it, and *address and *size are left
            // unwritten.
            free_pages_span(files.held, files.buffer);
            if (no_file_system != nullptr) {
                *no_file_system = files.no_file_system;
            }
            return status;
        }
    }

    *address = files.buffer;
    *size = files.total;
    // No option found and only empty files found look the same to the caller: EFI_NOT_READY.
    return files.total != 0 ? EFI_SUCCESS : EFI_NOT_READY;
}

namespace {

// The initrd in pages of its own: *size the bytes the provider transferred,
// *held the size the pages were allocated for (the announced one).
efi_status initrd_from_load_file2(u64* address, u64* size, u64* held, u64 hard_limit)
{
    // A local copy of the address, because efi_locate_device_path advances it; initrd_media_path
    // itself stays as it is.
    u64 path = reinterpret_cast<uintptr_t>(&initrd_media_path);
    efi_handle device = 0;
    efi_status status = efi_locate_device_path(&EFI_LOAD_FILE2_PROTOCOL_GUID, &path, &device);
    // EFI_NOT_FOUND from here means there is no provider, which is what sends fetch_initrd to the
    // command line.
    if (efi_failed(status)) {
        return status;
    }
    u64 protocol = 0;
    status = efi_handle_protocol(device, &EFI_LOAD_FILE2_PROTOCOL_GUID, &protocol);
    if (efi_failed(status)) {
        return status;
    }
    u64 bytes = 0;
    // With no buffer and a size of 0, a provider with data has to answer that the buffer is too
    // small and store the size needed. Any other answer, success included, counts as a load error.
    if (load_file2(protocol, path, &bytes, 0) != EFI_BUFFER_TOO_SMALL) {
        return EFI_LOAD_ERROR;
    }
    u64 buffer = 0;
    status = alloc_pages_max(bytes, &buffer, hard_limit);
    if (efi_failed(status)) {
        return status;
    }
    // Separate from bytes, since the provider overwrites it while the allocated size is still
    // needed for freeing.
    u64 loaded = bytes;
    if (efi_failed(load_file2(protocol, path, &loaded, buffer))) {
        free_pages_span(bytes, buffer);
        // The provider's own status is replaced, so an EFI_NOT_FOUND at this point cannot be
        // mistaken for a missing provider.
        return EFI_LOAD_ERROR;
    }
    stub_log("\0016Loaded initrd from TESQA_EFI_INITRD_MEDIA_GUID device path\n");
    // On success the provider says how much it transferred; more than
    // there was room for is not believed.
    *address = buffer;
    *size = loaded < bytes ? loaded : bytes;
    *held = bytes;
    return EFI_SUCCESS;
}

efi_status fail_initrd(efi_status status)
{
    // Logs and hands the status back, so callers can report and return in one statement.
    stub_log("\0013ERROR: Failed to load initrd: 0x%lx\n", status);
    return status;
}

}  // namespace

efi_status fetch_initrd(u64 loaded_image, u32 soft_limit, u64 hard_limit, u64* table_place)
{
    if (skip_initrd) {
        return EFI_SUCCESS;
    }
    u64 address = 0;
    u64 size = 0;
    u64 held = 0;
    efi_status status = initrd_from_load_file2(&address, &size, &held, hard_limit);
    // Only a missing provider leads to the options; one that exists but fails ends in fail_initrd
    // below.
    if (status == EFI_NOT_FOUND) {
        // Without a loaded image there are no load options to search, and booting without an
        // initrd is no error.
        if (loaded_image == 0) {
            return EFI_SUCCESS;
        }
        bool no_file_system = false;
        status = load_option_files(loaded_image, INITRD_PREFIX, INITRD_PREFIX_BYTES, soft_limit, hard_limit,
                                   &address, &size, &no_file_system);
        // Both cases mean that no initrd was supplied, so the boot goes on without a table.
        if (no_file_system || status == EFI_NOT_READY) {
            return EFI_SUCCESS;
        }
        if (!efi_failed(status)) {
            stub_log("\0016Loaded initrd from command line option\n");
        }
        // The total rounds up to the same number of pages as the allocation, because make_room
        // takes a new run whenever the page count grows.
        held = size;
    }
    if (efi_failed(status)) {
        return fail_initrd(status);
    }

    // A failed measurement does not stop the boot; it only leaves out the message.
    if (size != 0 && !efi_failed(measure_tagged_data(address, size, MEASURE_ROW_INITRD))) {
        stub_log("\0016Measured initrd data into PCR 9\n");
    }
    u64 table = 0;
    status = efi_allocate_pool(EfiLoaderData, sizeof(initrd_table), &table);
    if (efi_failed(status)) {
        free_pages_span(held, address);
        return fail_initrd(status);
    }
    auto* entry = reinterpret_cast<initrd_table*>(table);
    entry->base = address;
    entry->size = size;
    // The firmware stores the address and not a copy, so the table must stay allocated once this
    // succeeds.
    status = efi_install_configuration_table(&TESQA_EFI_INITRD_MEDIA_GUID, table);
    if (efi_failed(status)) {
        free_pool_ref(&table);
        free_pages_span(held, address);
        return fail_initrd(status);
    }
    // Uses held and not size: a provider that announced 10000 bytes but transferred 4000 leaves
    // three pages to account for, while the table reports 4000 bytes.
    hold_pages(address, held);
    hold_table(TESQA_EFI_INITRD_MEDIA_GUID, table, {.names = address, .names_size = size});
    if (table_place != nullptr) {
        *table_place = table;
    }
    return EFI_SUCCESS;
}
