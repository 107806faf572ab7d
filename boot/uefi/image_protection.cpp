/*
 * Makes memory ranges read-only and executable through the UEFI memory attribute protocol, or,
 * where only DXE services exist, merely strips the protection that would stop code from running.
 * protect_range_rx records each change made through the protocol with hold_protection, and
 * restore_range_attributes undoes it when a failed boot releases what it holds. The two global
 * addresses choose the path and have to be set before protect_range_rx runs; with both zero it
 * succeeds without changing anything. remap_stub_image is separate: it locates the protocol itself
 * and splits the stub's own image into code and data.
 */
#include "boot/uefi/image_protection.h"

#include "boot/uefi/boot_services.h"
#include "boot/uefi/held_allocations.h"
#include "boot/uefi/stub_log.h"

// 0 when the firmware has no such protocol. restore_range_attributes compares it with a fresh
// lookup, so it has to hold the address that lookup gives.
u64 mem_attr_proto;
u64 dxe_services;

namespace {

constexpr u64 RO_OR_XP = EFI_MEMORY_RO | EFI_MEMORY_XP;

// The protocol adds the given bits and leaves the others alone; clear_attributes likewise removes
// only the bits it names. RO and XP can therefore be changed one at a time.
efi_status set_attributes(u64 protocol, u64 base, u64 length, u64 attributes)
{
    return fw_call<efi_memory_attribute_layout>(protocol, [](auto& t) { return t.set_memory_attributes; }, protocol,
                                                fw_u64{base}, fw_u64{length}, fw_u64{attributes});
}

efi_status clear_attributes(u64 protocol, u64 base, u64 length, u64 attributes)
{
    return fw_call<efi_memory_attribute_layout>(protocol, [](auto& t) { return t.clear_memory_attributes; },
                                                protocol, fw_u64{base}, fw_u64{length}, fw_u64{attributes});
}

efi_status get_attributes(u64 protocol, u64 base, u64 length, u64* attributes)
{
    return fw_call<efi_memory_attribute_layout>(protocol, [](auto& t) { return t.get_memory_attributes; }, protocol,
                                                fw_u64{base}, fw_u64{length}, attributes);
}

// The descriptor fields the walk needs, in one form for both firmware widths.
struct gcd_descriptor {
    u64 base;
    u64 length;
    u64 attributes;
    u32 type;
};

// Needs dxe_services to be nonzero. On failure out is left untouched.
efi_status memory_space_descriptor(u64 address, gcd_descriptor* out)
{
    // Room for the 64-bit layout, the larger of the two.
    alignas(8) u8 raw[sizeof(efi_gcd_memory_space_descriptor_layout<efi_width64>)] = {};
    efi_status status = fw_call<efi_dxe_services_layout>(dxe_services, [](auto& t) { return t.get_memory_space_descriptor; },
                                                         fw_u64{address}, raw);
    if (efi_failed(status)) {
        return status;
    }
    u64 at = reinterpret_cast<uintptr_t>(raw);
    out->base = fw_member<efi_gcd_memory_space_descriptor_layout>(at, [](auto& t) { return t.base_address; });
    out->length = fw_member<efi_gcd_memory_space_descriptor_layout>(at, [](auto& t) { return t.length; });
    out->attributes = fw_member<efi_gcd_memory_space_descriptor_layout>(at, [](auto& t) { return t.attributes; });
    out->type = u32(fw_member<efi_gcd_memory_space_descriptor_layout>(at, [](auto& t) { return t.gcd_memory_type; }));
    return EFI_SUCCESS;
}

// DXE services can only take the protection away: every system-memory
// descriptor of the range that carries RO or XP becomes plain write-back.
void unprotect_with_dxe_services(u64 start, u64 end, u64 page_start, u64 page_end)
{
    // Walks from descriptor to descriptor, each time asking for the one that contains address. Any
    // failure ends the walk and leaves the rest of the range as it was.
    for (u64 address = start; address < end;) {
        gcd_descriptor d{};
        if (efi_failed(memory_space_descriptor(address, &d))) {
            return;
        }
        u64 next = d.base + d.length;
        // A descriptor that does not reach past the address would make the
        // walk stand still.
        if (next <= address) {
            return;
        }
        bool system_memory = d.type == EfiGcdMemoryTypeSystemMemory || d.type == EfiGcdMemoryTypeMoreReliable;
        if (system_memory && (d.attributes & RO_OR_XP) != 0) {
            // Clips the change to the page-rounded range: for a descriptor from 0x100000 to
            // 0x200000 and pages from 0x1ff000 to 0x203000, only 0x1ff000 to 0x200000 is changed.
            u64 overlap_start = d.base > page_start ? d.base : page_start;
            u64 overlap_end = next < page_end ? next : page_end;
            efi_status status = fw_call<efi_dxe_services_layout>(
                dxe_services, [](auto& t) { return t.set_memory_space_attributes; }, fw_u64{overlap_start},
                fw_u64{overlap_end - overlap_start}, fw_u64{EFI_MEMORY_WB});
            if (efi_failed(status)) {
                stub_log("\0014WARNING: Unable to unprotect memory range [%08lx,%08lx]: %lx\n", overlap_start,
                         overlap_end, status);
                return;
            }
        }
        address = next;
    }
}

}  // namespace

