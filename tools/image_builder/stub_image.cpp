/*
 * Decides whether a linked stub can be used and records the positions of its parts. The ELF file
 * is parsed, searched for dynamic relocations and reduced to the bytes of its one loadable
 * segment; its symbols are then compared with the expected layout. That segment starts at address
 * 0, so a symbol's value is also its image offset, and the layout checks depend on this. Order
 * matters: check_layout reads the extracted bytes, and check_preserved uses the bounds that
 * check_layout stores. The first check to fail writes the message and ends the run.
 */
#include "tools/image_builder/stub_image.h"

#include "boot/core/boot_ident_map.h"
#include "boot/core/boot_record.h"

#include <cstring>

namespace image_builder {

namespace {

constexpr u64 PAGE = 0x1000;
constexpr u64 PE_FILE_ALIGNMENT = 0x200;

// Names the symbol an address belongs to, for messages.
std::string place_of(const elf_file& elf, u64 address)
{
    // The nearest symbol at or below the address wins, and the first one listed wins a tie. An
    // address 0x1234 with its closest symbol at 0x1200 is reported as that symbol plus 0x34.
    const elf_symbol_entry* best = nullptr;
    for (const auto& s : elf.symbols()) {
        // Undefined and absolute symbols mark no place in the image, so their values would give
        // misleading names.
        if (s.section_index == SHN_UNDEF || s.section_index == SHN_ABS || s.value > address) continue;
        if (!best || s.value > best->value) best = &s;
    }
    if (!best) return hex(address);
    return hex(address) + " (" + best->name + "+" + hex(address - best->value) + ")";
}

bool check_no_dynamic_relocations(const elf_file& elf, std::string* error)
{
    for (const auto& p : elf.program_headers()) {
        if (p.type == PT_INTERP) {
            *error = "the stub link asks for a dynamic linker";
            return false;
        }
    }
    for (const auto& s : elf.sections()) {
        // A relocation section that is present but empty asks for no fixups and is accepted.
        if (!is_relocation_section(s.type) || s.size == 0) continue;
        std::string where;
        // Only entries with addends are decoded into places; other relocation types are reported
        // by section name and size alone.
        if (s.type == SHT_RELA) {
            // The length limit is tested before each append, so a link with thousands of
            // relocations still gives a readable message, which may run slightly past 400
            // characters.
            for (u64 at = s.offset; at + sizeof(elf64_rela) <= s.offset + s.size && where.size() < 400;
                 at += sizeof(elf64_rela)) {
                elf64_rela r;
                std::memcpy(&r, elf.bytes().data() + at, sizeof(r));
                where += " " + place_of(elf, r.offset);
            }
        }
        *error = "the stub link has dynamic relocations in " + s.name + " (" + hex(s.size) +
                 " bytes); the stub runs unrelocated at any address, so it must use only "
                 "position-relative references:" + where;
        return false;
    }
    return true;
}

// Looks up required symbols in a row and remembers failure in ok, so the caller can fetch them all
// and test once at the end.
struct symbol_reader {
    const elf_file& elf;
    std::string* error;
    bool ok = true;

