// efi_stub_entry end to end against the fake firmware: the record of the PE
// path, the failure rows with their messages and statuses, the handover
// path, and the endings after ExitBootServices was called.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "boot/core/console.h"
#include "boot/core/unpack.h"
#include "boot/encrypted_guest/ghcb.h"
#include "boot/encrypted_guest/sev_detection.h"
#include "boot/encrypted_guest/sev_status.h"
#include "boot/uefi/efi_stub_entry.h"
#include "boot/uefi/efi_measurement.h"
#include "boot/uefi/file_loading.h"
#include "boot/uefi/seed_and_secure_boot.h"
#include "boot/uefi/unaccepted_memory.h"
#include "platform/fake_cpu/fake_cpu.h"
#include "platform/fake_firmware/fake_devices.h"
#include "platform/fake_firmware/fake_measurement.h"
#include "tests/uefi/firmware_fixture.h"
#include "tests/uefi/stub_doubles.h"
#include "tests/uefi/uefi_globals.h"

namespace {

using namespace fake_firmware;
using stub_doubles::kernel_entered;

class flow_test : public firmware_test {
public:
    flow_test() : image(fw), volume(fw)
    {
        reset_uefi_globals();
        fake_cpu::reset();
        stub_doubles::reset();
        image.set_device_handle(volume.handle());
        image.set_load_options_text("console=ttyS0");
    }

    // Runs the flow; the outcome is the kernel entry, an Exit or a halt.
    struct outcome {
        bool entered = false;
        kernel_entered kernel{};
        bool exited = false;
        efi_status exit_status = 0;
        bool halted = false;
    };
    outcome run(boot_record* record = nullptr, u64 system_table = 0)
    {
        outcome o;
        try {
            efi_stub_entry(image.image_handle(), system_table != 0 ? system_table : fw.system_table(), record);
        } catch (const kernel_entered& k) {
            o.entered = true;
            o.kernel = k;
        } catch (const firmware_exit& e) {
            o.exited = true;
            o.exit_status = e.status;
        } catch (const boot_halted&) {
            o.halted = true;
        }
        return o;
    }
    // What went out of the first serial port.
    std::string serial() const
    {
        std::string text;
        for (const auto& access : fake_cpu::cpu().port_log) {
            if (access.is_write && access.port == 0x3f8) text.push_back(char(access.value));
        }
        return text;
    }

    // What the stub holds of the firmware's memory and tables: after a
    // failed boot, exactly what it held before it ran.
    struct holdings {
        u64 allocations;
        u64 tables;
        bool operator==(const holdings&) const = default;
    };
    holdings held() const { return {fw.live_allocations(), fw.config_table_count()}; }

