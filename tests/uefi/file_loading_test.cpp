// The initrd from a LoadFile2 provider or from "initrd=" files, against the
// fake firmware's protocols.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "boot/uefi/file_loading.h"
#include "boot/uefi/memory_services.h"
#include "tests/uefi/firmware_fixture.h"
#include "tests/uefi/uefi_globals.h"

namespace {

using namespace fake_firmware;

// The bytes depend only on size and seed, so a test can call pattern again with the same arguments
// to get its expected data. Each byte is bits 16 to 23 of a 32-bit generator whose unsigned
// arithmetic wraps by definition. A shorter run with the same seed is a prefix of a longer one, so
// inputs that must be told apart need different seeds or sizes.
std::vector<u8> pattern(size_t size, u8 seed)
{
    std::vector<u8> bytes(size);
    u32 x = seed * 2654435761u + 1;
    for (auto& b : bytes) {
        x = x * 1103515245u + 12345u;
        b = u8(x >> 16);
    }
    return bytes;
}

class initrd_test : public firmware_test {
public:
    // image and volume are built on the fw of the base class. They are linked in the body, once
    // both exist, by making the volume's handle the device the image was loaded from; plain
    // "initrd=" names are then opened on that volume.
    initrd_test() : image(fw), volume(fw)
    {
        // Tests set globals such as skip_initrd and whole_file_reads and do not set them back, so
        // each test has to begin with a reset.
        reset_uefi_globals();
        image.set_device_handle(volume.handle());
    }

    struct loaded {
        efi_status status;
        u64 table;
    };
    // The default limits are a soft one just below 2 GiB and a hard one that excludes no address.
    // The table starts at 0, so a 0 in the result means that fetch_initrd stored no table address,
    // which happens on failure and also when it succeeds with nothing to load.
    loaded fetch(u32 soft = 0x7fffffff, u64 hard = ~0ull)
    {
        u64 table = 0;
        efi_status status = fetch_initrd(image.protocol(), soft, hard, &table);
        return {status, table};
    }
    // The addresses of the fake firmware are real pointers in this process, so the table and the
    // initrd are read directly. The table must not be 0 and its memory must still be allocated.
    // The returned vector is a copy and outlives both.
    std::vector<u8> initrd_of(u64 table)
    {
        const auto* t = reinterpret_cast<const initrd_table*>(table);
        const u8* bytes = reinterpret_cast<const u8*>(t->base);
        return std::vector<u8>(bytes, bytes + t->size);
    }
    // Nothing of a failed or empty load stays behind.
    void expect_nothing_left()
    {
        // Four kinds of leftovers are checked: page allocations, pool blocks, open file handles
        // and the configuration table entry. A test that loaded an initrd successfully has to give
        // these back by hand before it calls this.
        EXPECT_EQ(fw.live_page_allocations(), 0u);
        EXPECT_TRUE(fw.live_pool().empty());
        EXPECT_EQ(volume.open_handles, 0);
        EXPECT_EQ(fw.config_table(TESQA_EFI_INITRD_MEDIA_GUID), 0u);
    }