    u64 operator()(const char* name)
    {
        // Once a name is missing, later lookups are skipped, so the message keeps naming the first
        // missing symbol.
        if (!ok) return 0;
        auto value = elf.symbol(name);
        if (!value) {
            *error = std::string("the stub link has no symbol ") + name;
            ok = false;
            return 0;
        }
        return *value;
    }
};

// Passes the condition through so that rules can be chained with &&; the message is stored only on
// failure.
bool expect(bool condition, const std::string& message, std::string* error)
{
    if (!condition) *error = message;
    return condition;
}

// Stores the symbol positions in the stub before judging them, so they are meaningful only after a
// true return. The file bytes must already be in place, because the handover rule reads an opcode
// from them.
bool check_layout(stub_image* stub, std::string* error)
{
    symbol_reader at{stub->elf, error};
    const u64 protected_entry = at("protected_mode_entry");
    const u64 long_entry = at("long_mode_entry");
    stub->payload_offset = at("kernel_payload");
    stub->code_offset = at("relocated_continue");
    const u64 code_start = at("stub_code_start");
    // Only the presence of this symbol is required; its position is not used here.
    at("halt_forever");
    stub->pe_entry64 = at("pe_entry64");
    stub->pe_entry32 = at("pe_entry32");
    stub->handover_entry32 = at("handover_entry32");
    const u64 handover64 = at("handover_entry64_jump");
    stub->info_block = at("info_block");
    stub->data_start = at("stub_data_start");
    stub->file_end = at("stub_file_end");
    const u64 preserved_start = at("preserved_data_start");
    const u64 preserved_end = at("preserved_data_end");
    stub->copy_size = at("zero_fill_area");
    const u64 head_stack = at("head_stack");
    const u64 page_tables = at("page_table_area");
    const u64 spare = at("spare_top_level_page");
    stub->memory_size = at("image_end");
    // Must come before the rules: a missing symbol reads as 0, which the first rule would accept
    // as a valid protected_mode_entry.
    if (!at.ok) return false;

    u64 jump_opcode = 0;
    // Evaluation stops at the first broken rule, so its message survives. The opcode e9 is the
    // jump with a 32-bit displacement; a short jump, eb, is refused. The memory-only tail is
    // pinned exactly: with page_table_area at 0x10c000, the spare page must be at 0x12c000 and
    // image_end at 0x12d000.
    return expect(protected_entry == 0, "protected_mode_entry is not at image offset 0", error) &&
           expect(long_entry == LONG_MODE_ENTRY_OFFSET, "long_mode_entry is not at image offset 0x200", error) &&
           expect(stub->payload_offset > long_entry, "kernel_payload does not follow the entries", error) &&
           expect(stub->code_offset == code_start, "the stub's code does not begin with relocated_continue",
                  error) &&
           expect(handover64 == stub->handover_entry32 + 0x200,
                  "the 64-bit handover entry is not 0x200 after handover_entry32", error) &&
           expect(read_stub_word(*stub, handover64, 1, &jump_opcode) && jump_opcode == 0xe9,
                  "the 64-bit handover entry is not a 5-byte jump", error) &&
           expect(stub->data_start % PAGE == 0, "the data section is not page aligned", error) &&
           expect(stub->file_end % PE_FILE_ALIGNMENT == 0 && stub->file_end >= stub->data_start,
                  "the file-backed image does not end on a 512-byte boundary", error) &&
           expect(preserved_start >= stub->data_start && preserved_end <= stub->file_end,
                  "preserved data lies outside the file-backed data", error) &&
           expect(stub->copy_size % PAGE == 0 && stub->copy_size >= stub->file_end,
                  "zero_fill_area is not a page after the file-backed image", error) &&
           expect(head_stack == stub->copy_size, "head_stack does not start zero_fill_area", error) &&
           expect(page_tables % PAGE == 0 && page_tables >= stub->copy_size,
                  "page_table_area is not page aligned after zero_fill_area", error) &&
           expect(spare == page_tables + PAGE_TABLE_AREA_BYTES,
                  "page_table_area is not 128 KiB followed by the spare top-level page", error) &&
           expect(stub->memory_size == spare + PAGE, "the memory image does not end after the spare page",
                  error) &&
           expect(stub->info_block < stub->data_start && stub->pe_entry64 < stub->data_start &&
                      stub->pe_entry32 < stub->data_start && stub->handover_entry32 < stub->data_start,
                  "an entry point or info_block lies outside the .text section", error);
}

// A global named `name` at file scope or inside a namespace (whose symbol is
// then mangled as ...<length><name>E).
bool names_global(const std::string& symbol, const std::string& name)
{
    if (symbol == name) return true;
    // For boot_info this is "9boot_infoE", which ends _ZN4core9boot_infoE. The length prefix keeps
    // my_boot_info from matching, since its mangled form has 12 before the whole name. A function
    // in a namespace does not match either, as its parameter types follow the E.
    const std::string nested = std::to_string(name.size()) + name + "E";
    return symbol.rfind("_ZN", 0) == 0 && symbol.size() > nested.size() &&
           symbol.compare(symbol.size() - nested.size(), nested.size(), nested) == 0;
}

// Checks every defined symbol that matches a name, so same-named globals in different namespaces
// must all comply. A name that matches no symbol passes.
bool check_preserved(const stub_image& stub, const std::vector<std::string>& preserved, std::string* error)
{
    for (const auto& name : preserved) {
        for (const auto& symbol : stub.elf.symbols()) {
            if (symbol.section_index == SHN_UNDEF || !names_global(symbol.name, name)) continue;
            // Memory from file_end onward has no file bytes behind it, and addresses below
            // data_start belong to the payload and code, so both sides are refused.
            if (symbol.value >= stub.data_start && symbol.value < stub.file_end) continue;
            *error = symbol.name + " lies at image offset " + hex(symbol.value) +
                     ", outside the file-backed initialised data, but is written before the image copies "
                     "itself; mark it BOOT_PRESERVED";
            return false;
        }
    }
    return true;
}

}  // namespace

// Leaves the output untouched when the word does not fit in the file bytes. The size must be at
// most 8, as a larger one would shift beyond 64 bits.
bool read_stub_word(const stub_image& stub, u64 offset, u32 size, u64* value)
{
    if (offset > stub.file_bytes.size() || size > stub.file_bytes.size() - offset) return false;
    *value = 0;
    // The lowest offset supplies the lowest bits: bytes 34 12 read as 0x1234.
    for (u32 i = 0; i < size; ++i) *value |= u64{stub.file_bytes[offset + i]} << (8 * i);
    return true;
}

bool read_stub_image(std::vector<u8> file, const std::vector<std::string>& preserved, stub_image* stub,
                     std::string* error)
{
    // The stub takes over the file's bytes here, so its symbols remain available to the later
    // checks.
    if (!stub->elf.parse(std::move(file), error)) return false;
    const elf_file& elf = stub->elf;
    if (!elf.is_64() || elf.machine() != EM_X86_64) {
        *error = "the stub is not an ELF64 x86-64 file";
        return false;
    }
    if (!check_no_dynamic_relocations(elf, error)) return false;

    const elf64_program_header* load = nullptr;
    for (const auto& p : elf.program_headers()) {
        if (p.type != PT_LOAD) continue;
        if (load) {
            *error = "the stub link has more than one loadable segment";
            return false;
        }
        load = &p;
    }
    // A base other than 0 would shift symbol values away from indexes into the extracted bytes.
    if (!load || load->vaddr != 0) {
        *error = "the stub link has no loadable segment at address 0";
        return false;
    }
    // Positions need the bytes for the handover check, so take them first.
    if (load->offset > elf.bytes().size() || load->filesz > elf.bytes().size() - load->offset) {
        *error = "the stub's loadable segment lies outside the file";
        return false;
    }
    stub->file_bytes.assign(elf.bytes().begin() + load->offset, elf.bytes().begin() + load->offset + load->filesz);
    if (!check_layout(stub, error)) return false;
    // Ties the symbols to the segment itself: file bytes must stop exactly at stub_file_end and
    // memory at image_end, otherwise the recorded sizes would describe a different image from the
    // one extracted.
    if (load->filesz != stub->file_end || load->memsz != stub->memory_size) {
        *error = "the stub's loadable segment does not cover exactly the file-backed image and its memory";
        return false;
    }
    // Runs last because it needs data_start and file_end already validated.
    return check_preserved(*stub, preserved, error);
}

}  // namespace image_builder