    fake_firmware::stub_loaded_image image;
    file_volume volume;
};

void give_la57()
{
    fake_cpu::cpu().set_cpuid(0, {7, 0, 0, 0});
    fake_cpu::cpu().set_cpuid(7, 0, {0, 0, 1u << 16, 0});
}

TEST_F(flow_test, PePathBuildsTheRecordAndEntersTheKernelWithInterruptsOff)
{
    fw.on_exit_boot_services = [] { fake_cpu::cpu().interrupt_flag = true; };
    image.set_load_options_text("root=/dev/vda mem_encrypt=on");
    outcome o = run();
    ASSERT_TRUE(o.entered) << fw.console_text();
    EXPECT_FALSE(fake_cpu::cpu().interrupt_flag);
    EXPECT_TRUE(fw.boot_services_exited());

    auto* record = reinterpret_cast<const boot_record*>(o.kernel.record);
    EXPECT_EQ(boot_record_ptr, o.kernel.record);
    EXPECT_EQ(record->header.root_readonly, 1);
    EXPECT_EQ(record->header.video_mode_request, 0xffff);
    EXPECT_EQ(record->header.loader_id, 0x21);
    EXPECT_EQ(record->header.initrd_limit, 0x7fffffffu);
    EXPECT_EQ(record->header.loader_flags_ext & LOADER_FLAG_EXT_MEM_ENCRYPT, LOADER_FLAG_EXT_MEM_ENCRYPT);
    // The fake firmware has no Secure Boot variables.
    EXPECT_EQ(record->secure_boot_state, SECURE_BOOT_DISABLED);
    u64 cmdline = (u64(record->cmdline_high) << 32) | record->header.cmdline_low;
    EXPECT_STREQ(reinterpret_cast<const char*>(cmdline), "root=/dev/vda mem_encrypt=on");
    EXPECT_EQ(std::memcmp(record->firmware.loader_signature, "EL64", 4), 0);
    EXPECT_GT(record->address_map_count, 0);

    // The kernel buffer: the first 2 MiB slot at or above 16 MiB.
    const u64 buffer = o.kernel.entry - stub_doubles::ENTRY_OFFSET;
    EXPECT_EQ(buffer, 0x1000000u);
    EXPECT_EQ(*reinterpret_cast<const u64*>(buffer), 0x6b65726e656cull);
    EXPECT_EQ(fw.type_at(buffer), int(EfiLoaderCode));
    EXPECT_EQ(fw.type_at(o.kernel.record), int(EfiLoaderData));
    EXPECT_TRUE(fw.console_text().empty()) << fw.console_text();
}

TEST_F(flow_test, KernelRegionsAreProtectedAfterUnpacking)
{
    memory_attribute_recorder recorder(fw);
    outcome o = run();
    ASSERT_TRUE(o.entered);
    const u64 buffer = o.kernel.entry - stub_doubles::ENTRY_OFFSET;
    using call = memory_attribute_recorder::call;
    EXPECT_EQ(recorder.calls,
              (std::vector<call>{{'g', buffer, stub_doubles::TEXT_SPAN, 0},
                                 {'s', buffer, stub_doubles::TEXT_SPAN, EFI_MEMORY_RO},
                                 {'c', buffer, stub_doubles::TEXT_SPAN, EFI_MEMORY_XP},
                                 {'g', buffer + stub_doubles::INIT_CODE_OFFSET, stub_doubles::INIT_CODE_SPAN, 0},
                                 {'s', buffer + stub_doubles::INIT_CODE_OFFSET, stub_doubles::INIT_CODE_SPAN, EFI_MEMORY_RO},
                                 {'c', buffer + stub_doubles::INIT_CODE_OFFSET, stub_doubles::INIT_CODE_SPAN, EFI_MEMORY_XP}}));
}

TEST_F(flow_test, WrongSystemTableSignatureLeavesAtOnceAndSilently)
{
    auto* copy = static_cast<u8*>(fw.firmware_alloc(0x78, 8));
    std::memcpy(copy, reinterpret_cast<const void*>(fw.system_table()), 0x78);
    copy[0] ^= 1;
    outcome o = run(nullptr, reinterpret_cast<uintptr_t>(copy));
    EXPECT_TRUE(o.exited);
    EXPECT_EQ(o.exit_status, EFI_INVALID_PARAMETER);
    EXPECT_EQ(fw_systab, reinterpret_cast<uintptr_t>(copy));
    EXPECT_TRUE(fw.console_text().empty());
}

TEST_F(flow_test, NoSystemTableHaltsWithoutTouchingTheFirmware)
{
    // Without a system table there is no firmware to return to.
    EXPECT_THROW(efi_stub_entry(image.image_handle(), 0, nullptr), fake_cpu::halted);
    EXPECT_EQ(fw_systab, 0u);
    EXPECT_TRUE(fw.calls().empty());
}

struct failure_row {
    const char* name;
    void (*arrange)(flow_test&);
    efi_status status;
    std::vector<const char*> messages;  // in order; empty: nothing printed
};

TEST_F(flow_test, FailuresBeforeTheExitReturnToTheFirmwareWithTheirMessages)
{
    const char* common = "EFI stub: ERROR: efi_stub_entry() failed!\r\n";
    const failure_row rows[] = {
        {"loaded image", [](flow_test& t) { t.fw.uninstall(t.image.image_handle(), EFI_LOADED_IMAGE_PROTOCOL_GUID); },
         EFI_UNSUPPORTED, {"EFI stub: ERROR: Failed to get handle for LOADED_IMAGE_PROTOCOL\r\n"}},
        {"record page", [](flow_test& t) { t.fw.answer_next("AllocatePages", EFI_OUT_OF_RESOURCES); },
         EFI_OUT_OF_RESOURCES, {}},
        {"command line pool", [](flow_test& t) { t.fw.answer_next("AllocatePool", EFI_OUT_OF_RESOURCES); },
         EFI_OUT_OF_RESOURCES, {}},
        {"unsupported SEV-SNP features",
         [](flow_test&) {
             // An SNP guest whose status MSR reports a feature (bit 4) the
             // kernel proper does not support.
             auto& cpu = fake_cpu::cpu();
             cpu.set_cpuid(0x80000000, {0x8000001f, 0, 0, 0});
             cpu.set_cpuid(0x8000001f, {CPUID_SEV_SUPPORTED, 0, 0, 0});
             cpu.msrs[MSR_SEV_STATUS] = SEV_STATUS_SEV | SEV_STATUS_SEV_ES | SEV_STATUS_SEV_SNP | (1u << 4);
         },
         EFI_UNSUPPORTED, {"EFI stub: ERROR: Unsupported SEV-SNP features detected: 0x10\r\n"}},
        {"five-level trampoline area",
         [](flow_test& t) {
             auto& cpu = fake_cpu::cpu();
             cpu.set_cpuid(0, {7, 0, 0, 0});
             cpu.set_cpuid(7, 0, {0, 0, 1u << 16, 0});  // LA57
             // The record page, then the trampoline's area.
             t.fw.answer_next("AllocatePages", PASS);
             t.fw.answer_next("AllocatePages", EFI_OUT_OF_RESOURCES);
         },
         EFI_OUT_OF_RESOURCES, {"EFI stub: ERROR: efi_setup_5level_paging() failed!\r\n", common}},
        {"option copy pool",
         [](flow_test& t) {
             t.fw.answer_next("AllocatePool", PASS);
             t.fw.answer_next("AllocatePool", EFI_OUT_OF_RESOURCES);
         },
         EFI_OUT_OF_RESOURCES, {"EFI stub: ERROR: Failed to parse options\r\n", common}},
        {"kernel buffer",
         [](flow_test& t) {
             t.fw.answer_next("AllocatePages", PASS);
             t.fw.answer_next("AllocatePages", EFI_NOT_FOUND);
         },
         EFI_NOT_FOUND, {"EFI stub: ERROR: Failed to decompress kernel\r\n", common}},
        {"unpacking",
         [](flow_test&) {
             stub_doubles::unpack = [](u64, unpack_error_callback on_error) {
                 on_error("XZ-compressed data is corrupt");
                 return UNPACK_FAILED;
             };
         },
         EFI_LOAD_ERROR,
         {"EFI stub: WARNING: Decompression failed: XZ-compressed data is corrupt\r\n",
          "EFI stub: ERROR: Failed to decompress kernel\r\n", common}},
        {"initrd file missing", [](flow_test& t) { t.image.set_load_options_text("initrd=\\missing.img"); },
         EFI_NOT_FOUND,
         {"EFI stub: ERROR: Failed to open file: missing.img\r\n",
          "EFI stub: ERROR: Failed to load initrd: 0x800000000000000e\r\n", common}},
        {"exit before ExitBootServices", [](flow_test& t) {
             // The first snapshot of exit_boot: every earlier map read is
             // that of the kernel buffer's slot choice.
             t.fw.answer_next("GetMemoryMap", PASS, 2);
             t.fw.answer_next("GetMemoryMap", EFI_DEVICE_ERROR);
         },
         EFI_LOAD_ERROR, {"EFI stub: ERROR: exit_boot() failed!\r\n", common}},
    };
    for (const failure_row& row : rows) {
        SCOPED_TRACE(row.name);
        fw.clear_console();
        reset_uefi_globals();
        fake_cpu::reset();
        stub_doubles::reset();
        image.set_load_options_text("console=ttyS0");
        fw.install(image.image_handle(), EFI_LOADED_IMAGE_PROTOCOL_GUID, image.protocol());
        row.arrange(*this);
        const holdings before = held();
        outcome o = run();
        EXPECT_TRUE(o.exited);
        EXPECT_EQ(o.exit_status, row.status);
        std::string expected;
        for (const char* m : row.messages) expected += m;
        EXPECT_EQ(fw.console_text(), expected);
        EXPECT_FALSE(fw.boot_services_exited());
        // The firmware gets back every page and pool buffer the stub took.
        EXPECT_TRUE(held() == before) << fw.live_allocations() - before.allocations << " allocations left";
    }
}

TEST_F(flow_test, UnpackFailureReleasesTheKernelBuffer)
{
    stub_doubles::unpack = [](u64, unpack_error_callback) { return UNPACK_FAILED; };
    ASSERT_TRUE(run().exited);
    EXPECT_EQ(fw.type_at(0x1000000), int(EfiConventionalMemory));
}

TEST_F(flow_test, ProtectionFailureReleasesTheBufferAndFails)
{
    give_la57();
    memory_attribute_recorder recorder(fw);
    recorder.set_error = EFI_UNSUPPORTED;
    const holdings before = held();
    outcome o = run();
    ASSERT_TRUE(o.exited);
    EXPECT_EQ(o.exit_status, EFI_UNSUPPORTED);
    // The trampoline page's protection fails first and is not looked at.
    EXPECT_EQ(fw.console_text(),
              "EFI stub: WARNING: Failed to set EFI_MEMORY_RO attribute\r\n"
              "EFI stub: WARNING: Failed to set EFI_MEMORY_RO attribute\r\n"
              "EFI stub: ERROR: Failed to decompress kernel\r\n"
              "EFI stub: ERROR: efi_stub_entry() failed!\r\n");
    EXPECT_EQ(fw.type_at(0x1000000), int(EfiConventionalMemory));
    EXPECT_TRUE(held() == before);
}

// Failures after the trampoline page or the kernel's regions were made
// read-only: the pages go back to the firmware writable, and no-execute as
// they were, so the firmware can use them again.
TEST_F(flow_test, FailuresAfterProtectionGiveThePagesBackAsTheyWere)
{
    struct Case {
        const char* name;
        void (*arrange)(flow_test&);
        efi_status status;
    };
    const Case rows[] = {
        {"only the trampoline page: options",
         [](flow_test& t) {
             t.fw.answer_next("AllocatePool", PASS);
             t.fw.answer_next("AllocatePool", EFI_OUT_OF_RESOURCES);
         },
         EFI_OUT_OF_RESOURCES},
        {"corrupt payload", [](flow_test&) { stub_doubles::unpack = [](u64, unpack_error_callback) { return UNPACK_FAILED; }; },
         EFI_LOAD_ERROR},
        {"kernel protection refused half way",
         [](flow_test& t) {
             t.fw.answer_next("ClearMemoryAttributes", PASS);
             t.fw.answer_next("ClearMemoryAttributes", EFI_ACCESS_DENIED);
         },
         EFI_ACCESS_DENIED},
        {"initrd file missing", [](flow_test& t) { t.image.set_load_options_text("initrd=\\missing.img"); },
         EFI_NOT_FOUND},
        {"exit before ExitBootServices",
         [](flow_test& t) {
             t.fw.answer_next("GetMemoryMap", PASS, 2);
             t.fw.answer_next("GetMemoryMap", EFI_DEVICE_ERROR);
         },
         EFI_LOAD_ERROR},
    };
    for (const Case& row : rows) {
        SCOPED_TRACE(row.name);
        reset_uefi_globals();
        fake_cpu::reset();
        stub_doubles::reset();
        give_la57();
        fw.page_attributes().clear();
        image.set_load_options_text("console=ttyS0");
        memory_attribute_recorder recorder(fw);
        row.arrange(*this);
        const holdings before = held();
        outcome o = run();
        EXPECT_TRUE(o.exited);
        EXPECT_EQ(o.exit_status, row.status);
        EXPECT_TRUE(held() == before) << fw.live_allocations() - before.allocations << " allocations left";
        EXPECT_TRUE(fw.read_only_frees().empty());
        EXPECT_FALSE(fw.page_attributes().empty());
        for (const auto& [page, attributes] : fw.page_attributes()) {
            ASSERT_EQ(attributes, EFI_MEMORY_XP) << std::hex << page;
        }
    }
}

// A range whose attributes cannot be put back keeps its pages; everything
// else still goes back.
std::string restore_warning(u64 start, u64 length)
{
    char text[128];
    std::snprintf(text, sizeof(text),
                  "EFI stub: WARNING: Unable to restore memory range [%08llx,%08llx], keeping it allocated\r\n",
                  static_cast<unsigned long long>(start), static_cast<unsigned long long>(start + length));
    return text;
}

TEST_F(flow_test, APageRangeThatCannotBeRestoredStaysAllocated)
{
    struct Case {
        const char* name;
        void (*arrange)(flow_test&, memory_attribute_recorder&);
        bool trampoline_kept;
    };
    const Case cases[] = {
        {"ClearMemoryAttributes refused for the init code",
         // Three clear XP while protecting; then the newest range, the
         // kernel's init code, is restored first.
         [](flow_test& t, memory_attribute_recorder&) {
             t.fw.answer_next("ClearMemoryAttributes", PASS, 3);
             t.fw.answer_next("ClearMemoryAttributes", EFI_DEVICE_ERROR);
         },
         false},
        {"protocol gone",
         [](flow_test& t, memory_attribute_recorder& r) {
             t.fw.on_call = [&t, &r](const std::string& service) {
                 if (service == "LocateProtocol" && !r.calls.empty()) {
                     t.fw.uninstall(r.handle(), EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID);
                 }
             };
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_uefi_globals();
        fake_cpu::reset();
        stub_doubles::reset();
        give_la57();
        fw.clear_console();
        image.set_load_options_text("initrd=\\missing.img");
        memory_attribute_recorder recorder(fw);
        c.arrange(*this, recorder);
        const holdings before = held();
        outcome o = run();
        fw.on_call = nullptr;
        ASSERT_TRUE(o.exited);
        EXPECT_EQ(o.exit_status, EFI_NOT_FOUND);
        // The trampoline page is protected first, then the kernel's text
        // and init code.
        ASSERT_GE(recorder.calls.size(), 9u);
        const u64 trampoline = recorder.calls[0].base;
        const u64 buffer = recorder.calls[3].base;
        std::string warnings = restore_warning(buffer + stub_doubles::INIT_CODE_OFFSET, stub_doubles::INIT_CODE_SPAN);
        if (c.trampoline_kept) {
            warnings += restore_warning(buffer, stub_doubles::TEXT_SPAN) + restore_warning(trampoline, EFI_PAGE_SIZE);
        }
        EXPECT_NE(fw.console_text().find("efi_stub_entry() failed!\r\n" + warnings), std::string::npos)
            << fw.console_text();
        EXPECT_EQ(fw.type_at(buffer), int(EfiLoaderCode));
        EXPECT_EQ(fw.type_at(trampoline), c.trampoline_kept ? int(EfiLoaderData) : int(EfiConventionalMemory));
        EXPECT_EQ(fw.live_allocations(), before.allocations + (c.trampoline_kept ? 2 : 1));
        EXPECT_TRUE(fw.read_only_frees().empty());
    }
}

// A boot that fails at the last step before ExitBootServices has taken the
// most: record page, command line, trampoline area, kernel buffer, the
// protection of both, the initrd and its table, the seed and event-log
// tables, option-ROM nodes, the address-map extension and the
// unaccepted-memory table. All of it goes back; what the firmware or a
// loader owns stays.
class failed_exit_test : public flow_test {
public:
    failed_exit_test() : tpm(fw, measurement_protocol::kind::tpm), attributes(fw)
    {
        // More option ROMs than the stub has room to hold one by one.
        for (u64 device = 0; device < 8; ++device) {
            nics.push_back(std::make_unique<pci_device>(fw, pci_address{0, 1, device, 0}, 0x1234, 0x5678, 0x0200, 0,
                                                        std::vector<u8>(0x200, 0x33)));
        }
        give_la57();
        volume.add_file(u"initrd.img", std::vector<u8>(9000, 0x5c));
        image.set_load_options_text("console=ttyS0 initrd=initrd.img");
        fw.set_variable(u"RandomSeed", seed_handoff_guid, 7, std::vector<u8>(32, 0x42));
        const u64 log = tpm.place(sha1_event(0, 1, std::vector<u8>(8, 1)));
        tpm.logs[1] = {EFI_SUCCESS, log, log};
        // More than 96 descriptors, and memory that waits for acceptance.
        scatter_pages(fw, 0x30000000, 60, EfiACPIMemoryNVS);
        u64 unaccepted = 0x38000000;
        fw.allocate_pages(AllocateAddress, EfiUnacceptedMemoryType, 0x400, &unaccepted);
        // The final map's read fails (the fifth GetMemoryMap: two choose the
        // kernel buffer's slot, two take exit_boot's first snapshot).
        fw.answer_next("GetMemoryMap", PASS, 5);
        fw.answer_next("GetMemoryMap", EFI_DEVICE_ERROR);
        fw.on_call = [this](const std::string& service) {
            if (service == "GetMemoryMap" && ++map_reads == 6) {
                at_failure = held();
                holds_at_failure = held_allocation_count;
                seed_table = fw.config_table(seed_handoff_guid);
            }
        };
    }
    // Every configuration table the boot installs.
    void expect_no_tables_of_the_stub() const
    {
        for (const efi_guid* guid : {&TESQA_EFI_INITRD_MEDIA_GUID, &seed_handoff_guid, &eventlog_handoff_guid,
                                     &unaccepted_handoff_guid, &memmap_handoff_guid}) {
            EXPECT_EQ(fw.config_table(*guid), 0u);
        }
    }

    measurement_protocol tpm;
    memory_attribute_recorder attributes;
    std::vector<std::unique_ptr<pci_device>> nics;
    int map_reads = 0;
    holdings at_failure{};
    u32 holds_at_failure = 0;
    u64 seed_table = 0;
};

TEST_F(failed_exit_test, PePathGivesEverythingBack)
{
    const holdings before = held();
    outcome o = run();
    ASSERT_TRUE(o.exited) << fw.console_text();
    EXPECT_EQ(o.exit_status, EFI_DEVICE_ERROR);
    EXPECT_NE(fw.console_text().find("EFI stub: ERROR: exit_boot() failed!"), std::string::npos);
    // Everything was there to be given back: the initrd, seed, event-log,
    // unaccepted-memory and final memory-map tables were installed, and
    // the allocations listed above made.
    EXPECT_NE(paging_trampoline, 0u);
    EXPECT_EQ(at_failure.tables, before.tables + 5);
    EXPECT_EQ(at_failure.allocations, before.allocations + 19);
    EXPECT_TRUE(held() == before) << fw.live_allocations() - before.allocations << " allocations left";
    EXPECT_TRUE(fw.read_only_frees().empty());
    expect_no_tables_of_the_stub();
    EXPECT_EQ(fw.type_at(0x1000000), int(EfiConventionalMemory));
    // Seed bytes no kernel got are not left behind in free memory.
    ASSERT_NE(seed_table, 0u);
    const auto* seed = reinterpret_cast<const u8*>(seed_table);
    const size_t table_bytes = sizeof(::seed_table) + 32;
    EXPECT_EQ(std::vector<u8>(seed, seed + table_bytes), std::vector<u8>(table_bytes, 0));
}

// Every hold of the flow is made at most once per boot; this boot makes
// each of them, so its count is the most any boot holds, and all of it
// must fit the held list.
TEST_F(failed_exit_test, TheBootThatHoldsTheMostFitsTheHeldList)
{
    ASSERT_TRUE(run().exited);
    // Record page, command line, trampoline area and its protection, kernel
    // buffer and its two protections, initrd pages and table, seed,
    // event-log and unaccepted-memory tables, setup nodes, extension.
    // Past HELD_ALLOCATIONS_MAX the count would stop short of them.
    EXPECT_EQ(holds_at_failure, 14u);
}

// Firmware that refuses to remove one of the stub's tables keeps it listed:
// the table's pool stays allocated, and so do the pages it names, so that
// no listed table points into memory the firmware will hand out again. A
// table that names nothing of the stub's keeps only itself, and everything
// else still goes back.
struct refused_removal {
    const char* name;
    const efi_guid* guid;
    u64 kept_allocations;  // the table's pool, and the pages it names
};
void PrintTo(const refused_removal& c, std::ostream* os) { *os << c.name; }

class refused_removal_test : public failed_exit_test, public ::testing::WithParamInterface<refused_removal> {};

TEST_P(refused_removal_test, ATableTheFirmwareKeepsListedKeepsWhatItNames)
{
    const refused_removal& c = GetParam();
    fw.refuse_table_removal(*c.guid, EFI_DEVICE_ERROR);
    const holdings before = held();
    outcome o = run();
    ASSERT_TRUE(o.exited) << fw.console_text();
    EXPECT_EQ(o.exit_status, EFI_DEVICE_ERROR);

    const u64 table = fw.config_table(*c.guid);
    ASSERT_NE(table, 0u);
    EXPECT_EQ(fw.live_pool().count(table), 1u);
    if (same_guid(*c.guid, TESQA_EFI_INITRD_MEDIA_GUID)) {
        const auto* initrd = reinterpret_cast<const initrd_table*>(table);
        ASSERT_EQ(initrd->size, 9000u);
        EXPECT_EQ(fw.type_at(initrd->base), int(EfiLoaderData));
        EXPECT_EQ(std::vector<u8>(reinterpret_cast<const u8*>(initrd->base),
                                  reinterpret_cast<const u8*>(initrd->base) + initrd->size),
                  std::vector<u8>(9000, 0x5c));
    }
    EXPECT_EQ(fw.live_allocations(), before.allocations + c.kept_allocations);
    EXPECT_EQ(fw.config_table_count(), before.tables + 1);
    EXPECT_TRUE(fw.read_only_frees().empty());
    EXPECT_EQ(fw.type_at(0x1000000), int(EfiConventionalMemory));
}

INSTANTIATE_TEST_SUITE_P(Tables, refused_removal_test,
                         ::testing::Values(refused_removal{"initrd", &TESQA_EFI_INITRD_MEDIA_GUID, 2},
                                           refused_removal{"seed", &seed_handoff_guid, 1},
                                           refused_removal{"event_log", &eventlog_handoff_guid, 1},
                                           refused_removal{"unaccepted_memory", &unaccepted_handoff_guid, 1},
                                           refused_removal{"final_map", &memmap_handoff_guid, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(failed_exit_test, HandoverPathLeavesTheLoadersRecordAndNodes)
{
    auto* record = static_cast<boot_record*>(fw.firmware_alloc(sizeof(boot_record), 4096));
    const char text[] = "console=ttyS0";
    auto* cmdline = static_cast<char*>(fw.firmware_alloc(sizeof(text)));
    std::memcpy(cmdline, text, sizeof(text));
    record->header.cmdline_low = u32(reinterpret_cast<uintptr_t>(cmdline));
    auto* loader_node = static_cast<setup_node*>(fw.firmware_alloc(sizeof(setup_node)));
    loader_node->type = 42;
    record->header.setup_node_list = reinterpret_cast<uintptr_t>(loader_node);
    // A loader's own pages and pool stay its own.
    u64 loader_page = 0;
    ASSERT_EQ(fw.allocate_pages(AllocateAnyPages, EfiLoaderData, 1, &loader_page), EFI_SUCCESS);
    const holdings before = held();
    outcome o = run(record);
    ASSERT_TRUE(o.exited) << fw.console_text();
    EXPECT_EQ(o.exit_status, EFI_DEVICE_ERROR);
    EXPECT_TRUE(held() == before);
    expect_no_tables_of_the_stub();
    // The option-ROM nodes were linked after the loader's and are unlinked
    // again.
    EXPECT_EQ(record->header.setup_node_list, reinterpret_cast<uintptr_t>(loader_node));
    EXPECT_EQ(loader_node->next, 0u);
    EXPECT_EQ(fw.type_at(loader_page), int(EfiLoaderData));
}

TEST_F(flow_test, DxeServicesWithABadSignatureAreIgnored)
{
    dxe_services_table dxe(fw, false);
    ASSERT_TRUE(run().entered);
    EXPECT_EQ(::dxe_services, 0u);
    EXPECT_EQ(fw.console_text(), "EFI stub: WARNING: Ignoring DXE services table: invalid signature\r\n");
}

TEST_F(flow_test, HandoverPathUsesTheLoadersRecord)
{
    auto* record = static_cast<boot_record*>(fw.firmware_alloc(sizeof(boot_record), 4096));
    const char text[] = "quiet noinitrd";
    auto* cmdline = static_cast<char*>(fw.firmware_alloc(sizeof(text)));
    std::memcpy(cmdline, text, sizeof(text));
    record->header.cmdline_low = u32(reinterpret_cast<uintptr_t>(cmdline));
    record->header.initrd_limit = 0x3fffffff;
    record->secure_boot_state = SECURE_BOOT_ENABLED;
    image.set_load_options_text("initrd=\\must-not-be-read.img");
    u64 pages_before = fw.count_calls("AllocatePages");
    outcome o = run(record);
    ASSERT_TRUE(o.entered) << fw.console_text();
    EXPECT_EQ(o.kernel.record, reinterpret_cast<uintptr_t>(record));
    EXPECT_EQ(::loaded_image, 0u);
    EXPECT_EQ(stub_loglevel, 4);
    EXPECT_EQ(record->secure_boot_state, SECURE_BOOT_ENABLED);
    EXPECT_EQ(volume.opens, 0);
    // Kernel buffer only: no record page.
    EXPECT_EQ(fw.count_calls("AllocatePages") - pages_before, 1u);
}

TEST_F(flow_test, InitrdLandsInTheRecord)
{
    std::vector<u8> data(9000, 0x5c);
    volume.add_file(u"initrd.img", data);
    image.set_load_options_text("initrd=initrd.img");
    outcome o = run();
    ASSERT_TRUE(o.entered) << fw.console_text();
    auto* record = reinterpret_cast<const boot_record*>(o.kernel.record);
    u64 base = (u64(record->initrd_base_high) << 32) | record->header.initrd_base_low;
    u64 size = (u64(record->initrd_size_high) << 32) | record->header.initrd_size_low;
    EXPECT_EQ(size, 9000u);
    EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(base), data.data(), data.size()), 0);
    EXPECT_LT(base + size, 0x80000000u);
}

TEST_F(flow_test, ExitBootServicesRefusedOnceIsRetried)
{
    fw.refuse_exit_boot_services(1);
    outcome o = run();
    EXPECT_TRUE(o.entered);
    EXPECT_EQ(fw.exit_boot_services_calls(), 2);
}

TEST_F(flow_test, AfterExitBootServicesFailuresGoToTheSerialConsoleAndHalt)
{
    // Refused twice: the firmware's console and Exit may be gone already
    // (the fake firmware treats either as a violation).
    fw.refuse_exit_boot_services(2);
    outcome o = run();
    EXPECT_TRUE(o.halted);
    EXPECT_FALSE(o.exited);
    EXPECT_FALSE(fake_cpu::cpu().interrupt_flag);
    EXPECT_EQ(serial(),
              "\r\n\r\nEFI stub: ERROR: exit_boot() failed after ExitBootServices was called: 0x8000000000000002"
              "\r\n\r\n -- System halted");
    EXPECT_TRUE(fw.console_text().empty());
}

TEST_F(flow_test, ConversionFailureAfterASuccessfulExitGoesToTheSerialConsoleAndHalts)
{
    // Two map reads choose the kernel buffer's slot and two take exit_boot's
    // first snapshot; before the final map an event scatters pages, so the
    // address map outgrows the room set aside. Boot services are gone by
    // then: any use of the firmware is a violation of the fake.
    int reads = 0;
    fw.on_call = [&](const std::string& service) {
        if (service == "GetMemoryMap" && ++reads == 5) {
            scatter_pages(fw, 0x20000000, 80, EfiACPIMemoryNVS);
        }
    };
    outcome o = run();
    EXPECT_TRUE(o.halted);
    EXPECT_FALSE(o.exited);
    EXPECT_TRUE(fw.boot_services_exited());
    EXPECT_FALSE(fake_cpu::cpu().interrupt_flag);
    EXPECT_EQ(serial(),
              "\r\n\r\nEFI stub: ERROR: exit_boot() failed after ExitBootServices was called: 0x8000000000000005"
              "\r\n\r\n -- System halted");
    EXPECT_TRUE(fw.console_text().empty());
}

TEST_F(flow_test, BootConsoleFollowsTheCommandLinesSerialPort)
{
    image.set_load_options_text("earlyprintk=serial,ttyS1,115200");
    fw.refuse_exit_boot_services(2);
    EXPECT_TRUE(run().halted);
    std::string second;
    for (const auto& access : fake_cpu::cpu().port_log) {
        if (access.is_write && access.port == 0x2f8) second.push_back(char(access.value));
    }
    EXPECT_NE(second.find("exit_boot() failed after ExitBootServices was called"), std::string::npos);
    EXPECT_TRUE(serial().empty());
}

}  // namespace
