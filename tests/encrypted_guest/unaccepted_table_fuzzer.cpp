// libFuzzer target: an unaccepted-memory table as a firmware or loader might
// hand it over (any base, unit, bitmap length and bits, refused ones
// included), then a memory map's unaccepted ranges recorded into it and
// ranges accepted through it, in an SEV-SNP guest of the simulated
// hypervisor. The table is exactly as long as its header says, so
// AddressSanitizer sees any touch past it. Checks: a refused table is never
// used, no page is validated twice, and after accepting everything no bit
// is left set.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "boot/encrypted_guest/encrypted_guest.h"
#include "boot/encrypted_guest/page_state.h"
#include "boot/encrypted_guest/sev_detection.h"
#include "boot/encrypted_guest/sev_status.h"
#include "boot/uefi/unaccepted_memory.h"
#include "platform/fake_cpu/fake_cpu.h"
#include "platform/sev_hypervisor/sev_hypervisor.h"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

struct input {
    const uint8_t* data;
    size_t size;
    template <typename T>
    T take() {
        T value{};
        size_t n = size < sizeof(T) ? size : sizeof(T);
        std::memcpy(&value, data, n);
        data += n;
        size -= n;
        return value;
    }
};

constexpr u64 PAGE = 4096;
// Ranges stay within this many pages around the covered span, so that
// acceptance page by page stays quick.
constexpr u64 SLACK_PAGES = 64;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    input in{data, size};
    u32 version = in.take<u8>() & 3;  // mostly 1, sometimes not
    if (version != 0) version = 1;
    u32 unit = in.take<u16>();
    u32 unit_shift = in.take<u8>() % 13;
    unit <<= unit_shift;  // 0, unaligned and page multiples up to large units
    // Physical addresses have at most 52 bits.
    u64 base = in.take<u64>() & 0x000ffffffffff000ull;
    u64 bitmap_bytes = in.take<u8>() % 24;

    std::unique_ptr<u8[]> bytes(new u8[sizeof(unaccepted_memory_table) + bitmap_bytes]);
    auto* table = reinterpret_cast<unaccepted_memory_table*>(bytes.get());
    *table = {version, unit, base, bitmap_bytes};
    for (u64 i = 0; i < bitmap_bytes; i++) table->pending_bits()[i] = in.take<u8>();
    // Only a table that discovery would take is used.
    if (check_unaccepted_table(table) != unaccepted_table_fault::none) return 0;
    // Spans beyond the physical address space are not a memory map's.
    u64 cover = bitmap_bytes * 8 * u64(unit);
    if (unit > (1u << 16) || base < SLACK_PAGES * PAGE || base + cover + SLACK_PAGES * PAGE > (1ull << 52))
        return 0;
    // Bits preset by the firmware stand for memory this map does not hold.
    std::memset(table->pending_bits(), 0, bitmap_bytes);

    fake_cpu::reset();
    sev_sim::hypervisor hv;
    fake_cpu::cpu().set_cpuid(0x80000000, {0x80000021, 0, 0, 0});
    fake_cpu::cpu().set_cpuid(0x8000001f, {0x1b, 51u | (1u << 31), 0, 0});
    fake_cpu::cpu().msrs[0xc0010131] = 0x7;
    memory_encryption_status = 0x7;
    snp_active_cache = 0;
    svsm_vmpl = 0;
    evict_after_validate = 0;
    unaccepted_memory_table_ptr = reinterpret_cast<u64>(table);

    // Disjoint, ordered, page-aligned ranges around the covered span.
    u64 span_pages = cover / PAGE + 2 * SLACK_PAGES;
    u64 at = base - SLACK_PAGES * PAGE;
    int ranges = in.take<u8>() % 8;
    for (int i = 0; i < ranges && at < base + cover + SLACK_PAGES * PAGE; i++) {
        at += (in.take<u8>() % 8) * PAGE;
        u64 length = (1 + in.take<u16>() % (span_pages + 1)) * PAGE;
        // A memory map's ranges end inside the physical address space.
        if (at >= (1ull << 52)) break;
        if (length > (1ull << 52) - at) length = (1ull << 52) - at;
        record_unaccepted_range(at, at + length);
        at += length;
    }
    int accepts = in.take<u8>() % 4;
    for (int i = 0; i < accepts; i++) {
        u64 start = base - SLACK_PAGES * PAGE + (in.take<u16>() % span_pages) * PAGE + in.take<u8>();
        accept_pending_range(start, in.take<u32>() % (cover + 1));
    }
    accept_pending_range(base, cover);
    for (u64 i = 0; i < bitmap_bytes; i++) check(table->pending_bits()[i] == 0);
    check(!hv.terminated);

    std::map<std::string, int> validated;
    for (const auto& e : hv.events)
        if (e.rfind("pvalidate validate", 0) == 0) check(++validated[e] == 1);
    unaccepted_memory_table_ptr = 0;
    return 0;
}