    fake_firmware::stub_loaded_image image;
    // Public because the arrange functions in the failure tests are handed an initrd_test
    // reference and change the volume through it. Protected access from the derived test class
    // would not allow that.
    file_volume volume;
};

TEST_F(initrd_test, NoinitrdMakesNoFirmwareCall)
{
    skip_initrd = 1;
    image.set_load_options_text("initrd=\\a.img");
    // Counted after the options are set, so the comparison covers only the calls made by fetch
    // itself. The options do name a file, which would cause firmware calls if skip_initrd were
    // ignored.
    size_t calls = fw.calls().size();
    EXPECT_EQ(fetch().status, EFI_SUCCESS);
    EXPECT_EQ(fw.calls().size(), calls);
}

TEST_F(initrd_test, LoadFile2ProviderWinsOverInitrdItems)
{
    stub_loglevel = 10;
    std::vector<u8> data = pattern(5000, 1);
    load_file2_provider provider(fw, TESQA_EFI_INITRD_MEDIA_GUID, data);
    // This file differs from the provider's data in both size and seed, so loading it by mistake
    // would show in the contents as well as in the count of opens.
    volume.add_file(u"a.img", pattern(10, 2));
    image.set_load_options_text("initrd=\\a.img");
    loaded r = fetch();
    ASSERT_EQ(r.status, EFI_SUCCESS);
    EXPECT_EQ(fw.config_table(TESQA_EFI_INITRD_MEDIA_GUID), r.table);
    EXPECT_EQ(initrd_of(r.table), data);
    EXPECT_EQ(volume.opens, 0);
    EXPECT_NE(fw.console_text().find("Loaded initrd from TESQA_EFI_INITRD_MEDIA_GUID device path"), std::string::npos);
    EXPECT_EQ(fw.type_at(reinterpret_cast<const initrd_table*>(r.table)->base), int(EfiLoaderData));
}

TEST_F(initrd_test, LoadFile2Failures)
{
    {
        load_file2_provider provider(fw, TESQA_EFI_INITRD_MEDIA_GUID, pattern(100, 3));
        // LoadFile2 is first asked for the size without a buffer, and the regular answer to that
        // is EFI_BUFFER_TOO_SMALL. Success at this point gives no usable size, so it is turned
        // into EFI_LOAD_ERROR, which is the error bit 63 plus code 1 in the message below.
        provider.size_query_succeeds = true;
        EXPECT_EQ(fetch().status, EFI_LOAD_ERROR);
        EXPECT_NE(fw.console_text().find("ERROR: Failed to load initrd: 0x8000000000000001"), std::string::npos);
        expect_nothing_left();
    }
    {
        load_file2_provider provider(fw, TESQA_EFI_INITRD_MEDIA_GUID, pattern(100, 3));
        // The provider's own status is not passed on: EFI_DEVICE_ERROR comes out as
        // EFI_LOAD_ERROR. Failures of "initrd=" files differ in this, as they keep the status of
        // the step that failed.
        provider.load_error = EFI_DEVICE_ERROR;
        EXPECT_EQ(fetch().status, EFI_LOAD_ERROR);
        expect_nothing_left();
    }
    {
        // Another provider of LoadFile2 on a different media path is not
        // the initrd.
        load_file2_provider other(fw, EFI_GLOBAL_VARIABLE_GUID, pattern(100, 3));
        // This test sets no load options, so once the LoadFile2 look-up finds no initrd provider
        // there is nothing left to try, and that counts as success.
        EXPECT_EQ(fetch().status, EFI_SUCCESS);
        EXPECT_EQ(other.size_queries, 0);
    }
}

TEST_F(initrd_test, OnlyANotFoundLookUpTriesTheInitrdItems)
{
    // The LoadFile2 look-up: a status other than EFI_NOT_FOUND is a failure
    // of the boot, not a missing provider.
    struct Case {
        const char* service;
        efi_status status;
        bool items_tried;
    };
    // A provider is present in each case, and only the prepared answer hides it. The two services
    // are the two steps of the look-up, first the handle and then its protocol. The last two cases
    // fail at the same step and differ only in the status, which shows that the status decides
    // whether the files are tried.
    const Case cases[] = {
        {"LocateDevicePath", EFI_DEVICE_ERROR, false},
        {"HandleProtocol", EFI_ACCESS_DENIED, false},
        {"HandleProtocol", EFI_NOT_FOUND, true},
    };
    volume.add_file(u"a.img", pattern(10, 2));
    image.set_load_options_text("initrd=a.img");
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.service) + " " + std::to_string(c.status));
        fw.clear_console();
        volume.opens = 0;
        load_file2_provider provider(fw, TESQA_EFI_INITRD_MEDIA_GUID, pattern(100, 3));
        // Prepared immediately before the fetch, so that the look-up is what receives this answer
        // and no call made during the set-up uses it up.
        fw.answer_next(c.service, c.status);
        loaded r = fetch();
        EXPECT_EQ(provider.size_queries, 0);
        if (c.items_tried) {
            ASSERT_EQ(r.status, EFI_SUCCESS);
            ASSERT_NE(r.table, 0u);
            EXPECT_EQ(initrd_of(r.table), pattern(10, 2));
            // Only this case leaves an initrd behind. The entry, the table and the single page
            // that holds the 10 bytes are given back here so that the check shared by all cases
            // can follow.
            fw.install_configuration_table(TESQA_EFI_INITRD_MEDIA_GUID, 0);
            fw.free_pool(r.table);
            fw.free_pages(reinterpret_cast<const initrd_table*>(r.table)->base, 1);
        } else {
            EXPECT_EQ(r.status, c.status);
            EXPECT_EQ(volume.opens, 0);
            char message[64];
            std::snprintf(message, sizeof(message), "ERROR: Failed to load initrd: 0x%llx", (unsigned long long)c.status);
            EXPECT_NE(fw.console_text().find(message), std::string::npos) << fw.console_text();
        }
        expect_nothing_left();
    }
}

