// The boot-record scrub and the global that remembers the record in use.
#include "boot/core/boot_record.h"

// Written on the boot-loader path before the image copies itself, so it must
// travel with the copy.
u64 boot_record_ptr BOOT_PRESERVED = 0;

// The ranges a loader that left stale data may still have filled correctly.
extern "C" const boot_field_range preserved_boot_fields[PRESERVED_BOOT_FIELD_COUNT] = {
    {0x000, 64},    // screen_block
    {0x040, 20},    // reserved block
    {0x058, 8},     // reserved block
    {0x060, 16},    // speedstep_info
    {0x080, 16},    // reserved block
    {0x090, 16},    // reserved block
    {0x0a0, 16},    // reserved block
    {0x0b0, 16},    // reserved block
    {0x1c0, 32},    // firmware_info
    {0x1e0, 4},     // alt_memory_kib
    {0x1e4, 4},     // scratch_word
    {0x1e8, 1},     // address_map_count
    {0x1e9, 1},     // disk_info_count
    {0x1ea, 1},     // mbr_signature_count
    {0x290, 64},    // mbr_signatures
    {0x1ec, 1},     // secure_boot_state
    {0x1f1, LOADER_HEADER_SIZE},  // loader_header copy
    {0x2d0, 2560},  // address_map
    {0xd00, 492},   // disk_info_table
    {0x13c, 4},     // cc_blob_pointer
};

static bool is_preserved(u32 offset)
{
    for (const boot_field_range& range : preserved_boot_fields) {
        if (offset - range.offset < range.length) {
            return true;
        }
    }
    return false;
}

// The scrub works in place instead of through a scratch page: it runs in the
// loaded image before the self-copy, where a page of zero-fill data may lie
// under the copy's stack, and clearing the complement of the kept ranges gives
// the same record.
void scrub_boot_record(boot_record* record)
{
    if (record->stale_marker == 0) {
        return;
    }
    u8* bytes = reinterpret_cast<u8*>(record);
    for (u32 offset = 0; offset < BOOT_RECORD_SIZE; ++offset) {
        if (!is_preserved(offset)) {
            bytes[offset] = 0;
        }
    }
}
