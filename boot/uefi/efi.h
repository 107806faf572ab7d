// UEFI values the stub and its tests share: status codes, memory types and
// attributes, allocation and search kinds, and the GUIDs of the protocols and
// tables the stub uses (UEFI and PI specifications).
#pragma once

#include "boot/core/guid.h"
#include "boot/core/types.h"

// Statuses are 64-bit on the stub's side whatever the firmware's width; the
// dispatcher widens 32-bit ones (firmware_call.h).
using efi_status = u64;
// Handles and interfaces are firmware addresses.
using efi_handle = u64;

// The top bit separates errors from the rest of the status space, so efi_error(14) yields
// 0x800000000000000e. Compare a status with the named constants, not with the bare code.
constexpr efi_status EFI_ERROR_BIT = 1ull << 63;
constexpr efi_status efi_error(u64 code) { return EFI_ERROR_BIT | code; }
// Success is zero and nothing else: a UEFI warning, nonzero with the top bit clear, counts as a
// failure here too.
constexpr bool efi_failed(efi_status status) { return status != 0; }

constexpr efi_status EFI_SUCCESS = 0;
constexpr efi_status EFI_LOAD_ERROR = efi_error(1);
constexpr efi_status EFI_INVALID_PARAMETER = efi_error(2);
constexpr efi_status EFI_UNSUPPORTED = efi_error(3);
constexpr efi_status EFI_BAD_BUFFER_SIZE = efi_error(4);
constexpr efi_status EFI_BUFFER_TOO_SMALL = efi_error(5);
constexpr efi_status EFI_NOT_READY = efi_error(6);
constexpr efi_status EFI_DEVICE_ERROR = efi_error(7);
constexpr efi_status EFI_WRITE_PROTECTED = efi_error(8);
constexpr efi_status EFI_OUT_OF_RESOURCES = efi_error(9);
constexpr efi_status EFI_VOLUME_CORRUPTED = efi_error(10);
constexpr efi_status EFI_NO_MEDIA = efi_error(12);
constexpr efi_status EFI_NOT_FOUND = efi_error(14);
constexpr efi_status EFI_ACCESS_DENIED = efi_error(15);
constexpr efi_status EFI_TIMEOUT = efi_error(18);
constexpr efi_status EFI_ABORTED = efi_error(21);
constexpr efi_status EFI_SECURITY_VIOLATION = efi_error(26);

// Signatures are compared as little-endian numbers, so the lowest byte, 0x49 or 'I', is the first
// character in memory.
constexpr u64 EFI_SYSTEM_TABLE_SIGNATURE = 0x5453595320494249;  // "IBI SYST"
constexpr u64 DXE_SERVICES_SIGNATURE = 0x565245535f455844;      // "DXE_SERV"

// Size and shift must stay in step: 1 << 12 is 0x1000. Firmware page counts use this unit whatever
// the processor maps, so 0x2345 bytes take three pages.
constexpr u64 EFI_PAGE_SIZE = 0x1000;
constexpr u32 EFI_PAGE_SHIFT = 12;

// EFI_MEMORY_TYPE.
enum efi_memory_type : u32 {
    EfiReservedMemoryType = 0,
    EfiLoaderCode = 1,
    EfiLoaderData = 2,
    EfiBootServicesCode = 3,
    EfiBootServicesData = 4,
    // Runtime code and data stay in the firmware's use after ExitBootServices, whereas loader and
    // boot-services memory may then be reclaimed by the kernel.
    EfiRuntimeServicesCode = 5,
    EfiRuntimeServicesData = 6,
    EfiConventionalMemory = 7,
    EfiUnusableMemory = 8,
    EfiACPIReclaimMemory = 9,
    EfiACPIMemoryNVS = 10,
    EfiMemoryMappedIO = 11,
    EfiMemoryMappedIOPortSpace = 12,
    EfiPalCode = 13,
    EfiPersistentMemory = 14,
    // In a confidential guest such memory must be accepted before its first access.
    EfiUnacceptedMemoryType = 15,
    // A bound, not a type: valid values run from 0 to 15, so a table indexed by type needs 16
    // entries.
    EfiMaxMemoryType = 16,
};

// EFI_ALLOCATE_TYPE.
enum efi_allocate_type : u32 {
    AllocateAnyPages = 0,
    // The address argument is in/out: here it carries the highest acceptable address, for
    // AllocateAddress the exact one wanted, and on success it holds the start of the pages.
    AllocateMaxAddress = 1,
    AllocateAddress = 2,
};

// EFI_LOCATE_SEARCH_TYPE.
enum efi_locate_search_type : u32 {
    AllHandles = 0,
    ByRegisterNotify = 1,
    ByProtocol = 2,
};

