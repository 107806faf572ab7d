/*
 * Decides whether an ELF64 kernel can be unpacked and moved into place by the stub, and derives
 * the sizes and protected ranges the builder passes on. Each loadable segment is first checked
 * alone, then against the others, then the entry point is placed. Later steps use segment offsets
 * counted from KERNEL_LOAD_BASE, which make sense only after the first check has refused lower
 * addresses. The last step sorts a copy of the segments by address and works out which pages hold
 * text and init code.
 */
#include "tools/image_builder/kernel_layout.h"

#include "boot/core/arena.h"
#include "boot/core/boot_record.h"

#include <algorithm>

namespace image_builder {

namespace {

constexpr u64 PAGE = 0x1000;
// The stub copies the program-header table into one block of its boot arena.
constexpr u64 MAX_PROGRAM_HEADERS = ARENA_LARGEST_BLOCK / sizeof(elf64_program_header);

// Values already on a boundary stay put: with unit 0x1000, 0x1000 stays and 0x1001 becomes 0x2000.
// The sum must not overflow, which the size checks ensure before the callers get here.
constexpr u64 round_up(u64 value, u64 unit) { return (value + unit - 1) / unit * unit; }
constexpr u64 round_down(u64 value, u64 unit) { return value / unit * unit; }

// A loadable segment with its place in the output. start() wraps for an address below
// KERNEL_LOAD_BASE, so check_segment must pass before it is used.
struct segment {
    size_t index;  // position in the program header table
    elf64_program_header header;
    u64 start() const { return header.paddr - KERNEL_LOAD_BASE; }  // output offset
    u64 end() const { return start() + header.memsz; }
    bool writable() const { return header.flags & PF_W; }
    bool executable() const { return header.flags & PF_X; }
};

// Uses the index in the whole program header table, so the first loadable segment need not be
// number 0.
std::string name(const segment& s) { return "PT_LOAD " + std::to_string(s.index); }

// Ends are exclusive, so [0, 0x1000) and [0x1000, 0x2000) do not meet. An empty range strictly
// inside another does count as meeting it, which is why callers test for zero sizes first.
bool ranges_meet(u64 a_start, u64 a_end, u64 b_start, u64 b_end)
{
    return a_start < b_end && b_start < a_end;
}

bool check_segment(const segment& s, u64 file_size, std::string* error)
{
    const elf64_program_header& h = s.header;
    if (h.paddr < KERNEL_LOAD_BASE) {
        *error = name(s) + " at physical " + hex(h.paddr) + " lies below 16 MiB";
        return false;
    }
    if (h.align % PLACEMENT_ALIGN != 0) {
        *error = name(s) + " alignment " + hex(h.align) + " is not a multiple of 2 MiB";
        return false;
    }
    if (h.filesz > h.memsz) {
        *error = name(s) + " file size " + hex(h.filesz) + " exceeds its memory size " + hex(h.memsz);
        return false;
    }
    // Written without adding offset and size, because the sum of two large header values could
    // wrap and look small.
    if (h.offset > file_size || h.filesz > file_size - h.offset) {
        *error = name(s) + " file bytes at " + hex(h.offset) + " (+" + hex(h.filesz) +
                 ") lie beyond the end of the file";
        return false;
    }
    // The same form avoids a wrap here. It also keeps the ends computed later small enough to add
    // and round.
    if (h.memsz > KERNEL_MAP_LIMIT || h.paddr > KERNEL_MAP_LIMIT - h.memsz) {
        *error = name(s) + " ends beyond the 512 MiB kernel mapping limit";
        return false;
    }
    return true;
}

// The stub moves segments in table order with overlap-safe copies; a move
// must not land on file bytes that a later move still has to read.
bool check_pairs(const std::vector<segment>& segments, std::string* error)
{
    for (size_t i = 0; i < segments.size(); ++i) {
        const segment& a = segments[i];
        for (size_t j = i + 1; j < segments.size(); ++j) {
            const segment& b = segments[j];
            if (a.header.memsz && b.header.memsz && ranges_meet(a.start(), a.end(), b.start(), b.end())) {
                *error = name(b) + " overlaps " + name(a) + " in memory";
                return false;
            }
            // Compares a's destination with b's source, both as offsets from the start of the
            // unpacked file. If a fills 0 to 0x3000 and b's bytes lie at 0x2000, the move destroys
            // them. The reverse case is not tested, since a has already been read when b moves.
            if (a.header.filesz && b.header.filesz &&
                ranges_meet(a.start(), a.start() + a.header.filesz, b.header.offset,
                            b.header.offset + b.header.filesz)) {
                *error = "moving " + name(a) + " into place overwrites the file bytes of " + name(b) +
                         " before they are moved";
                return false;
            }
        }
    }
    return true;
}

bool check_entry(const std::vector<segment>& segments, u64 entry, std::string* error)
{
    for (const segment& s : segments) {
        // The zero-filled tail does not count. With paddr 0x1000000 and filesz 0x2000, entry
        // 0x1001fff is accepted and 0x1002000 refused.
        if (s.executable() && entry >= s.header.paddr && entry - s.header.paddr < s.header.filesz) {
            return true;
        }
    }
    *error = "entry point " + hex(entry) + " is not inside the file bytes of an executable PT_LOAD";
    return false;
}

// Pages [start, end) are made read-only; no writable segment may touch them.
bool check_protected_pages(const std::vector<segment>& segments, u64 start, u64 end, const char* what,
                           std::string* error)
{
    for (const segment& s : segments) {
        if (s.writable() && s.header.memsz && ranges_meet(start, end, s.start(), s.end())) {
            *error = "writable " + name(s) + " shares pages with the kernel's " + what;
            return false;
        }
    }
    return true;
}

// Takes the segments by value, so sorting them leaves the caller's table order alone.
bool derive_protected_regions(std::vector<segment> by_address, kernel_layout* layout, std::string* error)
{
    std::sort(by_address.begin(), by_address.end(),
              [](const segment& a, const segment& b) { return a.header.paddr < b.header.paddr; });
    size_t next = 0;
    u64 text_end = 0;
    // Text is the run of segments from the lowest address up to the first writable one, read-only
    // data included.
    while (next < by_address.size() && !by_address[next].writable()) {
        text_end = std::max(text_end, by_address[next].end());
        ++next;
    }
    // Rounding can reach into the next segment's page: text ending at 0x1234567 protects up to
    // 0x1235000, so writable data at 0x1234800 is refused by the check below.
    layout->text_span = round_up(text_end, PAGE);
    if (!check_protected_pages(by_address, 0, layout->text_span, "text", error)) return false;

    u64 init_start = 0;
    u64 init_end = 0;
    bool found = false;
    for (size_t i = next; i < by_address.size(); ++i) {
        const segment& s = by_address[i];
        // After the first writable segment, executable ones that are not writable count as init
        // code.
        if (!s.executable() || s.writable() || s.header.memsz == 0) continue;
        // The list is sorted, so the first match has the lowest start.
        if (!found) init_start = s.start();
        init_end = std::max(init_end, s.end());
        found = true;
    }
    // Without separate init code, the init range is the text range itself, which has been checked
    // already.
    if (!found) {
        layout->init_code_offset = 0;
        layout->init_code_span = layout->text_span;
        return true;
    }
    // Widened to whole pages: 0x2000800 to 0x2003100 gives offset 0x2000000 and span 0x4000.
    // Whatever lies between two init segments is covered too, so a writable segment there fails
    // the check.
    layout->init_code_offset = round_down(init_start, PAGE);
    layout->init_code_span = round_up(init_end, PAGE) - layout->init_code_offset;
    return check_protected_pages(by_address, layout->init_code_offset,
                                 layout->init_code_offset + layout->init_code_span, "init code", error);
}

}  // namespace

// *layout is filled in stages, so after a false return its contents may be incomplete.
bool check_kernel_elf(const std::vector<u8>& file, kernel_layout* layout, std::string* error)
{
    elf_file elf;
    if (!elf.parse(file, error)) return false;
    if (!elf.is_64()) {
        *error = "not an ELF64 file";
        return false;
    }
    if (elf.machine() != EM_X86_64) {
        *error = "not an x86-64 file (machine " + std::to_string(elf.machine()) + ")";
        return false;
    }
    if (elf.type() != ET_EXEC) {
        *error = "not an executable (ELF type " + std::to_string(elf.type()) + ")";
        return false;
    }

    const auto& headers = elf.program_headers();
    if (headers.size() > MAX_PROGRAM_HEADERS) {
        *error = std::to_string(headers.size()) + " program headers do not fit the stub's " +
                 std::to_string(ARENA_SIZE / 1024) + " KiB boot arena, which holds at most " +
                 std::to_string(MAX_PROGRAM_HEADERS);
        return false;
    }
    std::vector<segment> segments;
    for (size_t i = 0; i < headers.size(); ++i) {
        if (headers[i].type == PT_LOAD) segments.push_back({i, headers[i]});
    }
    if (segments.empty()) {
        *error = "no loadable segment";
        return false;
    }
    // Finishes for all segments before any pair is compared, because the comparisons rely on valid
    // offsets.
    for (const segment& s : segments) {
        if (!check_segment(s, file.size(), error)) return false;
    }
    if (!check_pairs(segments, error)) return false;
    if (!check_entry(segments, elf.entry(), error)) return false;

    layout->entry = elf.entry();
    // The whole ELF file is what gets unpacked, headers and sections included, not just its
    // segments.
    layout->unpacked_size = file.size();
    u64 end = 0;
    // Takes the maximum because table order need not be address order.
    for (const segment& s : segments) end = std::max(end, s.end());
    layout->runtime_size = round_up(end, PAGE);

    if (layout->unpacked_size > 0xffffffffull) {
        *error = "kernel file is " + hex(layout->unpacked_size) +
                 " bytes; the payload's size words hold less than 4 GiB";
        return false;
    }
    // The area must hold both the unpacked file and the running kernel, so the larger one counts:
    // 0x2100000 and 0x1fff000 need 0x2200000.
    const u64 needed = round_up(std::max(layout->unpacked_size, layout->runtime_size), PLACEMENT_ALIGN);
    if (needed > KERNEL_MAP_LIMIT - KERNEL_LOAD_BASE) {
        *error = "kernel needs " + hex(needed) +
                 " bytes from 16 MiB and would end beyond the 512 MiB kernel mapping limit";
        return false;
    }
    return derive_protected_regions(segments, layout, error);
}

}  // namespace image_builder
