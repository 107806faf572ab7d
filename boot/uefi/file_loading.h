// The initrd of the UEFI path and the loading of files named in the load
// options.
//
// The initrd comes from a loader's EFI_LOAD_FILE2_PROTOCOL on the vendor
// media path initrd_media_path when there is one, else from the files that
// "initrd=" items of the load options name, joined into one buffer. It is
// described by an initrd_table installed as a configuration table.
#pragma once

#include "boot/uefi/efi.h"
#include "boot/uefi/efi_tables.h"

// The hand-over format of the initrd's place, installed under
// TESQA_EFI_INITRD_MEDIA_GUID and read by the kernel proper.
struct initrd_table {
    u64 base;
    u64 size;
};
static_assert(sizeof(initrd_table) == 16);
static_assert(offsetof(initrd_table, size) == 8);

// Vendor-media node for TESQA_EFI_INITRD_MEDIA_GUID, then the end node.
struct [[gnu::packed]] initrd_media_device_path {
    efi_device_path_node vendor;
    efi_guid guid;
    efi_device_path_node end;
};
static_assert(sizeof(initrd_media_device_path) == 24);
static_assert(offsetof(initrd_media_device_path, guid) == 4);
static_assert(offsetof(initrd_media_device_path, end) == 20);
extern const initrd_media_device_path initrd_media_path;

// The device-path-from-text protocol, looked up once and kept.
extern u64 text_devpath_proto;

constexpr u32 FILE_NAME_UNITS = 256;       // 255 characters and the terminator
constexpr u32 FILE_INFO_BUFFER_BYTES = 0x250;
constexpr u64 FILE_READ_CHUNK = 0x100000;  // unless "efi=nochunk"
constexpr u32 FILE_PATH_NAME_BYTES_MAX = 512;

// Loads the initrd (nothing with "noinitrd"). EFI_SUCCESS also when there is
// none; then *table is left as it was. Any other status fails the boot.
efi_status fetch_initrd(u64 loaded_image, u32 soft_limit, u64 hard_limit, u64* table);

// Every file named after an occurrence of prefix (UTF-16, prefix_bytes long)
// in the load options, read into one run of pages below the soft limit when
// possible, else below the hard limit. EFI_SUCCESS when at least one byte was
// loaded; EFI_NOT_READY when nothing was; on failure nothing stays allocated
// and the places are not written. *no_file_system (when given) is set when
// the failure is the image's device having no file system (EFI_UNSUPPORTED
// from its HandleProtocol), which the caller may take as "no files"; the
// same status from any other step is a failure of its own.
efi_status load_option_files(u64 loaded_image, const u16* prefix, u32 prefix_bytes, u64 soft_limit,
                             u64 hard_limit, u64* address, u64* size, bool* no_file_system = nullptr);
