// The module loader.
//
// A module object is mapped into one private region: its executable
// sections, then a stub for every imported function that its calls cannot
// reach directly (host code may lie further than 2 GiB away), then its data
// sections and a table with one address per symbol that the code reaches
// indirectly (position-independent code loads imported data and functions
// through it). Relocations are applied against that layout; the code pages
// then become read-only and executable.
#include <sys/mman.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "platform/module_api/version.h"
#include "platform/module_services/internal.h"
#include "platform/module_services/object_file.h"

namespace kernel::detail {
namespace {

// Unit of the split between code and data. mprotect works on whole pages, so lay_out pads the code
// to this boundary before it places any data.
constexpr size_t PAGE_BYTES = 4096;
// Relocations against the module's own address table (the "GOT").
constexpr u32 R_X86_64_GOTOFF64 = 25;
constexpr u32 R_X86_64_GOTPC32 = 26;
constexpr u32 R_X86_64_GOTPC64 = 29;
// The name compilers use for the address table of position-independent code.
constexpr const char* TABLE_SYMBOL = "_GLOBAL_OFFSET_TABLE_";
// A stub is a six-byte indirect jump padded with trap bytes; the fixed size puts stub n at 16 * n
// from the first.
constexpr size_t STUB_BYTES = 16;
// Room for a module's sections; sizes in a damaged object can be anything.
constexpr size_t MODULE_MAX_BYTES = size_t{64} << 20;

// is_data decides what happens to an import out of 32-bit reach: a call can go through a stub, an
// access to data cannot and is refused.
struct exported_symbol {
    const void* address;
    bool is_data;
};

// Bookkeeping for one module, allocated by prepare and owned by the loader until load hands it to
// the modules list. If init succeeds it stays there until forget_module or reset_modules frees it
// together with the mapping.
struct loaded_module {
    std::string name;
    u8* base = nullptr;
    size_t size = 0;
    // Points into the mapping at base, so it must not be followed after that is unmapped.
    module* record = nullptr;
    std::vector<std::string> info;
    std::map<std::string, exported_symbol> exports;
    // Modules whose exports this one imports. Being a set, it counts a provider once in users,
    // however many of its symbols are imported.
    std::set<loaded_module*> uses;
    int users = 0;
    // Set only after init has succeeded and cleared before exit runs. While it is false the module
    // still occupies its name in the list, but resolve_import and find_symbol pass over its
    // exports.
    bool live = false;
};

// Guards the list, the objects in it and module_directory. It is not recursive; find_module,
// resolve_import and exported_by_a_module expect it to be held already. load and unload_module
// release it around init and exit, because module code may call functions such as find_symbol that
// lock it again.
std::mutex modules_mutex;
// Owning pointers in load order. A module can import only from modules that are already here, so
// providers stand before their users.
std::vector<loaded_module*> modules;
std::string module_directory;

// Holds only for a power-of-two alignment, since the mask clears the low bits: round_up(4097,
// 4096) is 8192, while 4096 stays 4096.
size_t round_up(size_t value, size_t alignment) { return (value + alignment - 1) & ~(alignment - 1); }

loaded_module* find_module(const std::string& name) {
    for (loaded_module* loaded : modules)
        if (loaded->name == name) return loaded;
    return nullptr;
}

// Returns the error it was given, so a stage can log and fail in one statement. resolve_symbols
// passes 0 because it logs several names before it fails.
int refuse(const std::string& name, const std::string& message, int error) {
    log_text(LOGLEVEL_ERR, "", (name.empty() ? std::string("module") : name) + ": " + message + "\n");
    return error;
}

// A symbol the module imports, resolved against the kernel and earlier modules.
struct import {
    const void* address = nullptr;
    bool is_data = false;
    loaded_module* provider = nullptr;
    bool found = false;
};

import resolve_import(const std::string& name) {
    import result;
    // The kernel's own exports win and carry no provider, so they add nothing to uses.
    if (const kernel_export* entry = find_kernel_export(name)) {
        result = {entry->address, entry->is_data, nullptr, true};
        return result;
    }
    // A module whose init still runs (or fails) serves nobody yet: it may
    // still be withdrawn.
    for (loaded_module* other : modules) {
        if (!other->live) continue;
        auto found = other->exports.find(name);
        if (found != other->exports.end()) return {found->second.address, found->second.is_data, other, true};
    }
    return result;
}

// Unlike resolve_import this also looks at modules that are not live, so a name stays taken while
// its module is still in init or exit.
bool exported_by_a_module(const std::string& name) {
    for (loaded_module* other : modules)
        if (other->exports.count(name)) return true;
    return false;
}

bool fits_signed32(s64 value) { return value >= INT32_MIN && value <= INT32_MAX; }

// The stages of one load, in order; each returns 0 or a negative error.
class module_loader {
public:
    module_loader(const u8* bytes, size_t size) : bytes_(bytes), size_(size) {}
    // Releases the mapping on every path that ends in failure, and after a trial link. load clears
    // base_ on success, which is what leaves the module's memory in place.
    ~module_loader() {
        if (base_) munmap(base_, map_size_);
    }

    int load(const std::string& parameters, module** loaded);
    // Every stage up to and including the parameters, without publishing
    // the module or running any of its code (modules_mutex held).
    int prepare(const std::string& parameters);

private:
    int check_object();
    int check_version();
    int lay_out();
    int map_and_copy();
    int resolve_symbols();
    int relocate();
    int apply(const elf64_rela& rela, const elf64_section_header& target, size_t target_index);
    int find_records();
    int collect_exports();
    int apply_parameters(const std::string& parameters);
    void publish();
    void withdraw();

    template <typename T>
    int mapped_records(const char* section_name, T** records, size_t* count) const;
    bool mapped_string(const char* text) const;
    bool in_data(const void* pointer, size_t bytes) const;

