// The unaccepted-memory bitmap: recording ranges after boot services are
// gone, accepting the pending units of a range, and the word-wise bitmap
// walks under them.
#include "boot/uefi/unaccepted_memory.h"

#include "boot/core/physical_memory.h"
#include "boot/core/string.h"
#include "boot/encrypted_guest/encrypted_guest.h"
#include "boot/uefi/boot_services.h"
#include "boot/uefi/held_allocations.h"
#include "boot/uefi/memory_services.h"
#include "boot/uefi/stub_log.h"

u64 unaccepted_memory_table_ptr = 0;

namespace {

u64 load_word(pending_bitmap bitmap, u64 index) {
    u64 offset = index * 8;
    if (offset + 8 <= bitmap.byte_count)
        return reinterpret_cast<const unaligned_value<u64>*>(bitmap.bytes + offset)->value;
    u64 value = 0;
    for (u64 i = 0; offset + i < bitmap.byte_count; i++) value |= u64(bitmap.bytes[offset + i]) << (8 * i);
    return value;
}

void store_word(pending_bitmap bitmap, u64 index, u64 value) {
    u64 offset = index * 8;
    if (offset + 8 <= bitmap.byte_count) {
        reinterpret_cast<unaligned_value<u64>*>(bitmap.bytes + offset)->value = value;
        return;
    }
    for (u64 i = 0; offset + i < bitmap.byte_count; i++) bitmap.bytes[offset + i] = u8(value >> (8 * i));
}

void change_run(pending_bitmap bitmap, u32 first, u32 count, bool set) {
    if (count == 0) return;
    u64 end = u64(first) + count;
    u64 first_word = first >> 6;
    u64 last_word = (end - 1) >> 6;
    for (u64 w = first_word; w <= last_word; w++) {
        u64 mask = ~0ull;
        if (w == first_word) mask &= ~0ull << (first & 63);
        if (w == last_word) mask &= ~0ull >> (63 - ((end - 1) & 63));
        if (mask == ~0ull) {
            store_word(bitmap, w, set ? ~0ull : 0);
            continue;
        }
        u64 value = load_word(bitmap, w);
        store_word(bitmap, w, set ? value | mask : value & ~mask);
    }
}

u64 next_bit(pending_bitmap bitmap, u64 limit, u64 from, u64 flip) {
    if (from >= limit) return limit;
    u64 w = from >> 6;
    u64 value = (load_word(bitmap, w) ^ flip) & (~0ull << (from & 63));
    while (value == 0) {
        w++;
        if (w * 64 >= limit) return limit;
        value = load_word(bitmap, w) ^ flip;
    }
    u64 found = w * 64 + u64(__builtin_ctzll(value));
    return found < limit ? found : limit;
}

u64 min_u64(u64 a, u64 b) { return a < b ? a : b; }
u64 max_u64(u64 a, u64 b) { return a > b ? a : b; }

unaccepted_memory_table* current_table() {
    return static_cast<unaccepted_memory_table*>(
        physical_bytes(unaccepted_memory_table_ptr, sizeof(unaccepted_memory_table)));
}

pending_bitmap bitmap_of(unaccepted_memory_table* table) {
    return {static_cast<u8*>(physical_bytes(unaccepted_memory_table_ptr + sizeof *table, table->bitmap_bytes)),
            table->bitmap_bytes};
}

// End of the memory the table covers: bitmap_bytes * 8 units from the base.
u64 coverage_end(const unaccepted_memory_table* table) {
    return table->base_address + table->bitmap_bytes * 8 * table->unit_bytes;
}

}  // namespace

unaccepted_table_fault check_unaccepted_table(const unaccepted_memory_table* table) {
    if (table->table_version != UNACCEPTED_TABLE_VERSION) return unaccepted_table_fault::unknown_version;
    if (table->unit_bytes == 0 || table->unit_bytes % 4096 != 0) return unaccepted_table_fault::bad_unit_size;
    return unaccepted_table_fault::none;
}

void bitmap_fill_run(pending_bitmap bitmap, u32 first, u32 count) { change_run(bitmap, first, count, true); }
void bitmap_erase_run(pending_bitmap bitmap, u32 first, u32 count) { change_run(bitmap, first, count, false); }
u64 bitmap_next_one(pending_bitmap bitmap, u64 limit, u64 from) { return next_bit(bitmap, limit, from, 0); }
u64 bitmap_next_zero(pending_bitmap bitmap, u64 limit, u64 from) { return next_bit(bitmap, limit, from, ~0ull); }

