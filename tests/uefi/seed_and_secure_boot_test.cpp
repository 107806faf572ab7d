// Secure Boot state from the firmware's variables, and the seed table from
// the RNG protocol, the "RandomSeed" variable and a loader's earlier table.
#include <cstring>
#include <string>

#include "boot/core/boot_record.h"
#include "boot/uefi/seed_and_secure_boot.h"
#include "platform/fake_firmware/fake_platform_protocols.h"
#include "tests/uefi/firmware_fixture.h"

namespace {

using fake_firmware::rng_protocol;
using bytes = std::vector<u8>;

// Each test drives install_seed_table or a related query against the fake firmware `fw` inherited
// from firmware_test. The helpers prepare what the stub will find (a variable, a loader's table)
// and read back what it left behind. The counting patterns use different start values, so a
// comparison shows both which source a byte came from and its position.
class seed_test : public firmware_test {
protected:
    // Bytes 0, 1, 2, ... as the RNG's output.
    static bytes counting(size_t n, u8 start = 0)
    {
        bytes b(n);
        for (size_t i = 0; i < n; ++i) b[i] = u8(start + i);
        return b;
    }

    // Looks the table up anew on each call, so call it again after an install. It is null when
    // nothing is registered under the GUID, which tests must rule out before they use seed_bytes.
    const seed_table* installed() const
    {
        return reinterpret_cast<const seed_table*>(fw.config_table(seed_handoff_guid));
    }

    static bytes seed_bytes(const seed_table* table)
    {
        // The seed follows the header directly, and `size` counts seed bytes alone, without the
        // header.
        const u8* b = reinterpret_cast<const u8*>(table + 1);
        return bytes(b, b + table->size);
    }

    // A loader's seed table in pool memory, installed.
    u64 previous_table(const bytes& seed)
    {
        // The layout must match what the stub reads: a 32-bit seed length, then the seed at offset
        // 4. A 16-byte seed therefore takes 20 bytes of pool.
        u64 table = 0;
        EXPECT_EQ(fw.allocate_pool(EfiACPIReclaimMemory, 4 + seed.size(), &table), EFI_SUCCESS);
        u32 size = u32(seed.size());
        std::memcpy(reinterpret_cast<void*>(table), &size, 4);
        std::memcpy(reinterpret_cast<u8*>(table) + 4, seed.data(), seed.size());
        fw.install_configuration_table(seed_handoff_guid, table);
        return table;
    }

    void set_random_seed(const bytes& seed) { fw.set_variable(u"RandomSeed", seed_handoff_guid, 7, seed); }