TEST_F(initrd_test, LoadFile2SizesAreTheProvidersAnswers)
{
    // A provider that transfers less than it announced: the initrd is what
    // arrived, and the pages go back whole when the table cannot be made.
    const std::vector<u8> data = pattern(5000, 19);
    {
        load_file2_provider provider(fw, TESQA_EFI_INITRD_MEDIA_GUID, data);
        // The announced 5000 bytes need 2 pages, while the 3000 that arrive would fit in 1. The
        // table has to carry the size 3000, but the allocation remains 2 pages, and that is the
        // count to release.
        provider.transferred_size = 3000;
        loaded r = fetch();
        ASSERT_EQ(r.status, EFI_SUCCESS);
        EXPECT_EQ(initrd_of(r.table), std::vector<u8>(data.begin(), data.begin() + 3000));
        fw.install_configuration_table(TESQA_EFI_INITRD_MEDIA_GUID, 0);
        fw.free_pool(r.table);
        fw.free_pages(reinterpret_cast<const initrd_table*>(r.table)->base, 2);
    }
    {
        load_file2_provider provider(fw, TESQA_EFI_INITRD_MEDIA_GUID, data);
        provider.transferred_size = 3000;
        // The table's pool is requested after the data has arrived. When it fails, the pages must
        // be released by the announced size: rounding the 3000 received bytes would give back 1
        // page of the 2.
        fw.answer_next("AllocatePool", EFI_OUT_OF_RESOURCES);
        EXPECT_EQ(fetch().status, EFI_OUT_OF_RESOURCES);
        expect_nothing_left();
    }
    // A size near 2^64 is asked for as the 2^52 pages it needs, which no
    // firmware has, and never as a page count wrapped to 0.
    {
        load_file2_provider provider(fw, TESQA_EFI_INITRD_MEDIA_GUID, data);
        // This is 2^64 - 11. Adding 4095 to round up would wrap to 4084, which is 0 whole pages,
        // and a tiny allocation could then succeed. The expected refusal comes from the
        // allocation, before the provider is asked to transfer anything.
        provider.announced_size = ~0ull - 10;
        fw.clear_console();
        EXPECT_EQ(fetch().status, EFI_OUT_OF_RESOURCES);
        EXPECT_EQ(provider.loads, 0);
        EXPECT_NE(fw.console_text().find("ERROR: Failed to load initrd: 0x8000000000000009"), std::string::npos);
        expect_nothing_left();
    }
}

TEST_F(initrd_test, InitrdFilesAreJoinedInOrder)
{
    std::vector<u8> a = pattern(5000, 4);
    // Three full 1 MiB requests and a rest of 17 bytes. The first file's 5000 bytes are not a
    // whole number of pages, so this one has to start in the middle of a page in the joined
    // buffer.
    std::vector<u8> b = pattern(3 * 1024 * 1024 + 17, 5);
    volume.add_file(u"a.img", a);
    volume.add_file(u"dir\\b.img", b);
    // The second item shows that "initrd=" is matched anywhere in the text, even inside
    // "xinitrd=". The names opened below also show that a leading separator is dropped and that
    // "/" becomes a backslash.
    image.set_load_options_text("root=x initrd=\\a.img xinitrd=/dir/b.img quiet");
    loaded r = fetch();
    ASSERT_EQ(r.status, EFI_SUCCESS);
    std::vector<u8> joined = a;
    joined.insert(joined.end(), b.begin(), b.end());
    EXPECT_EQ(initrd_of(r.table), joined);
    EXPECT_EQ(volume.opened_names, (std::vector<std::u16string>{u"a.img", u"dir\\b.img"}));
    // 1 MiB requests, and the joined buffer below the soft limit.
    EXPECT_EQ(volume.read_requests, (std::vector<u64>{5000, 0x100000, 0x100000, 0x100000, 17}));
    EXPECT_LT(reinterpret_cast<const initrd_table*>(r.table)->base, 0x80000000u);
    EXPECT_EQ(volume.open_handles, 0);
    // Only the final buffer stays allocated.
    EXPECT_EQ(fw.live_page_allocations(), 1u);
}