u64 build_unaccepted_table(u32 count, memmap_record* map) {
    // A table the firmware installed stays the firmware's; the stub only
    // writes its bitmap.
    unaccepted_memory_table_ptr = find_config_table(unaccepted_handoff_guid);
    if (unaccepted_memory_table_ptr != 0) {
        unaccepted_table_fault fault = check_unaccepted_table(current_table());
        if (fault == unaccepted_table_fault::none) return EFI_SUCCESS;
        // Nothing may record into a table the stub refused.
        unaccepted_memory_table_ptr = 0;
        if (fault == unaccepted_table_fault::unknown_version)
            stub_log("\0013ERROR: Unknown version of unaccepted memory table\n");
        else
            stub_log("\0013ERROR: Invalid unit size in unaccepted memory table\n");
        return EFI_UNSUPPORTED;
    }
    u64 lowest = ~0ull, highest = 0;
    u64 descriptors = count < map->descriptor_count() ? count : map->descriptor_count();
    for (u64 i = 0; i < descriptors; i++) {
        const efi_memory_descriptor* d = map->descriptor(i);
        if (d->type != EfiUnacceptedMemoryType) continue;
        // A page count that runs past the end of the address space ends there.
        u64 room = (~0ull - d->physical_start) >> EFI_PAGE_SHIFT;
        u64 end = d->number_of_pages > room ? ~0ull : d->physical_start + (d->number_of_pages << EFI_PAGE_SHIFT);
        lowest = min_u64(lowest, d->physical_start);
        highest = max_u64(highest, end);
    }
    if (lowest == ~0ull) return EFI_SUCCESS;
    // One bit per 2 MiB unit from the unit that holds the lowest address to
    // the one that holds the highest, rounded up to whole bytes.
    u64 base = lowest & ~u64(UNACCEPTED_UNIT_BYTES - 1);
    u64 bitmap_bytes = ((((highest - 1) | (UNACCEPTED_UNIT_BYTES - 1)) - base) + 8 * u64(UNACCEPTED_UNIT_BYTES)) >> 24;
    efi_status status = efi_allocate_pool(EfiACPIReclaimMemory, sizeof(unaccepted_memory_table) + bitmap_bytes,
                                          &unaccepted_memory_table_ptr);
    if (status != EFI_SUCCESS) {
        unaccepted_memory_table_ptr = 0;
        stub_log("\0013ERROR: Failed to allocate unaccepted memory config table\n");
        return status;
    }
    unaccepted_memory_table* table = current_table();
    *table = {UNACCEPTED_TABLE_VERSION, UNACCEPTED_UNIT_BYTES, base, bitmap_bytes};
    // Bits are set only after boot services are gone, from the final map.
    boot::memset(table->pending_bits(), 0, bitmap_bytes);
    status = efi_install_configuration_table(&unaccepted_handoff_guid, unaccepted_memory_table_ptr);
    if (status != EFI_SUCCESS) {
        efi_free_pool(unaccepted_memory_table_ptr);
        unaccepted_memory_table_ptr = 0;
        stub_log("\0013ERROR: Failed to install unaccepted memory config table!\n");
        return status;
    }
    hold_table(unaccepted_handoff_guid, unaccepted_memory_table_ptr);
    return EFI_SUCCESS;
}

void record_unaccepted_range(u64 start, u64 end) {
    // Memory that no table can record is accepted now: it is handed over as
    // usable RAM.
    if (unaccepted_memory_table_ptr == 0) {
        accept_memory_range(start, end);
        return;
    }
    unaccepted_memory_table* table = current_table();
    u64 unit = table->unit_bytes;
    u64 base = table->base_address;
    u64 cover_end = coverage_end(table);
    // Under two units there may be no whole unit left to record.
    if (end - start < 2 * unit) {
        accept_memory_range(start, end);
        return;
    }
    // What lies outside the covered span is accepted now.
    if (start < base) {
        accept_memory_range(start, min_u64(base, end));
        start = base;
    }
    if (end <= base) return;
    if (end > cover_end) {
        accept_memory_range(max_u64(start, cover_end), end);
        end = cover_end;
    }
    // A range wholly above the covered span was accepted whole just now.
    if (start >= end) return;
    // Units count from the table's base, which a firmware table need not
    // align to its unit: partial units at either end are accepted now, so
    // no page is left out or accepted a second time with a whole unit.
    if (u64 head = (start - base) % unit; head != 0) {
        u64 boundary = start - head + unit;
        accept_memory_range(start, min_u64(boundary, end));
        start = boundary;
    }
    if (u64 tail = (end - base) % unit; tail != 0 && end > start) {
        u64 boundary = end - tail;
        accept_memory_range(max_u64(boundary, start), end);
        end = boundary;
    }
    if (start >= end) return;
    bitmap_fill_run(bitmap_of(table), u32((start - base) / unit), u32((end - start) / unit));
}

void accept_pending_range(u64 start, u64 length) {
    if (unaccepted_memory_table_ptr == 0) return;
    unaccepted_memory_table* table = current_table();
    u64 unit = table->unit_bytes;
    u64 base = table->base_address;
    u64 end = start + length;
    if (end < base) return;
    u64 cover = coverage_end(table) - base;
    u64 first = (max_u64(start, base) - base) / unit;
    u64 last = (min_u64(end - base, cover) + unit - 1) / unit;
    pending_bitmap bits = bitmap_of(table);
    // One acceptance per run of pending units, however long.
    for (u64 from = first;;) {
        u64 run_start = bitmap_next_one(bits, last, from);
        if (run_start >= last) break;
        u64 run_end = bitmap_next_zero(bits, last, run_start + 1);
        accept_memory_range(base + run_start * unit, base + run_end * unit);
        bitmap_erase_run(bits, u32(run_start), u32(run_end - run_start));
        from = run_end + 1;
    }
}