    // Pool buffers given back from the `from`th on that still held any
    // byte other than 0 when the firmware took them.
    size_t unwiped_frees(size_t from) const
    {
        // `from` is the number of frees already recorded, which leaves out buffers released before
        // the call under test. With 3 on record and 5 afterwards, entries 3 and 4 are examined.
        size_t unwiped = 0;
        for (size_t i = from; i < fw.freed_pool().size(); ++i) {
            const bytes& b = fw.freed_pool()[i].bytes;
            unwiped += b != bytes(b.size(), 0) ? 1 : 0;
        }
        return unwiped;
    }
};

TEST_F(seed_test, SecureBootStateFromTheVariables)
{
    struct Case {
        const char* name;
        bytes secure_boot;  // empty: absent
        bytes setup_mode;
        bytes mok_state;
        u32 mok_attributes;
        u8 expected;
        const char* message;  // at the debug threshold
    };
    const char* enabled = "EFI stub: UEFI Secure Boot is enabled.\r\n";
    const char* unknown = "EFI stub: ERROR: Could not determine UEFI Secure Boot status.\r\n";
    // SecureBoot is judged first: absent means disabled, but a wrong size means undetermined.
    // SetupMode of 1 then disables it, while 2 does not. An unreadable SetupMode does not end the
    // query, so the shim's variable can still disable it. That variable counts only as a single
    // byte of 1 without the non-volatile bit: attributes 6 are accepted, 7 are not.
    const Case cases[] = {
        {"not found", {}, {}, {}, 0, SECURE_BOOT_DISABLED, ""},
        {"two bytes long", {1, 0}, {}, {}, 0, SECURE_BOOT_UNDETERMINED, unknown},
        {"off", {0}, {0}, {}, 0, SECURE_BOOT_DISABLED, ""},
        {"setup mode", {1}, {1}, {}, 0, SECURE_BOOT_DISABLED, ""},
        {"validation off in the shim", {1}, {0}, {1}, 6, SECURE_BOOT_DISABLED, ""},
        {"validation off, setup mode unreadable", {1}, {0, 0}, {1}, 6, SECURE_BOOT_DISABLED, ""},
        {"non-volatile shim state", {1}, {0}, {1}, 7, SECURE_BOOT_ENABLED, enabled},
        {"shim state 2", {1}, {0}, {2}, 6, SECURE_BOOT_ENABLED, enabled},
        {"shim state too long", {1}, {0}, {1, 0}, 6, SECURE_BOOT_ENABLED, enabled},
        {"no shim state", {1}, {}, {}, 0, SECURE_BOOT_ENABLED, enabled},
        {"any non-zero value", {0x80}, {2}, {}, 0, SECURE_BOOT_ENABLED, enabled},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Start from no variables, or a row with an empty (absent) value would inherit the one set
        // by an earlier row.
        fw.delete_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE_GUID);
        fw.delete_variable(u"SetupMode", EFI_GLOBAL_VARIABLE_GUID);
        fw.delete_variable(u"MokSBStateRT", mok_vendor_guid);
        if (!c.secure_boot.empty()) fw.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE_GUID, 6, c.secure_boot);
        if (!c.setup_mode.empty()) fw.set_variable(u"SetupMode", EFI_GLOBAL_VARIABLE_GUID, 6, c.setup_mode);
        if (!c.mok_state.empty()) fw.set_variable(u"MokSBStateRT", mok_vendor_guid, c.mok_attributes, c.mok_state);
        fw.clear_console();
        // High enough for the information line, so the enabled rows can check its text too.
        stub_loglevel = 10;
        EXPECT_EQ(query_secure_boot(), c.expected);
        EXPECT_EQ(fw.console_text(), c.message);
    }
    // The information line is below the default threshold.
    stub_loglevel = 5;
    fw.clear_console();
    // The last row's variables are still set, so the answer stays enabled and only the message
    // disappears.
    EXPECT_EQ(query_secure_boot(), SECURE_BOOT_ENABLED);
    EXPECT_EQ(fw.console_text(), "");

    // A device error says nothing about whether the variable exists, so unlike "not found" it must
    // not be reported as disabled. The error line still prints at threshold 5.
    fw.answer_next("GetVariable", EFI_DEVICE_ERROR);
    EXPECT_EQ(query_secure_boot(), SECURE_BOOT_UNDETERMINED);
    EXPECT_EQ(fw.console_text(), unknown);
}

TEST_F(seed_test, RngBytesComeFirstThenTheVariableWhichIsConsumed)
{
    // The RNG could supply 64 bytes but is asked for 32, so the finished seed is 32 + 64 = 96
    // bytes.
    rng_protocol rng(fw, counting(64));
    set_random_seed(counting(64, 0x80));
    ASSERT_EQ(install_seed_table(), EFI_SUCCESS);
    ASSERT_NE(installed(), nullptr);
    bytes expected = counting(32);
    bytes variable = counting(64, 0x80);
    expected.insert(expected.end(), variable.begin(), variable.end());
    EXPECT_EQ(seed_bytes(installed()), expected);
    // The variable is non-volatile, so if it stayed the same seed would be offered again at the
    // next boot.
    EXPECT_EQ(fw.find_variable(u"RandomSeed", seed_handoff_guid), nullptr);
    // This memory type outlives boot services, so the kernel can still read the table after the
    // firmware has handed over.
    EXPECT_EQ(fw.type_at(fw.config_table(seed_handoff_guid)), int(EfiACPIReclaimMemory));
    // Each recorded pair is (raw algorithm requested, byte count).
    EXPECT_EQ(rng.calls, (std::vector<std::pair<bool, u64>>{{true, 32}}));
    EXPECT_EQ(fw.console_text(), "");
}