TEST_F(initrd_test, ReadsFollowTheFirmwaresShortAnswersAndNochunk)
{
    std::vector<u8> a = pattern(10000, 6);
    volume.add_file(u"a.img", a);
    volume.max_read_bytes = 3000;
    image.set_load_options_text("initrd=a.img");
    // Each request now asks for all that remains. With 3000 bytes given per read, the 10000 byte
    // file takes requests of 10000, 7000, 4000 and 1000, and each answer has to be stored directly
    // behind the one before.
    whole_file_reads = 1;
    loaded r = fetch();
    ASSERT_EQ(r.status, EFI_SUCCESS);
    EXPECT_EQ(initrd_of(r.table), a);
    EXPECT_EQ(volume.read_requests, (std::vector<u64>{10000, 7000, 4000, 1000}));
}

TEST_F(initrd_test, NothingToLoadSucceedsWithoutATable)
{
    // The last: "initrd=" at the very end of options without a zero unit.
    const std::vector<u8> quiet_initrd = {'q', 0, 'u', 0, 'i', 0, 'e', 0, 't', 0, ' ', 0, 'i', 0,
                                          'n', 0, 'i', 0, 't', 0, 'r', 0, 'd', 0, '=', 0};
    // The null entry stands for the raw bytes above.
    const char* lines[] = {"", "root=/dev/sda", nullptr};
    for (const char* line : lines) {
        SCOPED_TRACE(line != nullptr ? line : "quiet initrd= without its zero unit");
        if (line != nullptr) {
            image.set_load_options_text(line);
        } else {
            image.set_load_options(quiet_initrd);
        }
        // A marker value rather than 0, to show that fetch_initrd does not write to the caller's
        // variable when there is nothing to load.
        u64 table = 0x5a5a;
        EXPECT_EQ(fetch_initrd(image.protocol(), 0x7fffffff, ~0ull, &table), EFI_SUCCESS);
        EXPECT_EQ(table, 0x5a5au);
        EXPECT_EQ(volume.opens, 0);
        expect_nothing_left();
    }
    // Empty files load nothing either.
    volume.add_file(u"empty", {});
    image.set_load_options_text("initrd=empty");
    EXPECT_EQ(fetch().table, 0u);
    u64 address = 1;
    u64 size = 1;
    const u16* prefix = reinterpret_cast<const u16*>(u"initrd=");
    // The prefix length is in bytes: 7 UTF-16 units make 14. The options still name the empty
    // file, yet the missing address pointer is refused first.
    EXPECT_EQ(load_option_files(image.protocol(), prefix, 14, 0x7fffffff, ~0ull, nullptr, &size),
              EFI_INVALID_PARAMETER);
    // With valid pointers, files that hold no bytes give EFI_NOT_READY. This lets a caller tell
    // "nothing to load" from a real failure.
    EXPECT_EQ(load_option_files(image.protocol(), prefix, 14, 0x7fffffff, ~0ull, &address, &size),
              EFI_NOT_READY);
}

TEST_F(initrd_test, HandoverWithoutLoadedImageTriesOnlyLoadFile2)
{
    u64 table = 0;
    // Without a loaded image there are no options to search and no device to open files on. No
    // provider is registered either, so the call succeeds and the table stays 0.
    EXPECT_EQ(fetch_initrd(0, 0x7fffffff, ~0ull, &table), EFI_SUCCESS);
    EXPECT_EQ(table, 0u);
    EXPECT_EQ(volume.opens, 0);
}