efi_status protect_range_rx(u64 start, u64 size)
{
    // An empty range has no pages; firmware refuses a length of 0.
    if (size == 0) {
        return EFI_SUCCESS;
    }
    // Attributes apply to whole pages, so the range grows outwards: start 0x1234 with size 0x2000
    // becomes 0x1000 to 0x4000. Whatever shares the first or last page is affected too.
    u64 page_start = start & ~(EFI_PAGE_SIZE - 1);
    u64 page_end = (start + size + EFI_PAGE_SIZE - 1) & ~(EFI_PAGE_SIZE - 1);
    if (mem_attr_proto != 0) {
        const u64 length = page_end - page_start;
        // What a failed boot puts back before the pages return to the
        // firmware.
        u64 before = 0;
        // The query also fails when the pages do not all have the same attributes; the earlier XP
        // state then counts as unknown.
        const bool known = !efi_failed(get_attributes(mem_attr_proto, page_start, length, &before));
        // RO is set before XP is cleared, so this sequence does not leave the pages writable and
        // executable at once.
        efi_status status = set_attributes(mem_attr_proto, page_start, length, EFI_MEMORY_RO);
        // A refused RO may still have reached some pages, and from here on
        // XP is cleared: both are undone on release.
        const u64 xp_before = efi_failed(status) ? 0 : known ? before & EFI_MEMORY_XP : XP_BEFORE_UNKNOWN;
        // Recorded before either error return, so a half-done change is undone as well. The pages
        // themselves must already be held, or a failed restore finds none to keep.
        hold_protection(page_start, length, xp_before);
        if (efi_failed(status)) {
            stub_log("\0014WARNING: Failed to set EFI_MEMORY_RO attribute\n");
            return status;
        }
        status = clear_attributes(mem_attr_proto, page_start, length, EFI_MEMORY_XP);
        if (efi_failed(status)) {
            stub_log("\0014WARNING: Failed to clear EFI_MEMORY_XP attribute\n");
            return status;
        }
        return EFI_SUCCESS;
    }
    if (dxe_services != 0) {
        unprotect_with_dxe_services(start, start + size, page_start, page_end);
    }
    return EFI_SUCCESS;
}

bool restore_range_attributes(u64 start, u64 length, u64 xp_before)
{
    // Guessing XP could leave the firmware's memory otherwise than it was.
    if (xp_before == XP_BEFORE_UNKNOWN) {
        return false;
    }
    // A protocol uninstalled since, or replaced, may no longer be called.
    u64 installed = 0;
    if (efi_failed(efi_locate_protocol(&EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID, &installed)) || installed != mem_attr_proto) {
        return false;
    }
    // RO has to go in any case, because the firmware will write to these pages again; XP is put
    // back only if it was set before.
    if (efi_failed(clear_attributes(mem_attr_proto, start, length, EFI_MEMORY_RO))) {
        return false;
    }
    return (xp_before & EFI_MEMORY_XP) == 0 || !efi_failed(set_attributes(mem_attr_proto, start, length, EFI_MEMORY_XP));
}

// The code is the first code_size bytes from base and the data is the rest. The protocol accepts
// only page-aligned ranges, so base, code_size and image_size must be page multiples.
void remap_stub_image(u64 base, u32 image_size, u64 code_size)
{
    u64 protocol = 0;
    if (efi_failed(efi_locate_protocol(&EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID, &protocol))) {
        return;
    }
    u64 attributes = 0;
    efi_status status = get_attributes(protocol, base, image_size, &attributes);
    if (efi_failed(status)) {
        stub_log("\0014WARNING: Failed to retrieve memory attributes for image region: 0x%lx\n", status);
        return;
    }
    if (efi_failed(set_attributes(protocol, base, code_size, EFI_MEMORY_RO))) {
        stub_log("\0014WARNING: Failed to remap code region read-only\n");
        return;
    }
    // If the image was mapped non-executable, the data already is as wanted and only the code
    // needs XP cleared. Otherwise the code can run already and only the data gets XP.
    if ((attributes & EFI_MEMORY_XP) != 0) {
        if (efi_failed(clear_attributes(protocol, base, code_size, EFI_MEMORY_XP))) {
            stub_log("\0014WARNING: Failed to remap code region executable\n");
        }
    } else if (efi_failed(set_attributes(protocol, base + code_size, image_size - code_size, EFI_MEMORY_XP))) {
        stub_log("\0014WARNING: Failed to remap data region non-executable\n");
    }
}