TEST_F(seed_test, TheDefaultAlgorithmStandsInForRaw)
{
    rng_protocol rng(fw, counting(40, 9));
    rng.raw_supported = false;
    ASSERT_EQ(install_seed_table(), EFI_SUCCESS);
    EXPECT_EQ(seed_bytes(installed()), counting(32, 9));
    // The raw request is refused first, then repeated for the same 32 bytes without naming an
    // algorithm.
    EXPECT_EQ(rng.calls, (std::vector<std::pair<bool, u64>>{{true, 32}, {false, 32}}));
}

TEST_F(seed_test, APreviousTableIsAppendedOnlyUpTo512Bytes)
{
    // Both sides of the limit: 512 old bytes give a seed of 32 + 512 = 544, while 513 are left out
    // entirely rather than cut, and the seed stays at 32.
    for (size_t previous_size : {512, 513}) {
        SCOPED_TRACE(previous_size);
        rng_protocol rng(fw, counting(32));
        u64 previous = previous_table(bytes(previous_size, 0xee));
        ASSERT_EQ(install_seed_table(), EFI_SUCCESS);
        ASSERT_NE(fw.config_table(seed_handoff_guid), previous);
        bytes expected = counting(32);
        if (previous_size == 512) {
            expected.insert(expected.end(), previous_size, 0xee);
            // The old copy is wiped and given back.
            EXPECT_EQ(fw.live_pool().count(previous), 0u);
            // Skips the 4-byte length word and looks at the old seed's place after the free, which
            // needs the fake firmware to keep released pool readable.
            EXPECT_EQ(bytes(reinterpret_cast<u8*>(previous) + 4, reinterpret_cast<u8*>(previous) + 4 + 512),
                      bytes(512, 0));
        } else {
            EXPECT_EQ(fw.live_pool().count(previous), 1u);
        }
        EXPECT_EQ(seed_bytes(installed()), expected);
        // Installing a null table removes the entry, so the next size starts without one.
        fw.install_configuration_table(seed_handoff_guid, 0);
    }
}

TEST_F(seed_test, NothingToCollectChangesNothing)
{
    u64 previous = previous_table(counting(16));
    // With neither an RNG nor a variable there is nothing new to add, so the loader's table is not
    // even copied. A machine without these sources is ordinary, hence no warning.
    EXPECT_EQ(install_seed_table(), EFI_NOT_FOUND);
    EXPECT_EQ(fw.config_table(seed_handoff_guid), previous);
    EXPECT_EQ(fw.console_text(), "");
}

TEST_F(seed_test, AVariableThatCannotBeDeletedNeverReachesTheSeed)
{
    set_random_seed(counting(16, 0x40));
    // Queued after the variable has been stored, so that the failure meets the stub's own attempt
    // to delete it.
    fw.answer_next("SetVariable", EFI_WRITE_PROTECTED);
    EXPECT_EQ(install_seed_table(), EFI_WRITE_PROTECTED);
    EXPECT_EQ(installed(), nullptr);
    EXPECT_EQ(fw.console_text(),
              "EFI stub: WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\r\n");
    // The table prepared for the seed has to be released on this path as well.
    EXPECT_TRUE(fw.live_pool().empty());

    // With RNG bytes beside it the table holds those alone.
    fw.clear_console();
    // The failed delete left the variable in place, so this second round finds it again.
    rng_protocol rng(fw, counting(32));
    fw.answer_next("SetVariable", EFI_WRITE_PROTECTED);
    EXPECT_EQ(install_seed_table(), EFI_SUCCESS);
    ASSERT_NE(installed(), nullptr);
    EXPECT_EQ(seed_bytes(installed()), counting(32));
    // The rest of the table's room carries no variable bytes either.
    const u8* room = reinterpret_cast<const u8*>(installed() + 1) + 32;
    // Room was needed for 32 + 16 bytes, but the length word says 32. seed_bytes would not show
    // bytes 32 to 47, so they are checked here directly.
    EXPECT_EQ(bytes(room, room + 16), bytes(16, 0));
}