TEST_F(initrd_test, FailuresReleaseEverythingLoadedBefore)
{
    struct Case {
        const char* name;
        const char* options;
        // A plain function pointer, so the lambdas in the table cannot capture anything and
        // receive the fixture as an argument.
        void (*arrange)(initrd_test&);
        efi_status status;
        const char* message;
    };
    // The page cases differ in how many answers they prepare. Two refusals for lack of resources
    // are needed, since after the first the allocation is tried again below the hard limit. A
    // single EFI_UNSUPPORTED is enough, because that status is not retried. In the table install
    // case both the pages and the table's pool already exist, so both must be released.
    const Case cases[] = {
        {"missing second file", "initrd=first.img initrd=missing.img", [](initrd_test&) {}, EFI_NOT_FOUND,
         "ERROR: Failed to open file: missing.img"},
        {"read error", "initrd=first.img", [](initrd_test& t) { t.volume.read_error = EFI_DEVICE_ERROR; },
         EFI_DEVICE_ERROR, "ERROR: Failed to read file"},
        {"file information", "initrd=first.img",
         [](initrd_test& t) { t.volume.get_info_error = EFI_DEVICE_ERROR; }, EFI_DEVICE_ERROR,
         "ERROR: Failed to get file info"},
        {"volume", "initrd=first.img", [](initrd_test& t) { t.volume.open_volume_error = EFI_NO_MEDIA; },
         EFI_NO_MEDIA, "ERROR: Failed to open volume"},
        {"pages below both limits", "initrd=first.img",
         [](initrd_test& t) { t.fw.answer_next("AllocatePages", EFI_OUT_OF_RESOURCES, 2); }, EFI_OUT_OF_RESOURCES,
         "ERROR: Failed to allocate memory for files"},
        {"table pool", "initrd=first.img",
         [](initrd_test& t) { t.fw.answer_next("AllocatePool", EFI_OUT_OF_RESOURCES); }, EFI_OUT_OF_RESOURCES,
         "ERROR: Failed to load initrd: 0x8000000000000009"},
        {"table install", "initrd=first.img",
         [](initrd_test& t) { t.fw.answer_next("InstallConfigurationTable", EFI_ACCESS_DENIED); },
         EFI_ACCESS_DENIED, "ERROR: Failed to load initrd: 0x800000000000000f"},
        // EFI_UNSUPPORTED means "no initrd" only when the image's device has
        // no file system; from any later step it is a failure like any other.
        {"open unsupported", "initrd=first.img", [](initrd_test& t) { t.volume.open_error = EFI_UNSUPPORTED; },
         EFI_UNSUPPORTED, "ERROR: Failed to open file: first.img"},
        {"file information unsupported", "initrd=first.img",
         [](initrd_test& t) { t.volume.get_info_error = EFI_UNSUPPORTED; }, EFI_UNSUPPORTED,
         "ERROR: Failed to get file info"},
        {"read unsupported", "initrd=first.img", [](initrd_test& t) { t.volume.read_error = EFI_UNSUPPORTED; },
         EFI_UNSUPPORTED, "ERROR: Failed to read file"},
        {"pages unsupported", "initrd=first.img",
         [](initrd_test& t) { t.fw.answer_next("AllocatePages", EFI_UNSUPPORTED); }, EFI_UNSUPPORTED,
         "ERROR: Failed to allocate memory for files"},
        {"volume unsupported", "initrd=first.img",
         [](initrd_test& t) { t.volume.open_volume_error = EFI_UNSUPPORTED; }, EFI_UNSUPPORTED,
         "ERROR: Failed to open volume"},
    };
    volume.add_file(u"first.img", pattern(5000, 7));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fw.clear_console();
        // The volume's errors stay set until they are changed, so those of the previous case are
        // cleared before the next one is arranged.
        volume.read_error = EFI_SUCCESS;
        volume.get_info_error = EFI_SUCCESS;
        volume.open_volume_error = EFI_SUCCESS;
        volume.open_error = EFI_SUCCESS;
        image.set_load_options_text(c.options);
        c.arrange(*this);
        loaded r = fetch();
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.table, 0u);
        EXPECT_NE(fw.console_text().find(c.message), std::string::npos) << fw.console_text();
        // Each failure is reported at the end with its status, in addition to the message of the
        // step that failed. For the two table cases this is the same line as the case's own
        // message.
        char failed[64];
        std::snprintf(failed, sizeof(failed), "ERROR: Failed to load initrd: 0x%llx", (unsigned long long)c.status);
        EXPECT_NE(fw.console_text().find(failed), std::string::npos) << fw.console_text();
        expect_nothing_left();
    }
}

