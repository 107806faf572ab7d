// Protocol fakes for the fake firmware, each written from the interface the
// UEFI or PI specification gives it: the stub's loaded image, a file system
// volume, a LoadFile2 initrd provider on a vendor media path, a recording
// memory-attribute protocol, the DXE services table and a text-to-device-path
// converter. Each fake lives in the firmware's memory and registers itself
// in the firmware's protocol database.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/fake_firmware/fake_firmware.h"

namespace fake_firmware {

// ---- the stub's loaded image ----
class stub_loaded_image {
public:
    explicit stub_loaded_image(firmware& fw);
    efi_handle image_handle() const { return handle_; }
    u64 protocol() const { return reinterpret_cast<uintptr_t>(layout_); }
    efi_loaded_image_layout<efi_width64>& layout() { return *layout_; }
    // Load options exactly as given (any bytes, any size).
    void set_load_options(const std::vector<u8>& bytes);
    // UTF-16 text with its terminating zero unit (ASCII input).
    void set_load_options_text(const std::string& text);
    void set_device_handle(efi_handle device) { layout_->device_handle = device; }

private:
    firmware& fw_;
    efi_handle handle_;
    efi_loaded_image_layout<efi_width64>* layout_;
};

// ---- a file system volume (EFI_SIMPLE_FILE_SYSTEM_PROTOCOL) ----
class file_volume {
public:
    // Installs the volume on a new handle, with `device_path` (bytes of a
    // device path, end node included) when given.
    explicit file_volume(firmware& fw, const std::vector<u8>& device_path = {});
    ~file_volume();
    efi_handle handle() const { return handle_; }
    u64 protocol() const { return protocol_; }

    // Names use '\' between components, without a leading one.
    void add_file(const std::u16string& name, std::vector<u8> data);

    // Faults.
    u64 max_read_bytes = ~0ull;           // a Read returns at most this many bytes
    int zero_reads_after = -1;            // after this many Reads, reads succeed with 0 bytes
    efi_status read_error = EFI_SUCCESS;  // every Read fails with this
    std::map<std::u16string, u64> reported_sizes;  // GetInfo reports these FileSizes instead
    efi_status open_volume_error = EFI_SUCCESS;
    efi_status open_error = EFI_SUCCESS;  // Open of a file name fails with this
    efi_status get_info_error = EFI_SUCCESS;
    // Open of an empty name: OVMF's FAT driver answers EFI_INVALID_PARAMETER,
    // QEMU's kernel file system EFI_NOT_FOUND ("\\" opens the root).
    efi_status empty_name_error = EFI_INVALID_PARAMETER;

    // Observations.
    int open_handles = 0;  // files and roots opened and not closed
    int opens = 0;
    std::vector<u64> read_requests;            // sizes asked of Read
    std::vector<std::u16string> opened_names;  // names given to Open

    struct open_file;
    std::map<u64, open_file*>& files() { return open_files_; }
    const std::map<std::u16string, std::vector<u8>>& contents() const { return contents_; }
    u64 new_file_protocol(const std::u16string& name, bool root);

private:
    firmware& fw_;
    efi_handle handle_;
    u64 protocol_;
    std::map<std::u16string, std::vector<u8>> contents_;
    std::map<u64, open_file*> open_files_;
};

// The media device path node of a file path, as bytes (no end node).
std::vector<u8> file_path_node(const std::u16string& path);
// A vendor media node for a GUID, as bytes (no end node).
std::vector<u8> vendor_media_node(const efi_guid& guid);
std::vector<u8> end_node();

// ---- LoadFile2 on a vendor media path ----
class load_file2_provider {
public:
    // Installs EFI_LOAD_FILE2_PROTOCOL and the device path
    // vendor-media(guid)/end on a new handle.
    load_file2_provider(firmware& fw, const efi_guid& media_guid, std::vector<u8> data);
    ~load_file2_provider();
    efi_handle handle() const { return handle_; }

    std::vector<u8> data;
    bool size_query_succeeds = false;  // the empty query answers EFI_SUCCESS
    u64 announced_size = 0;            // when not 0, the size query answers this
    u64 transferred_size = 0;          // when not 0, a load transfers only this many bytes
    efi_status load_error = EFI_SUCCESS;
    int loads = 0;
    int size_queries = 0;

private:
    firmware& fw_;
    efi_handle handle_;
    u64 protocol_;
};

// ---- EFI_MEMORY_ATTRIBUTE_PROTOCOL that records ----
// It keeps the attributes of every page it changes in the firmware's
// page_attributes, which FreePages checks. Scripted answers
// (firmware::answer_next) and the *_error members make a call fail
// without a change.
class memory_attribute_recorder {
public:
    explicit memory_attribute_recorder(firmware& fw);
    ~memory_attribute_recorder();
    u64 protocol() const { return protocol_; }
    efi_handle handle() const { return handle_; }

    struct call {
        char operation;  // 'g' get, 's' set, 'c' clear
        u64 base;
        u64 length;
        u64 attributes;
        bool operator==(const call&) const = default;
    };
    std::vector<call> calls;
    // The attributes of pages the protocol has not changed.
    u64 current_attributes = EFI_MEMORY_XP;
    efi_status get_error = EFI_SUCCESS;
    efi_status set_error = EFI_SUCCESS;
    efi_status clear_error = EFI_SUCCESS;

    // The three members as the firmware runs them, for either width:
    // GetMemoryAttributes answers EFI_NO_MAPPING for pages whose
    // attributes differ.
    efi_status get(u64 base, u64 length, u64* attributes);
    efi_status set(u64 base, u64 length, u64 attributes);
    efi_status clear(u64 base, u64 length, u64 attributes);
    // The attributes of the page at address.
    u64 attributes_of(u64 address) const;

private:
    efi_status change(char operation, u64 base, u64 length, u64 attributes);

    firmware& fw_;
    efi_handle handle_;
    u64 protocol_;
};

// ---- PI DXE services table (installed as a configuration table) ----
class dxe_services_table {
public:
    explicit dxe_services_table(firmware& fw, bool good_signature = true);
    ~dxe_services_table();
    u64 table() const { return table_; }

    struct gcd_descriptor {
        u64 base;
        u64 length;
        u32 type;
        u64 attributes;
    };
    std::vector<gcd_descriptor> descriptors;
    struct set_call {
        u64 base;
        u64 length;
        u64 attributes;
        bool operator==(const set_call&) const = default;
    };
    std::vector<set_call> set_calls;
    efi_status set_error = EFI_SUCCESS;

private:
    firmware& fw_;
    u64 table_;
};

// ---- EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL ----
class device_path_from_text {
public:
    explicit device_path_from_text(firmware& fw);
    ~device_path_from_text();
    efi_handle handle() const { return handle_; }
    // ConvertTextToDevicePath(text) returns a firmware copy of path (end
    // node included); unknown texts give NULL.
    void add(const std::u16string& text, const std::vector<u8>& path);
    std::map<std::u16string, u64> paths;
    std::vector<std::u16string> conversions;

private:
    firmware& fw_;
    efi_handle handle_;
};

}  // namespace fake_firmware