// Memory attributes of memory-map descriptors and of the memory-attribute
// protocol.
constexpr u64 EFI_MEMORY_UC = 0x1;
// In a memory-map descriptor the cacheability bits tell what the region supports, not how it is
// mapped at the moment.
constexpr u64 EFI_MEMORY_WC = 0x2;
constexpr u64 EFI_MEMORY_WT = 0x4;
constexpr u64 EFI_MEMORY_WB = 0x8;
constexpr u64 EFI_MEMORY_WP = 0x1000;
constexpr u64 EFI_MEMORY_RP = 0x2000;
constexpr u64 EFI_MEMORY_XP = 0x4000;
constexpr u64 EFI_MEMORY_MORE_RELIABLE = 0x10000;
// RO is the bit that forbids writes; WP above names a cache policy. Together with RP and XP it
// forms the access permissions.
constexpr u64 EFI_MEMORY_RO = 0x20000;
constexpr u64 EFI_MEMORY_HOT_PLUGGABLE = 0x100000;
// Marks a region that runtime services need mapped when they are called after ExitBootServices.
constexpr u64 EFI_MEMORY_RUNTIME = 0x8000000000000000;

// GCD memory types of the PI specification's DXE services.
enum efi_gcd_memory_type : u32 {
    // This numbering is separate from efi_memory_type: 2 is system memory here but EfiLoaderData
    // there, so the two must not be mixed.
    EfiGcdMemoryTypeNonExistent = 0,
    EfiGcdMemoryTypeReserved = 1,
    EfiGcdMemoryTypeSystemMemory = 2,
    EfiGcdMemoryTypeMemoryMappedIo = 3,
    EfiGcdMemoryTypePersistent = 4,
    EfiGcdMemoryTypeMoreReliable = 5,
};

constexpr u64 EFI_FILE_MODE_READ = 1;

// Device-path node types and sub-types the stub reads or writes.
constexpr u8 DEVICE_PATH_TYPE_MEDIA = 0x04;
// A sub-type has meaning only together with its node type, so both bytes must be checked.
constexpr u8 DEVICE_PATH_SUBTYPE_FILE_PATH = 0x04;
constexpr u8 DEVICE_PATH_SUBTYPE_VENDOR_MEDIA = 0x03;
constexpr u8 DEVICE_PATH_TYPE_END = 0x7f;
constexpr u8 DEVICE_PATH_SUBTYPE_END_ENTIRE = 0xff;

// ---- GUIDs ----

constexpr efi_guid EFI_LOADED_IMAGE_PROTOCOL_GUID = make_guid("5b1b31a1-9562-11d2-8e3f-00a0c969723b");
constexpr efi_guid EFI_DEVICE_PATH_PROTOCOL_GUID = make_guid("09576e91-6d3f-11d2-8e39-00a0c969723b");
constexpr efi_guid EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID = make_guid("387477c2-69c7-11d2-8e39-00a0c969723b");
constexpr efi_guid EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID = make_guid("f4560cf6-40ec-4b4a-a192-bf1d57d0b189");
constexpr efi_guid EFI_LOAD_FILE2_PROTOCOL_GUID = make_guid("4006c0c1-fcb3-403e-996d-4a6c8724e06d");
constexpr efi_guid EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID = make_guid("964e5b22-6459-11d2-8e39-00a0c969723b");
// Not a protocol: it selects the kind of record a file's GetInfo returns.
constexpr efi_guid EFI_FILE_INFO_ID = make_guid("09576e92-6d3f-11d2-8e39-00a0c969723b");
constexpr efi_guid EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID = make_guid("05c99a21-c70f-4ad2-8a5f-35df3343f51e");
constexpr efi_guid EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID = make_guid("9042a9de-23dc-4a38-96fb-7aded080516a");
constexpr efi_guid EFI_PCI_IO_PROTOCOL_GUID = make_guid("4cf5b200-68b8-4ca5-9eec-b23e3f50029a");
constexpr efi_guid EFI_RNG_PROTOCOL_GUID = make_guid("3152bca5-eade-433d-862e-c01cdc291f44");
constexpr efi_guid EFI_TCG2_PROTOCOL_GUID = make_guid("607f766c-7455-42be-930b-e4d76db2720f");
constexpr efi_guid EFI_CC_MEASUREMENT_PROTOCOL_GUID = make_guid("96751a3d-72f4-41a6-a794-ed5d0e67ae6b");
constexpr efi_guid EFI_SMBIOS_PROTOCOL_GUID = make_guid("03583ff6-cb36-4940-947e-b9b39f4afaf7");
constexpr efi_guid EFI_GLOBAL_VARIABLE_GUID = make_guid("8be4df61-93ca-11d2-aa0d-00e098032b8c");
// Looked up among the configuration tables, not through the protocol services.
constexpr efi_guid DXE_SERVICES_TABLE_GUID = make_guid("05ad34ba-6f02-4214-952e-4da0398e2bb9");

// Tables and paths of this boot image's own hand-over.
constexpr efi_guid memmap_handoff_guid = make_guid("800f683f-d08b-423a-a293-965c3c6fe2b4");
constexpr efi_guid TESQA_EFI_INITRD_MEDIA_GUID = make_guid("5568e427-68fc-4f3d-ac74-ca555231cc68");

// Compares the stored bytes, so both sides must use the same in-memory byte order; it stops at the
// first difference.
inline bool same_guid(const efi_guid& a, const efi_guid& b)
{
    for (int i = 0; i < 16; ++i) {
        if (a.bytes[i] != b.bytes[i]) {
            return false;
        }
    }
    return true;
}