TEST_F(initrd_test, AnEmptyNameIsOpenedAndTheFirmwaresRefusalFailsTheBoot)
{
    // "initrd= x" names a file without a name, and so does "initrd=" before
    // the options' zero unit. OVMF refuses to open it: its FAT driver with
    // EFI_INVALID_PARAMETER, QEMU's kernel file system with EFI_NOT_FOUND.
    struct Case {
        const char* options;
        efi_status refusal;
        const char* message;
    };
    const Case cases[] = {
        {"initrd= x", EFI_INVALID_PARAMETER, "EFI stub: ERROR: Failed to load initrd: 0x8000000000000002\r\n"},
        {"initrd= x", EFI_NOT_FOUND, "EFI stub: ERROR: Failed to load initrd: 0x800000000000000e\r\n"},
        {"quiet initrd=", EFI_INVALID_PARAMETER, "EFI stub: ERROR: Failed to load initrd: 0x8000000000000002\r\n"},
        {"quiet initrd=", EFI_NOT_FOUND, "EFI stub: ERROR: Failed to load initrd: 0x800000000000000e\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        SCOPED_TRACE(c.refusal);
        fw.clear_console();
        volume.empty_name_error = c.refusal;
        // The list grows with each open, so without this the second case would also see the first
        // one's empty name.
        volume.opened_names.clear();
        image.set_load_options_text(c.options);
        loaded r = fetch();
        EXPECT_EQ(r.status, c.refusal);
        // Exactly one open is expected: the space ends the name, so the "x" after it is not taken
        // as a file.
        EXPECT_EQ(volume.opened_names, (std::vector<std::u16string>{u""}));
        // The whole console is compared, so one message for the open and one for the load are
        // expected, and nothing else.
        EXPECT_EQ(fw.console_text(), std::string("EFI stub: ERROR: Failed to open file: \r\n") + c.message);
        expect_nothing_left();
    }
}

TEST_F(initrd_test, SoftLimitFirstThenTheHardOne)
{
    volume.add_file(u"a.img", pattern(100, 18));
    image.set_load_options_text("initrd=a.img");
    // Only the first allocation is refused, so the load succeeds only if a second attempt is made
    // with the hard limit. That gives the 2 calls counted below.
    fw.answer_next("AllocatePages", EFI_OUT_OF_RESOURCES);
    loaded r = fetch(0x7fffffff, ~0ull);
    ASSERT_EQ(r.status, EFI_SUCCESS);
    EXPECT_EQ(fw.count_calls("AllocatePages"), 2u);
    // A soft limit not below the hard one is not tried on its own.
    EXPECT_EQ(fetch_initrd(image.protocol(), 0x7fffffff, 0x7fffffff, nullptr), EFI_SUCCESS);
    EXPECT_EQ(fw.count_calls("AllocatePages"), 3u);
}

TEST_F(initrd_test, ImpossibleFileSizesAreRefusedBeforeAnyRead)
{
    volume.add_file(u"a.img", pattern(8192, 9));
    volume.add_file(u"b.img", pattern(10, 10));
    image.set_load_options_text("initrd=a.img initrd=b.img");
    // b.img claims a size that wraps the total, or its page rounding.
    for (u64 lie : {~0ull - 100, ~0ull - 8191, ~0ull - 8192 - 4000}) {
        SCOPED_TRACE(lie);
        fw.clear_console();
        volume.read_requests.clear();
        volume.reported_sizes[u"b.img"] = lie;
        loaded r = fetch();
        EXPECT_EQ(r.status, EFI_OUT_OF_RESOURCES);
        // The single request is for a.img, which is read before the size of b.img is considered.
        // No read of b.img may follow.
        EXPECT_EQ(volume.read_requests, (std::vector<u64>{8192}));
        EXPECT_NE(fw.console_text().find("ERROR: Failed to allocate memory for files"), std::string::npos);
        expect_nothing_left();
    }
}

TEST_F(initrd_test, AReadThatReturnsNothingIsAFailureNotALoop)
{
    volume.add_file(u"a.img", pattern(3000, 11));
    volume.max_read_bytes = 1000;
    // The first two reads return 1000 bytes each. The third asks for the last 1000 and succeeds
    // with 0 bytes; repeating it would make no progress, so it has to end the load with
    // EFI_LOAD_ERROR.
    volume.zero_reads_after = 2;
    image.set_load_options_text("initrd=a.img");
    loaded r = fetch();
    EXPECT_EQ(r.status, EFI_LOAD_ERROR);
    EXPECT_EQ(volume.read_requests.size(), 3u);
    EXPECT_NE(fw.console_text().find("ERROR: Failed to read file"), std::string::npos);
    expect_nothing_left();
}

TEST_F(initrd_test, NamesAreCutAt255CharactersAndTheSearchGoesOnFromTheCut)
{
    std::string long_name(300, 'n');
    volume.add_file(std::u16string(255, u'n'), pattern(100, 12));
    volume.add_file(u"z", pattern(50, 13));
    // The first name is cut after 255 of its 300 characters. The search then passes over the
    // remaining 45 and still finds the second item.
    image.set_load_options_text("initrd=" + long_name + " initrd=z");
    loaded r = fetch();
    ASSERT_EQ(r.status, EFI_SUCCESS);
    ASSERT_EQ(volume.opened_names.size(), 2u);
    EXPECT_EQ(volume.opened_names[0], std::u16string(255, u'n'));
    EXPECT_EQ(volume.opened_names[1], u"z");
}

// ---- volumes named by text device paths ----

class text_path_test : public initrd_test {
protected:
    text_path_test() : converter(fw), other(fw, volume_path()) {}

    // This path is what the firmware knows the other volume by. The paths from path_to start with
    // the same node, so a look-up leads to this volume and leaves the file node as the remainder.
    static std::vector<u8> volume_path()
    {
        // A vendor media node standing for "the other disk", then the end.
        std::vector<u8> path = vendor_media_node(EFI_GLOBAL_VARIABLE_GUID);
        std::vector<u8> end = end_node();
        path.insert(path.end(), end.begin(), end.end());
        return path;
    }
    // The other disk's node, a file node of `file`, the end.
    static std::vector<u8> path_to(const std::vector<u8>& file_node)
    {
        std::vector<u8> path = vendor_media_node(EFI_GLOBAL_VARIABLE_GUID);
        path.insert(path.end(), file_node.begin(), file_node.end());
        std::vector<u8> end = end_node();
        path.insert(path.end(), end.begin(), end.end());
        return path;
    }

    device_path_from_text converter;
    file_volume other;
};

TEST_F(text_path_test, FilesOnAnotherVolumeByTextDevicePath)
{
    other.add_file(u"boot\\other.img", pattern(700, 14));
    volume.add_file(u"local.img", pattern(300, 15));
    // The text is converted with its forward slashes as typed. The name opened on the other volume
    // comes from the file node and keeps its leading backslash, unlike the plain names opened on
    // the image's device.
    converter.add(u"disk(x)/boot/other.img", path_to(file_path_node(u"\\boot\\other.img")));
    image.set_load_options_text("initrd=disk(x)/boot/other.img initrd=local.img");
    loaded r = fetch();
    ASSERT_EQ(r.status, EFI_SUCCESS);
    std::vector<u8> joined = pattern(700, 14);
    std::vector<u8> local = pattern(300, 15);
    joined.insert(joined.end(), local.begin(), local.end());
    EXPECT_EQ(initrd_of(r.table), joined);
    EXPECT_EQ(other.opened_names, (std::vector<std::u16string>{u"\\boot\\other.img"}));
    // The protocol is looked up once and kept: gone from the firmware's
    // database, it still converts the next boot's names.
    fw.uninstall(converter.handle(), EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID);
    fw.install_configuration_table(TESQA_EFI_INITRD_MEDIA_GUID, 0);
    image.set_load_options_text("initrd=disk(x)/boot/other.img");
    ASSERT_EQ(fetch().status, EFI_SUCCESS);
    // Two conversions belong to the first fetch, since local.img is offered to the converter too
    // and is opened on the image's device only because no path is known for it. The third is the
    // second fetch's.
    EXPECT_EQ(converter.conversions.size(), 3u);
}

TEST_F(text_path_test, UnterminatedFileNodeNamesAreBoundedAndTerminated)
{
    // A file node of 600 name bytes without a terminator.
    std::vector<u8> node = file_path_node(std::u16string(300, u'f'));
    // Removes the 2 byte terminator. The node's length field, 2 bytes at offset 2, must then be
    // rewritten, or the node would still claim the removed bytes and the end node would no longer
    // be found where it starts.
    node.resize(node.size() - 2);
    u16 length = u16(node.size());
    std::memcpy(node.data() + 2, &length, 2);
    converter.add(u"long", path_to(node));
    other.add_file(std::u16string(255, u'f'), pattern(10, 16));
    image.set_load_options_text("initrd=long");
    loaded r = fetch();
    ASSERT_EQ(r.status, EFI_SUCCESS);
    // The node holds 300 characters but the name is limited to 255. The end node follows directly
    // after the name, so a copy that looked for a terminator would run on into it.
    EXPECT_EQ(other.opened_names, (std::vector<std::u16string>{std::u16string(255, u'f')}));
}

TEST_F(text_path_test, AVolumeThatCannotBeUsedFallsBackToTheImagesDevice)
{
    // The text names a file on another volume. When that volume's file
    // system is missing or reports EFI_UNSUPPORTED or EFI_NOT_FOUND, the
    // file path's name is opened on the image's own device instead; any
    // other failure of the volume fails the load.
    struct Case {
        const char* name;
        bool other_has_file_system;
        efi_status open_volume_error;
        efi_status status;  // EFI_SUCCESS: loaded from the image's device
        std::u16string opened;  // name opened on the image's device
    };
    // The name used on the image's device depends on where the other volume fails. If its file
    // system exists but cannot be opened, the path has already been split and the file node's name
    // is used. If there is no file system on the path, the whole option text is used, with its
    // slashes turned into backslashes.
    const Case cases[] = {
        {"volume unsupported", true, EFI_UNSUPPORTED, EFI_SUCCESS, u"\\boot\\local.img"},
        {"volume not found", true, EFI_NOT_FOUND, EFI_SUCCESS, u"\\boot\\local.img"},
        {"no file system on the path", false, EFI_SUCCESS, EFI_SUCCESS, u"disk(x)\\boot\\local.img"},
        {"volume without media", true, EFI_NO_MEDIA, EFI_NO_MEDIA, u""},
    };
    volume.add_file(u"boot\\local.img", pattern(300, 20));
    // Both possible names exist with the same contents, so either fallback can load, and the
    // recorded name tells which one was taken.
    volume.add_file(u"disk(x)\\boot\\local.img", pattern(300, 20));
    converter.add(u"disk(x)/boot/local.img", path_to(file_path_node(u"\\boot\\local.img")));
    image.set_load_options_text("initrd=disk(x)/boot/local.img");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fw.clear_console();
        volume.opened_names.clear();
        other.open_volume_error = c.open_volume_error;
        if (!c.other_has_file_system) fw.uninstall(other.handle(), EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID);
        loaded r = fetch();
        // Put back right after the fetch, because the following case needs the other volume to
        // have a file system again.
        if (!c.other_has_file_system) fw.install(other.handle(), EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, other.protocol());
        ASSERT_EQ(r.status, c.status);
        // The message is expected whenever opening the volume fails, even if the fallback then
        // loads the file. A path without a file system gives no such message.
        EXPECT_EQ(fw.console_text().find("ERROR: Failed to open volume") != std::string::npos,
                  c.open_volume_error != EFI_SUCCESS);
        EXPECT_TRUE(other.opened_names.empty());
        if (c.status == EFI_SUCCESS) {
            EXPECT_EQ(volume.opened_names, std::vector<std::u16string>{c.opened});
            ASSERT_NE(r.table, 0u);
            EXPECT_EQ(initrd_of(r.table), pattern(300, 20));
            fw.install_configuration_table(TESQA_EFI_INITRD_MEDIA_GUID, 0);
            fw.free_pool(r.table);
            fw.free_pages(reinterpret_cast<const initrd_table*>(r.table)->base, 1);
        } else {
            EXPECT_TRUE(volume.opened_names.empty());
        }
        expect_nothing_left();
    }
}