TEST_F(seed_test, FailuresKeepTheLoadersSeed)
{
    struct Case {
        const char* name;
        const char* service;
        efi_status status;
        const char* first_warning;
    };
    // One failure for each stage: before the table exists, while it is being filled, and when it
    // is finished but not yet registered.
    const Case cases[] = {
        {"no memory", "AllocatePool", EFI_OUT_OF_RESOURCES, "WARNING: Failed to allocate memory for RNG seed.\r\n"},
        {"no RNG bytes", "GetRNG", EFI_DEVICE_ERROR,
         "WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\r\n"},
        {"not installed", "InstallConfigurationTable", EFI_OUT_OF_RESOURCES,
         "WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rng_protocol rng(fw, counting(32));
        u64 previous = previous_table(counting(8));
        const size_t frees_before = fw.freed_pool().size();
        // GetRNG belongs to the protocol object, so its failure is set there instead of being
        // queued on the firmware.
        if (std::string(c.service) == "GetRNG") {
            rng.error = c.status;
        } else {
            fw.answer_next(c.service, c.status);
        }
        fw.clear_console();
        EXPECT_EQ(install_seed_table(), c.status);
        EXPECT_EQ(fw.config_table(seed_handoff_guid), previous);
        EXPECT_EQ(fw.console_text(),
                  std::string("EFI stub: ") + c.first_warning + "EFI stub: WARNING: Retaining bootloader-supplied seed only");
        EXPECT_EQ(fw.live_pool().size(), 1u);  // the loader's table alone
        // The stub's own table, seed bytes and all, is wiped before the
        // firmware gets it back.
        EXPECT_EQ(fw.freed_pool().size() - frees_before, std::string(c.service) == "AllocatePool" ? 0u : 1u);
        // Counting from frees_before matters: the loader's table freed below still holds its seed
        // and would count as unwiped in the next pass.
        EXPECT_EQ(unwiped_frees(frees_before), 0u);
        // Released by the test, because the stub left it alone. Otherwise the next pass would find
        // two live buffers instead of one.
        fw.free_pool(previous);
        fw.install_configuration_table(seed_handoff_guid, 0);
    }
}

// GetVariable that reports a "RandomSeed" of 0xffffffe0 bytes to the size
// query, as a corrupt variable store might.
[[gnu::ms_abi]] efi_status huge_seed_variable(const u16*, const efi_guid*, u32*, u64* size, void*)
{
    // This function replaces the fake's own GetVariable, so it has to record the call itself.
    fake_firmware::firmware::current().log_call("GetVariable");
    *size = 0xffffffe0;
    // The usual reply to a size query: the buffer is too small and `size` holds the length needed.
    return EFI_BUFFER_TOO_SMALL;
}

TEST_F(seed_test, AHugeVariableIsRefusedNotWrapped)
{
    rng_protocol rng(fw, counting(32));
    auto* runtime = reinterpret_cast<efi_runtime_services_layout<efi_width64>*>(fw.runtime_services());
    // Service tables hold entry points as plain integers, hence the cast. Only this fixture's
    // firmware is altered.
    runtime->get_variable = reinterpret_cast<uintptr_t>(huge_seed_variable);
    // Summed in 32 bits, 32 + 0xffffffe0 + 4 would be a 4-byte table.
    EXPECT_EQ(install_seed_table(), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(fw.console_text(), "EFI stub: WARNING: Failed to allocate memory for RNG seed.\r\n");
    // The size is rejected before memory is requested or the RNG is read, although the warning is
    // the one used for a failed allocation.
    EXPECT_EQ(fw.count_calls("AllocatePool"), 0u);
    EXPECT_TRUE(rng.calls.empty());
    EXPECT_EQ(installed(), nullptr);
}

TEST_F(seed_test, RngReadUsesTheDefaultAlgorithm)
{
    u8 buffer[8] = {};
    // Asked before the protocol object below is constructed, so there is no RNG to find.
    EXPECT_EQ(rng_read(8, buffer), EFI_NOT_FOUND);
    rng_protocol rng(fw, counting(8, 1));
    ASSERT_EQ(rng_read(8, buffer), EFI_SUCCESS);
    EXPECT_EQ(bytes(buffer, buffer + 8), counting(8, 1));
    // Unlike the seed table, this reader makes no raw attempt first.
    EXPECT_EQ(rng.calls, (std::vector<std::pair<bool, u64>>{{false, 8}}));
}

}  // namespace
