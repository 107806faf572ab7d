// The module loader: version key, imports, relocation, parameters, exports
// between modules, init failure and unload rules, and damaged objects.
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include "boot/core/elf64.h"
#include "platform/module_api/version.h"
#include "platform/module_services/testing.h"

namespace {

using kernel::testing::KernelTest;

// The directory comes from the build as a macro. These are modules made for the tests, while the
// dummy module is found through module_path.
std::string fixture_path(const std::string& name) { return std::string(FIXTURE_MODULE_DIR) + "/" + name + ".ko"; }

// Reads the whole file unchanged: binary mode and stream-buffer iterators keep every byte, white
// space included. A file that cannot be opened records a failure and yields an empty vector.
std::vector<u8> read_bytes(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    EXPECT_TRUE(file) << path;
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Minimal reading of the object's section table, written from the ELF-64
// layout, to find what a test wants to damage.
struct object_sections {
    // A reference, so the bytes must outlive this object. The tests bind it to the undamaged
    // original, and the offsets it gives stay right while copies are being damaged.
    const std::vector<u8>& bytes;
    // Copied out with memcpy because a byte buffer promises no alignment or type for the header.
    // Nothing is checked here, so the object must be intact.
    elf64_header header() const {
        elf64_header value;
        std::memcpy(&value, bytes.data(), sizeof value);
        return value;
    }
    // Steps through the table by the size of the structure. The index must be below the header's
    // section count.
    elf64_section_header section(size_t index) const {
        elf64_section_header value;
        std::memcpy(&value, bytes.data() + header().shoff + index * sizeof value, sizeof value);
        return value;
    }
    // A section header holds only an offset into the string table, and shstrndx says which section
    // is that table. Returning a file offset, not the text, lets a test overwrite a letter of the
    // name.
    size_t name_offset(size_t index) const { return section(header().shstrndx).offset + section(index).name; }
    const char* name(size_t index) const { return reinterpret_cast<const char*>(bytes.data() + name_offset(index)); }
    // Returns the first match or -1. Callers assert that the result is not negative before using
    // it as an index.
    int find(const char* wanted) const {
        for (size_t i = 0; i < header().shnum; ++i)
            if (std::strcmp(name(i), wanted) == 0) return static_cast<int>(i);
        return -1;
    }
    // File offset of a field of section header index (offsetof(elf64_section_header, field)).
    size_t field(size_t index, size_t member) const { return header().shoff + index * sizeof(elf64_section_header) + member; }
};

// Overwrites as many bytes as T has, without growing the vector. Callers name T explicitly, since
// a constant such as SHF_WRITE could otherwise be deduced as a narrower type and change only part
// of the field.
template <typename T>
void put(std::vector<u8>& bytes, size_t offset, T value) {
    std::memcpy(&bytes[offset], &value, sizeof value);
}

class LoaderTest : public KernelTest {
protected:
    // Hands back the loader's result unchecked, because many tests expect a particular error.
    int load_fixture(const std::string& name, const std::string& parameters = "") {
        return kernel::load_module(fixture_path(name), parameters);
    }
};

TEST_F(LoaderTest, RefusesAVersionKeyThatDiffersInAnyWord) {
    std::vector<u8> original = read_bytes(kernel::testing::module_path("dummy"));
    object_sections object{original};
    int index = object.find(".module_version");
    ASSERT_GE(index, 0);
    // File offset of the key, to which each row adds the offset of one word.
    size_t key = object.section(index).offset;
    struct Case { const char* word; size_t offset; } cases[] = {
        {"magic", offsetof(module_version_key, magic)},
        {"release", offsetof(module_version_key, release)},
        {"configuration", offsetof(module_version_key, configuration)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        std::vector<u8> bytes = original;
        // Flipping one bit is the smallest possible difference, so the comparison has to be exact.
        // Each row starts from a fresh copy, leaving the other words intact.
        bytes[key + c.offset] ^= 0x01;
        // Without this, the message left by an earlier row would satisfy the check below.
        kernel::clear_log();
        EXPECT_EQ(kernel::load_module_image(bytes.data(), bytes.size()), -ENOEXEC);
        EXPECT_TRUE(logged("version key mismatch", LOGLEVEL_ERR)) << log_dump();
        EXPECT_FALSE(kernel::module_is_loaded("dummy"));
        EXPECT_TRUE(kernel::netdev_names().empty());
    }
    // The unchanged object loads.
    EXPECT_EQ(kernel::load_module_image(original.data(), original.size()), 0) << log_dump();
}

TEST_F(LoaderTest, RefusesAnImportOutsideTheKernelsExportsByName) {
    // The log must name both the module and the missing symbol, so that the cause can be found
    // from the message alone.
    EXPECT_EQ(load_fixture("test_unknown_import"), -ENOENT);
    EXPECT_TRUE(logged("test_unknown_import: Unknown symbol service_the_kernel_lacks", LOGLEVEL_ERR)) << log_dump();
    EXPECT_FALSE(kernel::module_is_loaded("test_unknown_import"));
}

TEST_F(LoaderTest, RefusesGlobalConstructors) {
    EXPECT_EQ(load_fixture("test_constructor"), -ENOEXEC);
    EXPECT_TRUE(logged("global constructors")) << log_dump();
}

TEST_F(LoaderTest, ParsesIntParameters) {
    struct Case { const char* parameters; int result; int value; };
    // Prefixes choose the base as in C: 0x1f is 31 and 017 is 1 * 8 + 7 = 15, so 08 is invalid
    // because 8 is no octal digit. The limits of int are tried from both sides: 2147483647 fits
    // and 2147483648 gives -ERANGE. Text that is no number, or has something left over, gives
    // -EINVAL. The value column is not used in rows that fail.
    const Case cases[] = {
        {"", 0, 7},                     // the default
        {"value=5", 0, 5},
        {"value=-3", 0, -3},
        {"value=+4", 0, 4},
        {"value=0x1f", 0, 31},
        {"value=017", 0, 15},
        {"value=0", 0, 0},
        {"value=2147483647", 0, 2147483647},
        {"value=-2147483648", 0, -2147483647 - 1},
        {"value=\"12\"", 0, 12},
        {"  value=9  ", 0, 9},
        {"value=1 value=2", 0, 2},      // the last one wins
        {"nosuch=1", 0, 7},             // unknown names are ignored with a warning
        {"value=2147483648", -ERANGE, 0},
        {"value=-2147483649", -ERANGE, 0},
        {"value=99999999999999999999", -ERANGE, 0},
        {"value=abc", -EINVAL, 0},
        {"value=12x", -EINVAL, 0},
        {"value=", -EINVAL, 0},
        {"value", -EINVAL, 0},
        {"value=08", -EINVAL, 0},
        {"value=0x", -EINVAL, 0},
        {"value=- 1", -EINVAL, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.parameters);
        kernel::clear_log();
        ASSERT_EQ(load_fixture("test_probe", c.parameters), c.result) << log_dump();
        if (c.result != 0) {
            EXPECT_TRUE(logged("invalid for parameter 'value'", LOGLEVEL_ERR)) << log_dump();
            EXPECT_FALSE(kernel::module_is_loaded("test_probe"));
            // A refused load has no exports or files to look at, so the rest is for successful
            // rows.
            continue;
        }
        // Looked up again for each row, since the unload at the end of the row takes away the code
        // this points to.
        auto* probe_value = symbol<int()>("probe_value");
        ASSERT_NE(probe_value, nullptr);
        EXPECT_EQ(probe_value(), c.value);
        std::string shown;
        EXPECT_GT(kernel::file_read("/sys/module/test_probe/parameters/value", &shown), 0);
        // The file shows the parsed number in decimal with a newline, whatever base was written:
        // value=0x1f reads back as "31".
        EXPECT_EQ(shown, std::to_string(c.value) + "\n");
        if (std::strstr(c.parameters, "nosuch")) {
            EXPECT_TRUE(logged("unknown parameter 'nosuch' ignored", LOGLEVEL_WARNING));
        }
        // The next row loads a module of the same name, which would be refused while this one is
        // loaded.
        EXPECT_EQ(unload("test_probe"), 0);
    }
}

TEST_F(LoaderTest, ParameterFilesFollowTheirMode) {
    ASSERT_EQ(load_fixture("test_probe"), 0);
    // The mode is octal: the owner may read and write, others only read. The other parameter,
    // init_result, has no file.
    EXPECT_EQ(kernel::file_mode("/sys/module/test_probe/parameters/value"), 0644);
    EXPECT_FALSE(kernel::file_exists("/sys/module/test_probe/parameters/init_result"));
    // Returns the number of bytes taken, which is 3 with the newline. The newline does not spoil
    // the number.
    EXPECT_EQ(kernel::file_write("/sys/module/test_probe/parameters/value", "42\n"), 3);
    EXPECT_EQ(symbol<int()>("probe_value")(), 42);
    EXPECT_EQ(kernel::file_write("/sys/module/test_probe/parameters/value", "forty"), -EINVAL);
    // A write that cannot be parsed must leave the earlier value alone.
    EXPECT_EQ(symbol<int()>("probe_value")(), 42);
    EXPECT_EQ(unload("test_probe"), 0);
    EXPECT_FALSE(kernel::file_exists("/sys/module/test_probe/parameters/value"));
}

TEST_F(LoaderTest, ExportsServeLaterModulesAndBoardCode) {
    // Without its provider the consumer has an unknown symbol.
    EXPECT_EQ(load_fixture("test_consumer"), -ENOENT);
    EXPECT_TRUE(logged("Unknown symbol probe_value")) << log_dump();

    ASSERT_EQ(load_fixture("test_probe", "value=11"), 0);
    ASSERT_EQ(load_fixture("test_consumer"), 0) << log_dump();
    // The consumer reports the 11 given to the provider at load, so its import was bound to the
    // provider's own function.
    EXPECT_EQ(symbol<int()>("consumer_seen")(), 11);
    EXPECT_EQ(symbol<int()>("probe_value")(), 11);
    // A kernel export is found by the same lookup; an unknown name is not.
    EXPECT_NE(kernel::find_symbol("kfree"), nullptr);
    EXPECT_EQ(kernel::find_symbol("no_such_symbol"), nullptr);

    // The provider stays while a user is loaded.
    EXPECT_EQ(unload("test_probe"), -EBUSY);
    // Once the user is gone the provider can go too, and its export disappears with it.
    EXPECT_EQ(unload("test_consumer"), 0);
    EXPECT_EQ(unload("test_probe"), 0);
    EXPECT_EQ(kernel::find_symbol("probe_value"), nullptr);
}

// A module serves imports only once its init has succeeded: one whose init
// then fails is withdrawn and must not leave users behind.
TEST_F(LoaderTest, AModuleStillInItsInitServesNoImports) {
    // Held by this thread so that the provider, told to wait for the same lock, stops in the
    // middle of its init. The loop below waits for its log line, so the checks run while it is
    // inside.
    rtnl_lock();
    int provider_result = 0;
    std::thread provider([&] { provider_result = load_fixture("test_probe", "init_result=-5 wait_rtnl=1"); });
    while (!logged("probe init waits for the routing lock")) std::this_thread::yield();
    EXPECT_EQ(kernel::find_symbol("probe_value"), nullptr);
    // This load has to return while the provider is still in its init. If it waited for that init
    // to end, the test would hang, because the lock is released only afterwards.
    EXPECT_EQ(load_fixture("test_consumer"), -ENOENT);
    EXPECT_TRUE(logged("Unknown symbol probe_value")) << log_dump();
    rtnl_unlock();
    // Joining comes before reading provider_result, a plain int written by the other thread.
    provider.join();
    EXPECT_EQ(provider_result, -5);
    EXPECT_TRUE(kernel::loaded_modules().empty());
}

TEST_F(LoaderTest, RefusesASecondModuleOfTheSameName) {
    ASSERT_EQ(load_fixture("test_probe"), 0);
    // The file is the same, but what counts is the name, which is still taken by the first load.
    EXPECT_EQ(load_fixture("test_probe"), -EEXIST);
    EXPECT_TRUE(logged("already loaded"));
}

TEST_F(LoaderTest, FailingInitLeavesNoModuleAndNoExports) {
    const int results[] = {-ENODEV, -ENOMEM, -1};
    for (int result : results) {
        SCOPED_TRACE(result);
        // The module's own error code reaches the caller unchanged, including a bare -1.
        EXPECT_EQ(load_fixture("test_probe", "init_result=" + std::to_string(result)), result);
        EXPECT_FALSE(kernel::module_is_loaded("test_probe"));
        EXPECT_EQ(kernel::find_symbol("probe_value"), nullptr);
        EXPECT_FALSE(kernel::file_exists("/sys/module/test_probe/parameters/value"));
    }
    // A positive result also fails the load.
    EXPECT_EQ(load_fixture("test_probe", "init_result=3"), -EINVAL);
    EXPECT_EQ(kernel::leak_report(), "");
    // Nothing of the failed attempts stands in the way of a good load.
    EXPECT_EQ(load_fixture("test_probe"), 0);
}

TEST_F(LoaderTest, ReportsWhatAFailedInitLeftPointingIntoTheModule) {
    // Switched on before the load, because the violation arises while the failed load is being
    // undone.
    expect_violations(true);
    EXPECT_EQ(load_fixture("test_probe", "init_result=-5 leave_class=1"), -5);
    // ASSERT, because the next line reads the first entry.
    ASSERT_EQ(violations().size(), 1u);
    EXPECT_NE(violations()[0].find("class \"probe\" is still registered"), std::string::npos) << violations()[0];
    // The class is still registered after the failed load, so the kernel is reset before the test
    // ends.
    kernel::reset();
}

TEST_F(LoaderTest, AModuleWithoutExitStaysLoaded) {
    ASSERT_EQ(load_fixture("test_no_exit"), 0);
    EXPECT_EQ(unload("test_no_exit"), -EBUSY);
    EXPECT_TRUE(logged("has no exit"));
    EXPECT_TRUE(kernel::module_is_loaded("test_no_exit"));
    // The module refuses to be unloaded, so a reset has to clear it away.
    kernel::reset();
}

TEST_F(LoaderTest, DynamicDebugSitesAreOffUntilSwitchedOnByFileOrFormat) {
    ASSERT_EQ(load_fixture("test_probe", "value=5"), 0);
    auto* probe_debug = symbol<void(net_device*)>("probe_debug");
    // Called before anything is switched on, so it must log nothing. This gives the later counts a
    // starting point of zero.
    probe_debug(nullptr);
    EXPECT_TRUE(kernel::log_entries().empty());
    // The call returns how many debug sites matched. A format that occurs nowhere and a file that
    // does not match give 0, and neither switches the site on.
    EXPECT_EQ(kernel::set_dynamic_debug("test_probe", "", "no such format", true), 0);
    EXPECT_EQ(kernel::set_dynamic_debug("test_probe", "tests/modules/fixtures/other", "", true), 0);
    EXPECT_EQ(kernel::set_dynamic_debug("test_probe", "tests/modules/fixtures/probe", "probe debug", true), 1);
    probe_debug(nullptr);
    std::vector<kernel::log_entry> log = kernel::log_entries();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].level, LOGLEVEL_DEBUG);
    EXPECT_EQ(log[0].text, "probe debug 5\n");
    EXPECT_EQ(kernel::set_dynamic_debug("test_probe", "", "", false), 1);
    probe_debug(nullptr);
    // Still the one entry from before: the last call came after the site was switched off.
    EXPECT_EQ(kernel::log_entries().size(), 1u);
}

TEST_F(LoaderTest, ModuleCodeReachesKernelDataAndFunctions) {
    ASSERT_EQ(load_fixture("test_violator"), 0);
    // jiffies is read through the module's address table; udelay calls out.
    unsigned long before = kernel::ticks();
    // Taken just before the call, so that the difference below is the delay alone.
    u64 start = kernel::now_ns();
    EXPECT_EQ(symbol<unsigned long()>("violator_delay")(), before);
    // Exactly 25000 ns, or 25 microseconds, with no tolerance: the clock must advance by the
    // requested delay and nothing else.
    EXPECT_EQ(kernel::now_ns() - start, 25000u);
}

// Each row damages one thing in a copy of dummy.ko.
TEST_F(LoaderTest, RefusesDamagedObjectsWithAMessage) {
    const std::vector<u8> original = read_bytes(kernel::testing::module_path("dummy"));
    object_sections object{original};
    // A copy of the header, used by the row that cuts the file 10 bytes into the section table.
    const elf64_header header = object.header();
    int rela_text = object.find(".rela.text");
    ASSERT_GE(rela_text, 0);
    // An ELF-64 relocation is 24 bytes: the place at 0, the type at 8, the symbol at 12 and the
    // addend at 16, in little-endian order. The rows below use these offsets.
    size_t first_rela = object.section(rela_text).offset;
    int record = object.find(".gnu.linkonce.this_module");
    ASSERT_GE(record, 0);

    int bss = object.find(".bss");
    ASSERT_GE(bss, 0);
    int version = object.find(".module_version");
    ASSERT_GE(version, 0);
    // The relocation that fills in the parameter's operations.
    int rela_param = object.find(".rela__param");
    ASSERT_GE(rela_param, 0);
    // Zero serves as "not found", since offset 0 of the file is the ELF header and never a
    // relocation.
    size_t ops_rela = 0;
    for (size_t at = 0; at < object.section(rela_param).size; at += sizeof(elf64_rela)) {
        elf64_rela rela;
        std::memcpy(&rela, &original[object.section(rela_param).offset + at], sizeof rela);
        // A relocation's offset counts from the start of the section it applies to, so this picks
        // the entry that fills the ops pointer of the first parameter.
        if (rela.offset == offsetof(kernel_param, ops)) ops_rela = object.section(rela_param).offset + at;
    }
    ASSERT_NE(ops_rela, 0u);
    // The relocation that fills in the record's init entry.
    int rela_record = object.find(".rela.gnu.linkonce.this_module");
    ASSERT_GE(rela_record, 0);
    size_t init_rela = 0;
    for (size_t at = 0; at < object.section(rela_record).size; at += sizeof(elf64_rela)) {
        elf64_rela rela;
        std::memcpy(&rela, &original[object.section(rela_record).offset + at], sizeof rela);
        // The same search in the module record, this time for the pointer to the init function.
        if (rela.offset == offsetof(module, init)) init_rela = object.section(rela_record).offset + at;
    }
    ASSERT_NE(init_rela, 0u);
    // These helpers give the file offset of a header field, not its value, ready to be passed to
    // put.
    auto type_of = [&](size_t index) { return object.field(index, offsetof(elf64_section_header, type)); };
    auto flags_of = [&](size_t index) { return object.field(index, offsetof(elf64_section_header, flags)); };
    auto size_of = [&](size_t index) { return object.field(index, offsetof(elf64_section_header, size)); };

    struct Case {
        const char* what;
        std::function<void(std::vector<u8>&)> damage;
        const char* message;
        // Refusal is the default, so only the row that must load states a result.
        int result = -ENOEXEC;
    };
    // The damage runs from the file header through section headers and relocations to the module's
    // own tables. Type 0x77 is the 119 in the message. ~0xfff is 2^64 - 4096, where adding sizes
    // could wrap round to something small, while 1 GiB cannot wrap and must fail on size alone.
    // Changing a relocation to R_X86_64_NONE leaves the pointer it should have filled untouched.
    const Case cases[] = {
        {"truncated to a header", [](std::vector<u8>& b) { b.resize(40); }, "not an ELF object"},
        {"bad magic", [](std::vector<u8>& b) { b[1] = 'X'; }, "not an ELF object"},
        {"32-bit class", [](std::vector<u8>& b) { b[4] = 1; }, "not a 64-bit"},
        {"executable, not relocatable",
         [](std::vector<u8>& b) { u16 type = ET_EXEC; std::memcpy(&b[offsetof(elf64_header, type)], &type, 2); },
         "not a relocatable object"},
        {"section table beyond the file",
         [](std::vector<u8>& b) { u64 at = b.size(); std::memcpy(&b[offsetof(elf64_header, shoff)], &at, 8); },
         "section header table out of bounds"},
        {"truncated before the section table", [&](std::vector<u8>& b) { b.resize(header.shoff + 10); },
         "section header table out of bounds"},
        {"relocation naming symbol 0xffffff",
         [&](std::vector<u8>& b) { u32 symbol = 0xffffff; std::memcpy(&b[first_rela + 12], &symbol, 4); },
         "beyond the table"},
        {"relocation of unknown type",
         [&](std::vector<u8>& b) { u32 type = 0x77; std::memcpy(&b[first_rela + 8], &type, 4); },
         "unsupported relocation type 119"},
        {"relocation outside its section",
         [&](std::vector<u8>& b) { u64 at = 1ull << 40; std::memcpy(&b[first_rela], &at, 8); },
         "relocation outside its section"},
        {"no module record",
         [&](std::vector<u8>& b) { b[object.name_offset(record) + 1] = 'X'; }, "no module record"},
        {"module record not loaded into memory",
         [&](std::vector<u8>& b) { put<u64>(b, flags_of(record), SHF_WRITE); }, "no module record"},
        {"module record in the read-only code",
         [&](std::vector<u8>& b) { put<u64>(b, flags_of(record), SHF_ALLOC | SHF_EXECINSTR); }, "no module record"},
        {"version key without file bytes",
         [&](std::vector<u8>& b) { put<u32>(b, type_of(version), SHT_NOBITS); }, "no version key"},
        {"zero-fill section of 2^64 - 4096 bytes",
         [&](std::vector<u8>& b) { put<u64>(b, size_of(bss), ~u64{0xfff}); }, "too large"},
        {"zero-fill section of 1 GiB",
         [&](std::vector<u8>& b) { put<u64>(b, size_of(bss), u64{1} << 30); }, "too large"},
        {"init entry 1 GiB past its function",
         [&](std::vector<u8>& b) { put<s64>(b, init_rela + offsetof(elf64_rela, addend), s64{1} << 30); },
         "points outside the module's code"},
        {"parameter without its operations",
         [&](std::vector<u8>& b) { put<u32>(b, ops_rela + 8, R_X86_64_NONE); }, "bad parameter table"},
        // Only the type of the null section header has a meaning; the rest is ignored.
        {"null section header with flags, place and size",
         [&](std::vector<u8>& b) {
             // Together these describe a loadable section of 4096 bytes placed at 2^40, far beyond
             // the file. A loader that read them for section 0 would refuse the object.
             put<u64>(b, flags_of(0), SHF_ALLOC);
             put<u64>(b, object.field(0, offsetof(elf64_section_header, offset)), u64{1} << 40);
             put<u64>(b, size_of(0), 4096);
         },
         nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each row damages its own copy, so faults do not add up and the offsets taken from the
        // original stay valid.
        std::vector<u8> bytes = original;
        c.damage(bytes);
        kernel::clear_log();
        EXPECT_EQ(kernel::load_module_image(bytes.data(), bytes.size(), "numdummies=2"), c.result) << log_dump();
        // The row that loads has no message, so the log is searched only for rows that were
        // refused.
        if (c.result == 0) {
            EXPECT_EQ(kernel::netdev_names().size(), 2u);
            EXPECT_EQ(unload("dummy"), 0);
        } else {
            EXPECT_TRUE(logged(c.message, LOGLEVEL_ERR)) << log_dump();
        }
        // Holds for both outcomes: after a refusal as after the unload, nothing may remain for the
        // next row.
        EXPECT_TRUE(kernel::loaded_modules().empty());
        EXPECT_EQ(kernel::leak_report(), "");
    }
}

TEST_F(LoaderTest, RequestsAModuleByNameOrAlias) {
    // The request uses the alias, but the module is then known by its own name.
    EXPECT_EQ(kernel::request_module("rtnl-link-dummy"), 0) << log_dump();
    EXPECT_TRUE(kernel::module_is_loaded("dummy"));
    // Already there: nothing more happens.
    EXPECT_EQ(kernel::request_module("dummy"), 0);
    // No module has this name or alias, and the caller is told so with -ENOENT.
    EXPECT_EQ(kernel::request_module("rtnl-link-nosuchkind"), -ENOENT);
}

}  // namespace