TEST_F(text_path_test, PathWithoutAFileNodeIsALoadError)
{
    // The node after the volume's own is a second vendor node, type 4 and subtype 3, where a file
    // path node of subtype 4 is needed. With no file name to take from it, the load fails instead
    // of falling back to the image's device.
    converter.add(u"odd", path_to(vendor_media_node(TESQA_EFI_INITRD_MEDIA_GUID)));
    image.set_load_options_text("initrd=odd");
    EXPECT_EQ(fetch().status, EFI_LOAD_ERROR);
    EXPECT_NE(fw.console_text().find("WARNING: Unexpected device path node type: (4, 3)"), std::string::npos);
    expect_nothing_left();
}

TEST_F(text_path_test, AFileSystemlessDeviceDropsTheFilesLoadedBefore)
{
    // The first file comes from the other volume; the second falls back to
    // the image's device, which has no file system: the boot goes on
    // without an initrd and the first file is released.
    other.add_file(u"one.img", pattern(5000, 17));
    converter.add(u"disk(x)/one.img", path_to(file_path_node(u"one.img")));
    // A new handle carries no protocols, so the image's device no longer has a file system. The
    // first file still loads, since its path leads to the other volume.
    image.set_device_handle(fw.new_handle());
    image.set_load_options_text("initrd=disk(x)/one.img initrd=two.img");
    loaded r = fetch();
    EXPECT_EQ(r.status, EFI_SUCCESS);
    EXPECT_EQ(r.table, 0u);
    EXPECT_NE(fw.console_text().find("ERROR: Failed to handle fs_proto"), std::string::npos);
    // The 5000 bytes of one.img were already in memory when the second file met the missing file
    // system, so their pages have to be released although the status is success.
    EXPECT_EQ(fw.live_page_allocations(), 0u);
    EXPECT_EQ(other.open_handles, 0);
}

}  // namespace