    const u8* bytes_;
    size_t size_;
    object_file object_;
    std::string name_;
    std::vector<u64> placement_;            // offset in the map per section, ~0 when not mapped
    std::map<size_t, size_t> table_slot_;   // symbol -> slot of the address table
    std::map<size_t, size_t> stub_slot_;    // symbol -> call stub
    size_t stubs_offset_ = 0;
    size_t table_offset_ = 0;
    size_t code_size_ = 0;
    size_t map_size_ = 0;
    u8* base_ = nullptr;
    // This vector and the two below are indexed by symbol number, filled by resolve_symbols and
    // read while relocating.
    std::vector<u64> symbol_address_;
    std::vector<bool> symbol_imported_;
    std::vector<bool> symbol_is_data_;
    // Refers to the same object as owner_. load still needs it after owner_ has given the object
    // to the list.
    loaded_module* module_ = nullptr;
    std::unique_ptr<loaded_module> owner_;
    // The module's tables, in its mapping.
    module* record_ = nullptr;
    kernel_param* params_ = nullptr;
    size_t param_count_ = 0;
    _ddebug* ddebug_sites_ = nullptr;
    size_t ddebug_count_ = 0;
};

// Checks what the parsed object alone can tell, before anything is allocated or mapped, and sets
// name_ for the later stages and their messages.
int module_loader::check_object() {
    std::string error;
    if (!object_.parse(bytes_, size_, &error)) return refuse("", error, -ENOEXEC);
    int record = object_.find_section(".gnu.linkonce.this_module");
    // The loader writes its bookkeeping into the record, so it must be
    // loaded and must not lie in the read-only code.
    if (record < 0 || object_.section(record).type != SHT_PROGBITS || object_.section(record).size < sizeof(module) ||
        !(object_.section(record).flags & SHF_ALLOC) || (object_.section(record).flags & SHF_EXECINSTR))
        return refuse("", "no module record (section .gnu.linkonce.this_module)", -ENOEXEC);
    char name[MODULE_NAME_LEN];
    std::memcpy(name, object_.section_bytes(record), MODULE_NAME_LEN);
    // The terminator is looked for before the array becomes a string, because that conversion
    // would otherwise read past the end of name.
    if (!std::memchr(name, '\0', MODULE_NAME_LEN) || name[0] == '\0')
        return refuse("", "module record without a name", -ENOEXEC);
    name_ = name;
    for (size_t i = 0; i < object_.section_count(); ++i) {
        const elf64_section_header& section = object_.section(i);
        std::string section_name = object_.section_name(i);
        // The loader runs no constructor lists, so objects that depend on one would stay
        // unconstructed. An empty section of this kind does no harm and passes.
        if ((section_name == ".init_array" || section_name == ".ctors" || section_name == ".preinit_array") &&
            section.size > 0)
            return refuse(name_, "has global constructors (" + section_name + "), which modules may not have", -ENOEXEC);
        if (section.type == SHT_REL) return refuse(name_, "has REL relocations; only RELA is supported", -ENOEXEC);
        // mmap guarantees page alignment of the base and no more, so rounding an offset to a
        // larger alignment would not align the final address.
        if ((section.flags & SHF_ALLOC) && section.addralign > PAGE_BYTES)
            return refuse(name_, "section " + section_name + " wants an alignment above a page", -ENOEXEC);
    }
    return 0;
}

int module_loader::check_version() {
    int index = object_.find_section(".module_version");
    if (index < 0 || object_.section(index).type != SHT_PROGBITS ||
        object_.section(index).size != sizeof(module_version_key))
        return refuse(name_, "no version key", -ENOEXEC);
    module_version_key key;
    // Copied instead of cast, as the bytes in the file image need not be aligned for the struct.
    // The exact size test above keeps the copy in bounds.
    std::memcpy(&key, object_.section_bytes(index), sizeof key);
    if (key.magic != MODULE_VERSION_MAGIC || key.release != KERNEL_RELEASE_WORD ||
        key.configuration != KERNEL_CONFIGURATION_WORD) {
        char text[160];
        std::snprintf(text, sizeof text,
                      "version key mismatch (module release %#x configuration %#x, kernel release %#x configuration %#x)",
                      key.release, key.configuration, KERNEL_RELEASE_WORD, KERNEL_CONFIGURATION_WORD);
        return refuse(name_, text, -ENOEXEC);
    }
    return 0;
}

// Chooses where every allocated section, stub and table slot goes.
int module_loader::lay_out() {
    size_t symbols = object_.symbol_count();
    // Which symbols need a table slot or a call stub.
    for (size_t i = 0; i < object_.section_count(); ++i) {
        const elf64_section_header& section = object_.section(i);
        if (section.type != SHT_RELA) continue;
        // relocate uses section.info as an index and walks the entries without testing them again,
        // so this check has to cover each RELA section, including those whose target is not
        // loaded.
        if (section.info >= object_.section_count() || section.link != object_.symbol_table_index() ||
            section.entsize != sizeof(elf64_rela) || section.size % sizeof(elf64_rela) != 0)
            return refuse(name_, std::string("bad relocation section ") + object_.section_name(i), -ENOEXEC);
        if (!(object_.section(section.info).flags & SHF_ALLOC)) continue;
        const u8* entries = object_.section_bytes(i);
        for (size_t at = 0; at < section.size; at += sizeof(elf64_rela)) {
            elf64_rela rela;
            std::memcpy(&rela, entries + at, sizeof rela);
            size_t symbol = elf64_rela_symbol(rela.info);
            if (symbol >= symbols) return refuse(name_, "relocation names a symbol beyond the table", -ENOEXEC);
            u32 type = elf64_rela_type(rela.info);
            // Symbol 0 is the null entry: its section index also reads as undefined, yet it
            // imports nothing.
            bool undefined = symbol != 0 && object_.symbol(symbol).shndx == SHN_UNDEF;
            // emplace leaves an existing entry alone, and the size before insertion is the next
            // free number: symbols 7, 9 and 7 again get slots 0, 1 and 0.
            if (type == R_X86_64_GOTPCREL || type == R_X86_64_GOTPCRELX || type == R_X86_64_REX_GOTPCRELX)
                table_slot_.emplace(symbol, table_slot_.size());
            // Distances are unknown until the memory is mapped, so each undefined target gets a
            // stub in reserve and apply decides whether to use it. The stub jumps through a table
            // slot, so it needs one of those as well.
            if (undefined && (type == R_X86_64_PLT32 || type == R_X86_64_PC32)) {
                table_slot_.emplace(symbol, table_slot_.size());
                stub_slot_.emplace(symbol, stub_slot_.size());
            }
        }
    }

    placement_.assign(object_.section_count(), ~u64{0});
    size_t offset = 0;
    // Places either the executable sections or the other allocated ones, continuing at the shared
    // offset. False means that a section would end beyond the limit.
    auto place = [&](bool executable) {
        for (size_t i = 0; i < object_.section_count(); ++i) {
            const elf64_section_header& section = object_.section(i);
            // Only the type of a null section header has a meaning.
            if (section.type == SHT_NULL || !(section.flags & SHF_ALLOC) ||
                ((section.flags & SHF_EXECINSTR) != 0) != executable)
                continue;
            offset = round_up(offset, section.addralign ? section.addralign : 1);
            // offset is tested first so that the subtraction cannot wrap, and comparing with the
            // room left avoids adding an arbitrary size to offset.
            if (offset > MODULE_MAX_BYTES || section.size > MODULE_MAX_BYTES - offset) return false;
            placement_[i] = offset;
            offset += section.size;
        }
        return true;
    };
    if (!place(true)) return refuse(name_, "too large (sections beyond 64 MiB)", -ENOEXEC);
    stubs_offset_ = round_up(offset, STUB_BYTES);
    offset = stubs_offset_ + stub_slot_.size() * STUB_BYTES;
    // Data must start on a fresh page, because relocate takes write access away from everything
    // below code_size_. With 100 bytes of code and one stub, the stub lies at 112 to 128 and data
    // starts at 4096.
    code_size_ = round_up(offset, PAGE_BYTES);
    offset = code_size_;
    if (!place(false)) return refuse(name_, "too large (sections beyond 64 MiB)", -ENOEXEC);
    table_offset_ = round_up(offset, 8);
    offset = table_offset_ + table_slot_.size() * 8;
    // mmap rejects a length of 0, hence the floor of 1.
    map_size_ = round_up(std::max<size_t>(offset, 1), PAGE_BYTES);
    return 0;
}

int module_loader::map_and_copy() {
    // Writable and not yet executable, because the copies below and the relocations still write to
    // the code pages.
    void* memory = mmap(nullptr, map_size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return refuse(name_, "cannot map memory for the module", -ENOMEM);
    base_ = static_cast<u8*>(memory);
    for (size_t i = 0; i < object_.section_count(); ++i) {
        if (placement_[i] == ~u64{0}) continue;
        const elf64_section_header& section = object_.section(i);
        // Sections such as .bss have a size but no bytes in the file, so there is nothing to copy
        // from.
        if (section.type == SHT_NOBITS)
            std::memset(base_ + placement_[i], 0, section.size);
        else
            std::memcpy(base_ + placement_[i], object_.section_bytes(i), section.size);
    }
    return 0;
}

// Gives each symbol its final address, which needs base_ and the table offset from the stages
// before. Providers are only noted in uses; their user counts change in load, so a failure before
// that has no counts to take back.
int module_loader::resolve_symbols() {
    size_t count = object_.symbol_count();
    symbol_address_.assign(count, 0);
    symbol_imported_.assign(count, false);
    symbol_is_data_.assign(count, false);
    std::vector<std::string> unknown;
    // Entry 0 is the null symbol and keeps address 0, so a relocation without a symbol computes
    // with S = 0.
    for (size_t i = 1; i < count; ++i) {
        const elf64_symbol& symbol = object_.symbol(i);
        const char* name = object_.symbol_name(i);
        if (!name) return refuse(name_, "symbol name out of bounds", -ENOEXEC);
        symbol_is_data_[i] = elf64_symbol_type(symbol.info) == STT_OBJECT;
        // This name stands for the module's own address table, so it is answered here and does not
        // reach the import lookup.
        if (symbol.shndx == SHN_UNDEF && std::strcmp(name, TABLE_SYMBOL) == 0) {
            symbol_address_[i] = reinterpret_cast<u64>(base_ + table_offset_);
        } else if (symbol.shndx == SHN_UNDEF) {
            symbol_imported_[i] = true;
            import found = resolve_import(name);
            if (found.found) {
                symbol_address_[i] = reinterpret_cast<u64>(found.address);
                symbol_is_data_[i] = found.is_data;
                if (found.provider) module_->uses.insert(found.provider);
            } else if (elf64_symbol_bind(symbol.info) != STB_WEAK) {
                // Collected so that the log names all missing symbols and not just the first. An
                // undefined weak symbol does not come here: it keeps address 0, which the module
                // can test for.
                unknown.push_back(name);
            }
        } else if (symbol.shndx == SHN_ABS) {
            symbol_address_[i] = symbol.value;
        } else if (symbol.shndx == SHN_COMMON) {
            return refuse(name_, std::string("common symbol ") + name + " (build with -fno-common)", -ENOEXEC);
        } else if (symbol.shndx >= object_.section_count()) {
            return refuse(name_, std::string("symbol ") + name + " in a reserved or missing section", -ENOEXEC);
        } else if (placement_[symbol.shndx] != ~u64{0}) {
            // A value equal to the size passes, since a symbol may mark the end of its section.
            // Symbols of sections that are not loaded skip this branch and keep address 0.
            if (symbol.value > object_.section(symbol.shndx).size)
                return refuse(name_, std::string("symbol ") + name + " lies outside its section", -ENOEXEC);
            symbol_address_[i] = reinterpret_cast<u64>(base_ + placement_[symbol.shndx] + symbol.value);
        }
    }
    if (!unknown.empty()) {
        for (const std::string& name : unknown) refuse(name_, "Unknown symbol " + name, 0);
        return -ENOENT;
    }
    return 0;
}

// Patches one field: S is the symbol's address, A the addend, P the address of the field. The sums
// wrap as unsigned numbers, and the cast to signed then gives the distance in either direction.
// With S = 0x5000, A = -4 and P = 0x1010 a PC32 field gets 0x3fec.
int module_loader::apply(const elf64_rela& rela, const elf64_section_header& target, size_t target_index) {
    u32 type = elf64_rela_type(rela.info);
    size_t symbol = elf64_rela_symbol(rela.info);
    size_t width = type == R_X86_64_64 || type == R_X86_64_PC64 || type == R_X86_64_GOTOFF64 ||
                           type == R_X86_64_GOTPC64 ? 8 : 4;
    if (type == R_X86_64_NONE) return 0;
    // Subtracts instead of adding, because offset + width could wrap for a huge offset, while size
    // - offset cannot once the first half of the test has passed.
    if (rela.offset > target.size || width > target.size - rela.offset)
        return refuse(name_, "relocation outside its section", -ENOEXEC);
    u8* place = base_ + placement_[target_index] + rela.offset;
    u64 P = reinterpret_cast<u64>(place);
    u64 S = symbol_address_[symbol];
    s64 A = rela.addend;
    const char* symbol_name = object_.symbol_name(symbol);
    std::string what = symbol_name && *symbol_name ? symbol_name : "a local symbol";
    auto store32 = [&](u32 value) { std::memcpy(place, &value, 4); };
    // Relies on lay_out having reserved a slot for the same relocation types. A type that is added
    // here must be added there too, or at() throws.
    auto table_address = [&]() { return reinterpret_cast<u64>(base_ + table_offset_ + 8 * table_slot_.at(symbol)); };

    switch (type) {
    case R_X86_64_64: {
        u64 value = S + A;
        std::memcpy(place, &value, 8);
        return 0;
    }
    case R_X86_64_PC64: {
        u64 value = S + A - P;
        std::memcpy(place, &value, 8);
        return 0;
    }
    case R_X86_64_PC32:
    case R_X86_64_PLT32: {
        s64 value = static_cast<s64>(S + A - P);
        // Only a target outside the mapping can be mended by a stub; the module's own sections lie
        // close together. Imports within reach are called directly and leave their stub unused.
        if (!fits_signed32(value) && symbol_imported_[symbol]) {
            // A stub is code that jumps on, so a load or store aimed at it would touch the stub's
            // bytes instead of the variable.
            if (symbol_is_data_[symbol])
                return refuse(name_, "data symbol " + what + " is out of reach of a 32-bit displacement "
                                     "(modules must be built position independent)", -ENOEXEC);
            u64 stub = reinterpret_cast<u64>(base_ + stubs_offset_ + STUB_BYTES * stub_slot_.at(symbol));
            // The field now leads to the stub in the module's own mapping, and the range is tested
            // again with the new distance.
            value = static_cast<s64>(stub + A - P);
        }
        if (!fits_signed32(value)) return refuse(name_, "relocation to " + what + " out of range", -ENOEXEC);
        store32(static_cast<u32>(value));
        return 0;
    }
    case R_X86_64_GOTPCREL:
    case R_X86_64_GOTPCRELX:
    case R_X86_64_REX_GOTPCRELX: {
        // Measures the distance to the slot and not to the symbol, so the symbol itself may lie
        // anywhere. relocate has stored its address in the slot before this runs.
        s64 value = static_cast<s64>(table_address() + A - P);
        if (!fits_signed32(value)) return refuse(name_, "address table out of range", -ENOEXEC);
        store32(static_cast<u32>(value));
        return 0;
    }
    case R_X86_64_GOTPC32: {
        s64 value = static_cast<s64>(reinterpret_cast<u64>(base_ + table_offset_) + A - P);
        if (!fits_signed32(value)) return refuse(name_, "address table out of range", -ENOEXEC);
        store32(static_cast<u32>(value));
        return 0;
    }
    case R_X86_64_GOTPC64: {
        u64 value = reinterpret_cast<u64>(base_ + table_offset_) + A - P;
        std::memcpy(place, &value, 8);
        return 0;
    }
    case R_X86_64_GOTOFF64: {
        // Counts from the start of the table instead of from P, for code that adds the table's
        // address itself.
        u64 value = S + A - reinterpret_cast<u64>(base_ + table_offset_);
        std::memcpy(place, &value, 8);
        return 0;
    }
    case R_X86_64_32: {
        u64 value = S + A;
        // The processor zero-extends such a field, so the address must lie below 4 GiB. The 32S
        // form below is sign-extended and takes the signed range instead.
        if (value > UINT32_MAX) return refuse(name_, "absolute 32-bit relocation to " + what + " out of range "
                                                     "(modules must be built position independent)", -ENOEXEC);
        store32(static_cast<u32>(value));
        return 0;
    }
    case R_X86_64_32S: {
        s64 value = static_cast<s64>(S + A);
        if (!fits_signed32(value)) return refuse(name_, "absolute 32-bit relocation to " + what + " out of range "
                                                        "(modules must be built position independent)", -ENOEXEC);
        store32(static_cast<u32>(value));
        return 0;
    }
    default:
        return refuse(name_, "unsupported relocation type " + std::to_string(type), -ENOEXEC);
    }
}

// Fills the table, builds the stubs, patches the sections and only then seals the code, since a
// write to those pages after mprotect would fault. It has to precede find_records, which reads
// pointers that these relocations put in place.
int module_loader::relocate() {
    for (auto& [symbol, slot] : table_slot_) {
        u64 address = symbol_address_[symbol];
        std::memcpy(base_ + table_offset_ + 8 * slot, &address, 8);
    }
    // Each stub is "jmp *slot(%rip)" followed by traps.
    for (auto& [symbol, slot] : stub_slot_) {
        u8* stub = base_ + stubs_offset_ + STUB_BYTES * slot;
        u8* entry = base_ + table_offset_ + 8 * table_slot_.at(symbol);
        // The jump counts from the end of its six bytes. A stub at offset 0x100 whose slot lies at
        // 0x2000 gets 0x2000 - 0x106 = 0x1efa.
        s32 displacement = static_cast<s32>(entry - (stub + 6));
        std::memset(stub, 0xcc, STUB_BYTES);
        stub[0] = 0xff;
        stub[1] = 0x25;
        std::memcpy(stub + 2, &displacement, 4);
    }
    for (size_t i = 0; i < object_.section_count(); ++i) {
        const elf64_section_header& section = object_.section(i);
        if (section.type != SHT_RELA || placement_[section.info] == ~u64{0}) continue;
        const elf64_section_header& target = object_.section(section.info);
        const u8* entries = object_.section_bytes(i);
        for (size_t at = 0; at < section.size; at += sizeof(elf64_rela)) {
            elf64_rela rela;
            std::memcpy(&rela, entries + at, sizeof rela);
            if (int error = apply(rela, target, section.info)) return error;
        }
    }
    // Without executable sections and stubs code_size_ is 0 and there is nothing to protect.
    if (code_size_ && mprotect(base_, code_size_, PROT_READ | PROT_EXEC) != 0)
        return refuse(name_, "cannot protect the module's code", -ENOMEM);
    return 0;
}

// The records of type T in a mapped section: NULL and 0 when the section is
// absent or not loaded; -ENOEXEC when it is not a whole number of aligned
// records in writable memory.
template <typename T>
int module_loader::mapped_records(const char* section_name, T** records, size_t* count) const {
    *records = nullptr;
    *count = 0;
    int index = object_.find_section(section_name);
    if (index < 0 || placement_[index] == ~u64{0}) return 0;
    const elf64_section_header& section = object_.section(index);
    // Testing the offset is enough for alignment because base_ lies on a page boundary. Executable
    // sections are turned down since their pages are read-only by now.
    if (section.size % sizeof(T) != 0 || placement_[index] % alignof(T) != 0 || (section.flags & SHF_EXECINSTR))
        return -ENOEXEC;
    *records = reinterpret_cast<T*>(base_ + placement_[index]);
    *count = section.size / sizeof(T);
    return 0;
}

// A NUL-terminated string inside the module's mapping.
bool module_loader::mapped_string(const char* text) const {
    const u8* at = reinterpret_cast<const u8*>(text);
    // The search ends with the mapping, so a string without a terminator counts as bad and is not
    // read any further.
    return points_into(at, base_, base_ + map_size_) && std::memchr(at, '\0', base_ + map_size_ - at);
}

// bytes inside the module's writable data.
bool module_loader::in_data(const void* pointer, size_t bytes) const {
    const u8* at = static_cast<const u8*>(pointer);
    // The range test comes first so that the difference is positive. Comparing bytes with the room
    // left avoids forming an end address beyond the mapping.
    return points_into(at, base_ + code_size_, base_ + map_size_) && bytes <= static_cast<size_t>(base_ + map_size_ - at);
}

// Finds the module record, parameters and debug sites in the mapping and
// checks every pointer the kernel will follow, so a damaged object is
// refused here instead of sending the kernel through a wild pointer.
int module_loader::find_records() {
    size_t count;
    // An absent section counts as success with a null pointer. That suits the optional tables
    // below but not the record, hence the second test.
    if (mapped_records(".gnu.linkonce.this_module", &record_, &count) || !record_)
        return refuse(name_, "misplaced module record", -ENOEXEC);
    // Null is accepted for either function; load and unload_module test for it before they call.
    auto in_code = [&](auto entry) {
        const void* address = reinterpret_cast<const void*>(entry);
        return !address || points_into(address, base_, base_ + code_size_);
    };
    if (!in_code(record_->init) || !in_code(record_->exit))
        return refuse(name_, "module record points outside the module's code", -ENOEXEC);

    if (mapped_records("__param", &params_, &param_count_))
        return refuse(name_, "bad parameter table", -ENOEXEC);
    for (size_t i = 0; i < param_count_; ++i) {
        // Demanding the address of param_ops_int itself means that apply_parameters calls the
        // kernel's own setter and not a pointer taken from the object.
        const kernel_param& param = params_[i];
        // Only int parameters exist; their variable lies in the module's data.
        if (!mapped_string(param.name) || param.ops != &param_ops_int || !in_data(param.arg, sizeof(int)) ||
            reinterpret_cast<uintptr_t>(param.arg) % alignof(int) != 0)
            return refuse(name_, "bad parameter table", -ENOEXEC);
    }

    if (mapped_records("__dyndbg", &ddebug_sites_, &ddebug_count_))
        return refuse(name_, "bad dynamic-debug table", -ENOEXEC);
    for (size_t i = 0; i < ddebug_count_; ++i) {
        const _ddebug& site = ddebug_sites_[i];
        // The kernel matches sites by their file and format.
        if ((site.filename && !mapped_string(site.filename)) || (site.format && !mapped_string(site.format)))
            return refuse(name_, "bad dynamic-debug table", -ENOEXEC);
    }
    return 0;
}

// Needs relocate to have filled in the table's pointers. A name already exported by the kernel, by
// a listed module or earlier in this table gives -EEXIST, so a name cannot lead to two addresses.
int module_loader::collect_exports() {
    size_t count;
    kernel_symbol* symbols;
    if (mapped_records("__ksymtab", &symbols, &count)) return refuse(name_, "malformed export table", -ENOEXEC);
    std::map<std::string, bool> data_symbols;
    // Whether an export is data comes from the object's symbol table. A name not found there reads
    // as false below and is treated as a function.
    for (size_t i = 1; i < object_.symbol_count(); ++i)
        if (const char* name = object_.symbol_name(i))
            data_symbols[name] = elf64_symbol_type(object_.symbol(i).info) == STT_OBJECT;
    for (size_t i = 0; i < count; ++i) {
        const char* name = symbols[i].name;
        if (!mapped_string(name)) return refuse(name_, "export with a bad name", -ENOEXEC);
        if (find_kernel_export(name) || exported_by_a_module(name) || module_->exports.count(name))
            return refuse(name_, std::string("exports duplicate symbol ") + name, -EEXIST);
        module_->exports[name] = {symbols[i].value, data_symbols[name]};
    }
    return 0;
}

// "name=value" words separated by blanks; a value may be quoted to hold blanks.
std::vector<std::pair<std::string, std::string>> split_parameters(const std::string& text) {
    std::vector<std::pair<std::string, std::string>> result;
    size_t at = 0;
    while (at < text.size()) {
        while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
        if (at >= text.size()) break;
        std::string word;
        bool quoted = false;
        // Quotes only switch whether blanks end the word, and are dropped themselves: a=1 b="x y"
        // yields (a, 1) and (b, x y). A quote left open takes in the rest of the text.
        while (at < text.size() && (quoted || !std::isspace(static_cast<unsigned char>(text[at])))) {
            if (text[at] == '"')
                quoted = !quoted;
            else
                word += text[at];
            ++at;
        }
        // Splits at the first equals sign, so a value may contain others. A bare word gets a
        // marker that apply_parameters turns into null, which keeps it apart from the empty value
        // of "name=".
        size_t equals = word.find('=');
        if (equals == std::string::npos)
            result.push_back({word, "\x01"});     // no value at all
        else
            result.push_back({word.substr(0, equals), word.substr(equals + 1)});
    }
    return result;
}

// Writes straight into the module's mapped data, so it must follow relocation and come before init
// reads the values. An unknown name only draws a warning, while a value that the setter rejects
// fails the load. If a name is repeated, the last value stays.
int module_loader::apply_parameters(const std::string& parameters) {
    for (auto& [name, value] : split_parameters(parameters)) {
        const kernel_param* param = nullptr;
        for (size_t i = 0; i < param_count_; ++i)
            if (name == params_[i].name) param = &params_[i];
        if (!param) {
            log_text(LOGLEVEL_WARNING, "", name_ + ": unknown parameter '" + name + "' ignored\n");
            continue;
        }
        bool no_value = value == "\x01";
        // param_set_int answers null with -EINVAL, so an int parameter named without a value is
        // refused.
        int error = param->ops->set(no_value ? nullptr : value.c_str(), param);
        if (error) return refuse(name_, "'" + (no_value ? std::string() : value) + "' invalid for parameter '" + name + "'", error);
    }
    return 0;
}

// Both registrations are handed pointers into the mapping, so they must be withdrawn before it is
// unmapped. A parameter with perm 0 gets no file.
void module_loader::publish() {
    if (ddebug_count_) register_ddebug_sites(name_, ddebug_sites_, ddebug_count_);
    for (size_t i = 0; i < param_count_; ++i)
        if (params_[i].perm) add_parameter_file("/sys/module/" + name_ + "/parameters/" + params_[i].name, &params_[i]);
}

void module_loader::withdraw() {
    unregister_ddebug_sites(name_);
    remove_parameter_files("/sys/module/" + name_ + "/");
}

// Each stage leaves what the next one needs: offsets, then base_, then symbol addresses, then
// relocated pointers, and only after that can the module's own tables be read. Nothing enters the
// modules list here, so on failure the loader's members clean up by themselves.
int module_loader::prepare(const std::string& parameters) {
    if (int error = check_object()) return error;
    if (int error = check_version()) return error;
    if (find_module(name_)) return refuse(name_, "already loaded", -EEXIST);
    module_ = new loaded_module;
    owner_.reset(module_);
    module_->name = name_;
    module_->info = object_.module_info();
    if (int error = lay_out()) return error;
    if (int error = map_and_copy()) return error;
    if (int error = resolve_symbols()) return error;
    if (int error = relocate()) return error;
    if (int error = find_records()) return error;
    if (int error = collect_exports()) return error;
    module_->record = record_;
    record_->loader_state = module_;
    return apply_parameters(parameters);
}

int module_loader::load(const std::string& parameters, module** loaded) {
    std::unique_lock guard(modules_mutex);
    if (int error = prepare(parameters)) return error;
    module_->base = base_;
    module_->size = map_size_;
    // Counted before the lock is dropped, so that unload_module refuses the providers while this
    // module's init runs.
    for (loaded_module* provider : module_->uses) ++provider->users;
    // From here the list owns the object, so the failure path below must erase and delete it by
    // hand. The name is taken at once: a second load of it fails with -EEXIST even while init is
    // still running.
    modules.push_back(owner_.release());
    publish();
    guard.unlock();

    // The module runs its init with nothing of the loader held, as process context.
    int result = module_->record->init ? module_->record->init() : 0;
    cpu_state& cpu = this_cpu();
    if (cpu.irqs_off || cpu.preempt_depth)
        report_violation("init of module %s returned with interrupts off or a spinlock held", name_.c_str());
    // Success is 0 and nothing else, so a positive value is turned into an error and the module is
    // withdrawn as after any other failure.
    if (result > 0) {
        log_text(LOGLEVEL_WARNING, "", name_ + ": init returned a positive value " + std::to_string(result) + "\n");
        result = -EINVAL;
    }

    guard.lock();
    if (result != 0) {
        withdraw();
        // Comes after withdraw, when the loader's own registrations are gone, and before the
        // unmapping, while the address range still belongs to this module.
        check_references_into(name_, base_, base_ + map_size_);
        for (loaded_module* provider : module_->uses) --provider->users;
        modules.erase(std::find(modules.begin(), modules.end(), module_));
        delete module_;
        return result;     // the destructor unmaps the module
    }
    module_->live = true;
    base_ = nullptr;    // the module keeps its mapping
    if (loaded) *loaded = module_->record;
    return 0;
}

// Accepts a sign, then decimal, 0x hexadecimal or octal with a leading 0: "-0x10" is -16, "010" is
// 8 and "08" gives -EINVAL. A value outside int gives -ERANGE. *out is written only on success.
int parse_int(const char* text, int* out) {
    if (!text) return -EINVAL;
    const char* at = text;
    bool negative = false;
    if (*at == '+' || *at == '-') negative = *at++ == '-';
    unsigned base = 10;
    if (at[0] == '0' && (at[1] == 'x' || at[1] == 'X')) {
        base = 16;
        at += 2;
    } else if (at[0] == '0' && at[1] != '\0' && at[1] != '\n') {
        // A lone 0, also one before a newline, does not come here. Its only digit would be
        // consumed as the prefix and the number would look empty.
        base = 8;
        ++at;
    }
    u64 magnitude = 0;
    int digits = 0;
    for (;; ++at, ++digits) {
        unsigned digit;
        if (*at >= '0' && *at <= '9') digit = static_cast<unsigned>(*at - '0');
        else if (*at >= 'a' && *at <= 'f') digit = static_cast<unsigned>(*at - 'a' + 10);
        else if (*at >= 'A' && *at <= 'F') digit = static_cast<unsigned>(*at - 'A' + 10);
        else break;
        if (digit >= base) return -EINVAL;
        magnitude = magnitude * base + digit;
        // Lets INT_MAX + 1 through because -2147483648 is valid; the test after the loop refuses
        // it without a minus sign. Leaving at once also keeps magnitude far from overflowing 64
        // bits.
        if (magnitude > u64{INT_MAX} + 1) return -ERANGE;
    }
    if (digits == 0) return -EINVAL;
    // One trailing newline is allowed, as written by "echo" into a file.
    if (*at == '\n') ++at;
    if (*at != '\0') return -EINVAL;
    if (!negative && magnitude > INT_MAX) return -ERANGE;
    *out = negative ? static_cast<int>(-static_cast<s64>(magnitude)) : static_cast<int>(magnitude);
    return 0;
}

// Parses into a local first, so a rejected value leaves the parameter as it was.
int param_set_int(const char* value, const kernel_param* param) {
    int parsed;
    if (int error = parse_int(value, &parsed)) return error;
    *static_cast<int*>(param->arg) = parsed;
    return 0;
}

int param_get_int(char* buffer, const kernel_param* param) {
    // The bound is PAGE_SIZE, so the caller's buffer must have that much room. The result is the
    // text length including the newline.
    return std::snprintf(buffer, PAGE_SIZE, "%d\n", *static_cast<int*>(param->arg));
}

// *ok tells a path that cannot be opened from an empty file, as both give an empty vector.
std::vector<u8> read_file(const std::string& path, bool* ok) {
    std::ifstream file(path, std::ios::binary);
    *ok = static_cast<bool>(file);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Expects modules_mutex to be held and the module to be off the list already, because the object
// is gone afterwards. It takes back the user counts that load added.
void forget_module(loaded_module* loaded) {
    for (loaded_module* provider : loaded->uses) --provider->users;
    munmap(loaded->base, loaded->size);
    delete loaded;
}

}  // namespace

// A trial link against the kernel and the live modules, which runs no module code. The loader is
// declared before the guard, so on return the lock is released first and the mapping and
// bookkeeping are then discarded.
int link_module_image(const void* image, size_t size, const std::string& parameters) {
    module_loader loader(static_cast<const u8*>(image), size);
    std::lock_guard guard(modules_mutex);
    return loader.prepare(parameters);
}

// The end is exclusive, so an empty range contains nothing; a module without code therefore cannot
// name an init or exit.
bool points_into(const void* pointer, const void* begin, const void* end) {
    return pointer >= begin && pointer < end;
}

void check_references_into(const std::string& module_name, const void* begin, const void* end) {
    check_netdev_references(module_name, begin, end);
    check_sysfs_references(module_name, begin, end);
    check_irq_references(module_name, begin, end);
}

void reset_modules() {
    std::lock_guard guard(modules_mutex);
    // Goes from newest to oldest, so a module is dropped before those it imports from. No exit
    // function is run.
    for (auto it = modules.rbegin(); it != modules.rend(); ++it) {
        munmap((*it)->base, (*it)->size);
        delete *it;
    }
    modules.clear();
}

// Reports each module in the list, whether live or not; an empty string means that none is left.
std::string module_leaks() {
    std::lock_guard guard(modules_mutex);
    std::string report;
    for (loaded_module* loaded : modules) report += "module " + loaded->name + " still loaded\n";
    return report;
}

}  // namespace kernel::detail

namespace kernel {

using namespace detail;

int load_module_image(const void* image, size_t size, const std::string& parameters, module** loaded) {
    might_sleep("load_module");
    module_loader loader(static_cast<const u8*>(image), size);
    return loader.load(parameters, loaded);
}

int load_module(const std::string& path, const std::string& parameters, module** loaded) {
    bool ok;
    std::vector<u8> bytes = read_file(path, &ok);
    if (!ok) return refuse("", "cannot read " + path, -ENOENT);
    return load_module_image(bytes.data(), bytes.size(), parameters, loaded);
}

int unload_module(const std::string& name) {
    might_sleep("unload_module");
    std::unique_lock guard(modules_mutex);
    loaded_module* loaded = find_module(name);
    // A module that is still in init or already in exit is not live, so two callers cannot both
    // run its exit.
    if (!loaded || !loaded->live) return -ENOENT;
    if (loaded->users > 0) return refuse(name, "in use by another module", -EBUSY);
    // With neither init nor exit a module can go. With an init alone there is nothing to undo what
    // init did, so it stays.
    if (loaded->record->init && !loaded->record->exit) return refuse(name, "has no exit and cannot be unloaded", -EBUSY);
    // Cleared before the lock is dropped, so that no new module can import from this one during
    // exit and the users test above stays true.
    loaded->live = false;
    guard.unlock();
    if (loaded->record->exit) loaded->record->exit();
    guard.lock();
    unregister_ddebug_sites(name);
    remove_parameter_files("/sys/module/" + name + "/");
    // Runs once exit and the removals are done, because a pointer into the range that is left over
    // now would dangle after forget_module.
    check_references_into(name, loaded->base, loaded->base + loaded->size);
    modules.erase(std::find(modules.begin(), modules.end(), loaded));
    forget_module(loaded);
    return 0;
}

bool module_is_loaded(const std::string& name) {
    std::lock_guard guard(modules_mutex);
    loaded_module* loaded = find_module(name);
    return loaded && loaded->live;
}

std::vector<std::string> loaded_modules() {
    std::lock_guard guard(modules_mutex);
    std::vector<std::string> names;
    for (loaded_module* loaded : modules)
        if (loaded->live) names.push_back(loaded->name);
    return names;
}

void set_module_directory(const std::string& directory) {
    std::lock_guard guard(modules_mutex);
    module_directory = directory;
}

int request_module(const std::string& name_or_alias) {
    std::string directory;
    {
        // The lock ends with this block. load_module_image takes the same mutex further down and
        // would deadlock if it were still held.
        std::lock_guard guard(modules_mutex);
        for (loaded_module* loaded : modules) {
            if (loaded->name == name_or_alias) return 0;
            for (const std::string& entry : loaded->info)
                if (entry == "alias=" + name_or_alias) return 0;
        }
        directory = module_directory;
    }
    DIR* listing = directory.empty() ? nullptr : opendir(directory.c_str());
    if (!listing) return -ENOENT;
    std::vector<std::string> candidates;
    while (dirent* entry = readdir(listing)) {
        std::string file = entry->d_name;
        // The length test leaves out a file named just ".ko", whose stem would be empty.
        if (file.size() > 3 && file.compare(file.size() - 3, 3, ".ko") == 0) candidates.push_back(directory + "/" + file);
    }
    closedir(listing);
    // readdir promises no order; sorting makes the choice repeatable when several files carry the
    // same alias.
    std::sort(candidates.begin(), candidates.end());
    for (const std::string& path : candidates) {
        bool ok;
        std::vector<u8> bytes = read_file(path, &ok);
        object_file object;
        std::string error;
        // A file that cannot be read or parsed is passed over, so one damaged object does not end
        // the search.
        if (!ok || !object.parse(bytes.data(), bytes.size(), &error)) continue;
        std::string stem = path.substr(path.rfind('/') + 1);
        stem.resize(stem.size() - 3);
        std::vector<std::string> info = object.module_info();
        // The first match decides: its result is returned even if the load fails, and later
        // candidates are not tried.
        if (stem == name_or_alias || std::find(info.begin(), info.end(), "alias=" + name_or_alias) != info.end())
            return load_module_image(bytes.data(), bytes.size(), "", nullptr);
    }
    return -ENOENT;
}

std::vector<std::string> module_info(const std::string& module_name, const std::string& key) {
    std::lock_guard guard(modules_mutex);
    std::vector<std::string> values;
    loaded_module* loaded = find_module(module_name);
    if (!loaded) return values;
    // The equals sign is part of the comparison, so the key "alias" matches "alias=x" but not
    // "aliases=x". A key may occur several times, and each value is kept.
    for (const std::string& entry : loaded->info)
        if (entry.compare(0, key.size() + 1, key + "=") == 0) values.push_back(entry.substr(key.size() + 1));
    return values;
}

// Counts no use of the module it finds, so the address holds only as long as that module stays
// loaded. Since collect_exports refuses names that the kernel exports, searching modules first
// does not hide a kernel symbol.
void* find_symbol(const std::string& name) {
    {
        std::lock_guard guard(modules_mutex);
        for (loaded_module* loaded : modules) {
            if (!loaded->live) continue;
            auto found = loaded->exports.find(name);
            if (found != loaded->exports.end()) return const_cast<void*>(found->second.address);
        }
    }
    const kernel_export* entry = find_kernel_export(name);
    return entry ? const_cast<void*>(entry->address) : nullptr;
}

}  // namespace kernel

extern "C" {
// find_records compares each parameter's ops with the address of this object, so int parameters in
// modules must refer to it and not to a copy.
const kernel_param_ops param_ops_int = {kernel::detail::param_set_int, kernel::detail::param_get_int};
}
