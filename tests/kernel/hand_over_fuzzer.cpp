// Fuzzes the hand-over report with arbitrary boot records: the first 4 KiB
// of the input are the record, the rest is memory right behind it, where the
// record's pointers (command line, initrd, nodes, firmware tables) may land.
// Whatever the bytes, the report must neither read outside the window nor
// loop for ever.
#include <cstring>
#include <string>

#include "boot/core/boot_record.h"
#include "platform/kernel/efi_handover_report.h"
#include "platform/kernel/hand_over.h"
#include "platform/kernel/page_tables.h"
#include "tests/kernel/fake_physical_memory.h"

using namespace standin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    constexpr uint64_t RECORD = 0x90000;
    constexpr uint64_t TABLES = 0x100000;
    constexpr uint64_t LOAD = 0x1000000;
    if (size < sizeof(boot_record)) {
        return 0;
    }
    // Page tables and the kernel stay; only the record region changes.
    static fake_physical_memory memory;
    static entry_state entry{};
    if (entry.cr3 == 0) {
        auto* pages = reinterpret_cast<uint64_t(*)[TABLE_ENTRIES]>(memory.add(TABLES, 6 * 4096));
        entry.cr3 = build_identity_map(table_pages{pages, 6, TABLES}, 4ull << 30, 4);
        entry.rsi = RECORD;
        memory.add(LOAD, 0x1000);
    }
    memory.add(RECORD, size);
    memory.put_bytes(RECORD, data, size);
    static const kernel_manifest manifest{};
    const kernel_self self{LOAD, 0x1000, &manifest, LOAD};

    std::string report;
    report_writer out(text_sink{
        [](void* c, const char* t, size_t n) { static_cast<std::string*>(c)->append(t, n); },
        &report});
    verdict result;
    report_hand_over(out, memory.window(), entry, self, result);
    // The seed and event-log tables the record's firmware names, and the
    // event walk itself over the bytes behind the record.
    report_efi_handover_tables(out, memory.window(), RECORD, result);
    replay_crypto_agile_log(out, data + sizeof(boot_record), uint32_t(size - sizeof(boot_record)), result);
    cmdline_has_word(memory.window(), RECORD, "quiet");
    return 0;
}
