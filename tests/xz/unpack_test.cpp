// Kernel unpacking on the host: payloads made by the `xz` command from a
// real linked ELF (placement checked against objdump's program headers) and
// from synthetic ELF images that break one rule each.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>

#include "boot/core/arena.h"
#include "boot/core/boot_record.h"
#include "boot/core/console.h"
#include "boot/core/elf64.h"
#include "boot/core/unpack.h"
#include "lib/xz/xz.h"
#include "tests/xz/xz_test_support.h"

namespace {

// The reporter passed to unpack_kernel is a plain function with no context argument, so its texts
// gather at namespace scope. They stay in call order across several unpacks within one test, and
// the fixture's SetUp empties the list.
std::vector<std::string> messages;
void record_error(const char* message) { messages.emplace_back(message); }

constexpr char MSG_NOT_ELF[] = "Kernel is not a valid ELF file";
constexpr char MSG_ALIGNMENT[] = "Alignment of LOAD segment isn't multiple of 2MB";
constexpr char MSG_NO_PHDRS[] = "Failed to allocate space for phdrs";
constexpr char MSG_NO_MEMORY[] = "XZ decompressor ran out of memory";
constexpr char MSG_NOT_XZ[] = "Input is not in the XZ format (wrong magic bytes)";
constexpr char MSG_UNSUPPORTED[] =
    "Input was encoded with settings that are not supported by this XZ decoder";
constexpr char MSG_CORRUPT[] = "XZ-compressed data is corrupt";
// Fills the output buffer before an unpack, so a byte that was not written can be told from one
// that was.
constexpr u8 SENTINEL = 0xCC;

// One PT_LOAD entry, read from objdump or taken from a synthetic table. align is in bytes, not a
// power. Placement uses offset, paddr and filesz; memsz matters for the buffer size.
struct load_segment {
    u64 offset, paddr, filesz, memsz, align;
};

// Returns what the command prints on standard output. The exit status is dropped, so a command
// that cannot run looks like one that printed nothing, and callers must treat missing text as
// failure.
std::string command_output(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

// objdump's view of the program headers: the oracle for placement.
std::vector<load_segment> objdump_loads(const std::string& path) {
    // The path goes between single quotes for the shell: it may hold spaces but no single quote.
    std::istringstream in(command_output("objdump -p '" + path + "'"));
    std::vector<load_segment> loads;
    std::string line;
    while (std::getline(in, line)) {
        unsigned long long off, vaddr, paddr, align_log, filesz, memsz;
        // objdump prints a segment on two lines, and this pattern takes the first. Rows of other
        // types fail on the word LOAD and are skipped. The alignment is an exponent: 2**21 becomes
        // 1 << 21 = 0x200000 below.
        if (std::sscanf(line.c_str(), " LOAD off %llx vaddr %llx paddr %llx align 2**%llu", &off,
                        &vaddr, &paddr, &align_log) != 4)
            continue;
        std::getline(in, line);
        if (std::sscanf(line.c_str(), " filesz %llx memsz %llx", &filesz, &memsz) != 2)
            continue;
        loads.push_back({off, paddr, filesz, memsz, 1ull << align_log});
    }
    return loads;
}

// Gives 0 when objdump prints no start address. The search text is 14 characters long, hence at +
// 14; stoull in base 16 accepts the 0x prefix and stops at the line end.
u64 objdump_entry(const std::string& path) {
    std::string out = command_output("objdump -f '" + path + "'");
    size_t at = out.find("start address ");
    return at == std::string::npos ? 0 : std::stoull(out.substr(at + 14), nullptr, 16);
}

// An unreadable file gives empty bytes rather than an error.
bytes read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Stream plus the 4-byte little-endian unpacked size, as the image carries it.
bytes make_payload(const bytes& elf, const std::string& args) {
    // The size goes low byte first: 0x3000 is appended as 00 30 00 00.
    bytes p = xz_compress(elf, args);
    for (int i = 0; i < 4; ++i)
        p.push_back(static_cast<u8>(elf.size() >> (8 * i)));
    return p;
}

// What the output must hold afterwards: the decoded file, then each PT_LOAD's
// file bytes moved in table order; everything else as it was.
bytes expected_placement(const bytes& elf, const std::vector<load_segment>& loads, u64 room) {
    // The moves run within one buffer, as in the unpacker, so a move may overlap its own source or
    // overwrite a later one; that is why memmove and the table order matter. Bytes between filesz
    // and memsz are not cleared here, so a BSS is expected to keep whatever the buffer held.
    bytes out(room, SENTINEL);
    std::copy(elf.begin(), elf.end(), out.begin());
    for (const auto& l : loads)
        std::memmove(out.data() + (l.paddr - KERNEL_LOAD_BASE), out.data() + l.offset, l.filesz);
    return out;
}

// Shared frame of the tests: a prepared decoder and no messages before a test, no live arena block
// after it, whether the unpack succeeded or failed.
class Unpack : public ::testing::Test {
protected:
    void SetUp() override {
        prepare_decoder_environment();
        messages.clear();
    }
    void TearDown() override { EXPECT_EQ(arena.live, 0) << "unpacker left arena blocks"; }

    // Refills the whole buffer with the sentinel, then unpacks. unpacked_limit bounds the decoded
    // file and room the buffer with the placed segments; they are separate so that a test can set
    // the first below the real file size. Returns the entry offset or UNPACK_FAILED.
    u64 unpack(const bytes& payload, bytes& out, u64 unpacked_limit, u64 room) {
        out.assign(room, SENTINEL);
        kernel_unpack_request r{payload.data(), payload.size(), out.data(), unpacked_limit, room};
        return unpack_kernel(r, record_error);
    }


    // Unpacks the ELF file at path, compressed by `xz args`, and checks every
    // byte of the buffer against objdump's program headers.
    void check_linked_kernel(const std::string& path, const char* args, size_t min_loads) {
        bytes elf = read_file(path);
        std::vector<load_segment> loads = objdump_loads(path);
        // Without this, a failed objdump would leave no segments and the comparison loop below
        // would pass without checking one.
        ASSERT_GE(loads.size(), min_loads) << path;
        u64 runtime = 0;
        // The runtime size is the highest segment end above the load base. It uses memsz, because
        // a BSS takes room in memory but none in the file.
        for (const auto& l : loads)
            runtime = std::max(runtime, l.paddr + l.memsz - KERNEL_LOAD_BASE);
        const u64 room = kernel_buffer_size(elf.size(), runtime);
        bytes payload = make_payload(elf, args);
        bytes out;
        u64 entry = unpack(payload, out, elf.size(), room);
        // The streamed text is evaluated only if the expectation fails, so front() is not called
        // on an empty list.
        EXPECT_TRUE(messages.empty()) << messages.front();
        EXPECT_EQ(entry, objdump_entry(path) - KERNEL_LOAD_BASE) << args;
        // Compares with the original file, so a source overwritten by an earlier move shows up
        // here. The whole-buffer check that follows is stricter but could not name the segment.
        for (const auto& l : loads)
            EXPECT_EQ(0, std::memcmp(out.data() + (l.paddr - KERNEL_LOAD_BASE), elf.data() + l.offset,
                                     l.filesz))
                << "segment at " << std::hex << l.paddr;
        EXPECT_TRUE(out == expected_placement(elf, loads, room)) << "bytes outside the moves changed";
    }
};

TEST_F(Unpack, PlacesALinkedKernelWhereItsProgramHeadersSay) {
    // at(1) throws if there are fewer than two LOAD entries. memsz above filesz makes the buffer
    // size depend on more than the file bytes.
    ASSERT_GT(objdump_loads(PLACED_KERNEL_ELF).at(1).memsz, objdump_loads(PLACED_KERNEL_ELF).at(1).filesz)
        << "the fixture should carry a BSS";
    // The runs vary the check type, the x86 filter and the preset; the last cuts the input into
    // blocks of 1000000 bytes, so a larger kernel spans several blocks.
    for (const char* args : {"--check=crc32 --x86 --lzma2=preset=9e", "--check=none --lzma2=preset=0",
                             "--check=crc32 -T2 --block-size=1000000 --x86 --lzma2"})
        check_linked_kernel(PLACED_KERNEL_ELF, args, 2);
}

TEST_F(Unpack, PlacesTheStandInKernel) {
#ifdef STANDIN_KERNEL_ELF
    check_linked_kernel(STANDIN_KERNEL_ELF, "--check=crc32 --x86 --lzma2=preset=1", 1);
#else
    GTEST_SKIP() << "the stand-in kernel is built with the boot image only";
#endif
}

TEST_F(Unpack, BufferSizeIsTheLargerSizeRoundedToTwoMegabytes) {
    // The file size wins here: 0x2c00ba8 lies above 22 units of 0x200000 and rounds up to 23. In
    // the next lines an exact multiple stays as it is, and one byte over 0x200000 takes a second
    // unit.
    EXPECT_EQ(kernel_buffer_size(0x2c00ba8, 0x2428000), 0x2e00000u);
    EXPECT_EQ(kernel_buffer_size(0x200000, 0x1000), 0x200000u);
    EXPECT_EQ(kernel_buffer_size(0x1000, 0x200001), 0x400000u);
}

// A synthetic ELF64 image: header, program headers at phoff, filler bytes.
struct synthetic_elf {
    // The fields are written as given, without validation, so a case can break one of them and
    // leave the rest sound.
    std::vector<elf64_program_header> phdrs;
    u64 entry = KERNEL_LOAD_BASE + 0x10;
    u64 phoff = sizeof(elf64_header);
    u16 phentsize = sizeof(elf64_program_header);
    size_t file_size = 0x3000;
    bool magic = true;

    bytes build() const {
        bytes f(file_size);
        // The i / 251 term keeps the filler from repeating every 256 bytes. The bytes at 0x1000
        // and 0x2000 would both be 0 without it; with it they are 16 and 32, so a segment copied
        // from the wrong offset is noticed.
        for (size_t i = 0; i < f.size(); ++i)
            f[i] = static_cast<u8>(i * 7 + i / 251);
        elf64_header h{};
        std::memcpy(h.ident, ELF_MAGIC, 4);
        if (!magic)
            h.ident[1] = 'X';
        h.ident[4] = ELFCLASS64;
        h.ident[5] = ELFDATA2LSB;
        h.ident[6] = 1;
        h.type = ET_EXEC;
        h.machine = EM_X86_64;
        h.version = 1;
        h.entry = entry;
        h.phoff = phoff;
        h.ehsize = sizeof(elf64_header);
        h.phentsize = phentsize;
        h.phnum = static_cast<u16>(phdrs.size());
        // A file shorter than the header gets only its first part: with file_size 40, 40 of the 64
        // bytes.
        std::memcpy(f.data(), &h, std::min(sizeof(h), f.size()));
        for (size_t i = 0; i < phdrs.size(); ++i) {
            // The stride is the real entry size even when phentsize says otherwise, so that case
            // changes the header's claim and not the table. Entries that do not fit are left out:
            // with phoff 100 bytes before the end, the first 56-byte entry is written and the
            // second, with 44 bytes left, is not.
            u64 at = phoff + i * sizeof(elf64_program_header);
            if (at < f.size() && f.size() - at >= sizeof(elf64_program_header))
                std::memcpy(f.data() + at, &phdrs[i], sizeof(elf64_program_header));
        }
        return f;
    }
};

// The valid base image. Its first segment moves to buffer offset 0, over the ELF header and the
// program headers, so the table cannot be read in place after that move. The note between the two
// LOAD entries has a physical address of 0 and alignment 4, which would be refused if it were
// treated as loadable. The last entry's alignment of 0 counts as acceptable.
synthetic_elf two_segments() {
    synthetic_elf e;
    e.phdrs.push_back({PT_LOAD, PF_R | PF_X, 0x1000, 0, KERNEL_LOAD_BASE, 0x800, 0x2000, 0x200000});
    e.phdrs.push_back({PT_NOTE, PF_R, 0x2800, 0, 0, 0x10, 0x10, 4});
    e.phdrs.push_back({PT_LOAD, PF_R | PF_W, 0x2000, 0, KERNEL_LOAD_BASE + 0x200000, 0x400, 0x400, 0});
    return e;
}

constexpr u64 SYNTHETIC_ROOM = 0x400000;

// mutate receives a fresh two_segments() image. The name becomes part of the test name, so it must
// be unique and hold only letters, digits and underscores.
struct ElfCase {
    const char* name;
    std::function<void(synthetic_elf&)> mutate;
    const char* message;  // nullptr: placed
};

// Found by GoogleTest through argument-dependent lookup; without it the parameter would be printed
// as raw bytes.
void PrintTo(const ElfCase& c, std::ostream* os) { *os << c.name; }

// Boundaries come in pairs: a segment at buffer offset 0x3ffc00 with 0x400 bytes ends exactly at
// 0x400000 and is placed, one byte higher it is refused. The wrapping rows defeat a plain sum:
// offset 0x1000 plus the huge filesz gives 0x7ff, which looks small. align_1000 breaks the second
// LOAD entry, so it also shows that the whole table is checked before the first move.
const ElfCase elf_cases[] = {
    {"two_segments", [](synthetic_elf&) {}, nullptr},
    {"align_400000", [](synthetic_elf& e) { e.phdrs[0].align = 0x400000; }, nullptr},
    {"no_loadable_segment", [](synthetic_elf& e) { e.phdrs[0].type = e.phdrs[2].type = PT_NOTE; }, nullptr},
    {"no_program_headers", [](synthetic_elf& e) { e.phdrs.clear(); e.phentsize = 0; }, nullptr},
    {"segment_ends_at_buffer_end", [](synthetic_elf& e) { e.phdrs[2].paddr = KERNEL_LOAD_BASE + SYNTHETIC_ROOM - 0x400; }, nullptr},
    {"align_1000", [](synthetic_elf& e) { e.phdrs[2].align = 0x1000; }, MSG_ALIGNMENT},
    {"wrong_magic", [](synthetic_elf& e) { e.magic = false; }, MSG_NOT_ELF},
    {"shorter_than_header", [](synthetic_elf& e) { e.phdrs.clear(); e.file_size = 40; }, MSG_NOT_ELF},
    {"phentsize_64", [](synthetic_elf& e) { e.phentsize = 64; }, MSG_NOT_ELF},
    {"program_headers_past_end", [](synthetic_elf& e) { e.phoff = e.file_size - 100; }, MSG_NOT_ELF},
    {"program_headers_offset_wraps", [](synthetic_elf& e) { e.phoff = ~0ull - 8; }, MSG_NOT_ELF},
    {"paddr_below_load_base", [](synthetic_elf& e) { e.phdrs[2].paddr = KERNEL_LOAD_BASE - 0x1000; }, MSG_NOT_ELF},
    {"destination_past_buffer", [](synthetic_elf& e) { e.phdrs[2].paddr = KERNEL_LOAD_BASE + SYNTHETIC_ROOM - 0x3ff; }, MSG_NOT_ELF},
    {"destination_wraps", [](synthetic_elf& e) { e.phdrs[2].paddr = ~0ull - 0x100; }, MSG_NOT_ELF},
    {"source_past_data", [](synthetic_elf& e) { e.phdrs[0].offset = 0x2c00; }, MSG_NOT_ELF},
    {"source_size_wraps", [](synthetic_elf& e) { e.phdrs[0].filesz = ~0ull - 0x800; }, MSG_NOT_ELF},
    {"entry_below_load_base", [](synthetic_elf& e) { e.entry = 0x100; }, MSG_NOT_ELF},
    {"entry_past_buffer", [](synthetic_elf& e) { e.entry = KERNEL_LOAD_BASE + SYNTHETIC_ROOM; }, MSG_NOT_ELF},
    {"program_headers_beyond_arena", [](synthetic_elf& e) {
         // 2000 entries take 112000 bytes. The file grows to 0x20000 so that the table still lies
         // inside it and the arena is the only limit left to hit.
         e.phdrs.assign(2000, elf64_program_header{PT_NULL, 0, 0, 0, 0, 0, 0, 0});
         e.file_size = 0x20000;
     }, MSG_NO_PHDRS},
    // 1170 x 56 bytes is the largest table the emptied arena gives a block
    // for; the image builder draws the same line.
    {"program_headers_fill_arena", [](synthetic_elf& e) {
         // resize keeps the three original entries, so both segments must still be placed. The
         // table takes 65520 bytes.
         e.phdrs.resize(1170, elf64_program_header{PT_NULL, 0, 0, 0, 0, 0, 0, 0});
         e.file_size = 0x20000;
     }, nullptr},
    {"program_headers_one_past_arena", [](synthetic_elf& e) {
         // One more entry makes 65576 bytes.
         e.phdrs.resize(1171, elf64_program_header{PT_NULL, 0, 0, 0, 0, 0, 0, 0});
         e.file_size = 0x20000;
     }, MSG_NO_PHDRS},
};

// Unpack already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class UnpackElf : public Unpack, public ::testing::WithParamInterface<ElfCase> {};

TEST_P(UnpackElf, PlacesOrRefusesBeforeMovingAnything) {
    const ElfCase& c = GetParam();
    synthetic_elf e = two_segments();
    c.mutate(e);
    bytes elf = e.build();
    bytes payload = make_payload(elf, "--check=crc32 --lzma2=preset=1");
    bytes out;
    u64 entry = unpack(payload, out, elf.size(), SYNTHETIC_ROOM);
    if (c.message) {
        EXPECT_EQ(entry, UNPACK_FAILED);
        // Must stop the test if it fails, since the next line reads messages[0].
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0], c.message);
        // Refused before any move: the output holds the decoded file as is.
        bytes decoded(SYNTHETIC_ROOM, SENTINEL);
        std::copy(elf.begin(), elf.end(), decoded.begin());
        EXPECT_TRUE(out == decoded);
        return;
    }
    EXPECT_TRUE(messages.empty());
    EXPECT_EQ(entry, e.entry - KERNEL_LOAD_BASE);
    std::vector<load_segment> loads;
    // The expected moves come from the table the test built, not from objdump, and keep its order.
    for (const auto& p : e.phdrs)
        if (p.type == PT_LOAD)
            loads.push_back({p.offset, p.paddr, p.filesz, p.memsz, p.align});
    EXPECT_TRUE(out == expected_placement(elf, loads, SYNTHETIC_ROOM));
}

INSTANTIATE_TEST_SUITE_P(Elf, UnpackElf, ::testing::ValuesIn(elf_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// The three failures share one list, so the final comparison checks the texts, their order and
// that a failed unpack reports once.
TEST_F(Unpack, DecoderFailuresGiveTheirMessages) {
    bytes elf = two_segments().build();
    bytes good = make_payload(elf, "--check=crc32 --x86 --lzma2");
    bytes out;

    bytes wrong_magic = good;
    wrong_magic[0] ^= 1;
    EXPECT_EQ(unpack(wrong_magic, out, elf.size(), SYNTHETIC_ROOM), UNPACK_FAILED);

    // Half the payload ends inside the stream; running out of input counts as corruption.
    bytes cut(good.begin(), good.begin() + static_cast<long>(good.size() / 2));
    EXPECT_EQ(unpack(cut, out, elf.size(), SYNTHETIC_ROOM), UNPACK_FAILED);

    // CRC64 is a valid check type of the format, so the stream is refused as unsupported, not as
    // corrupt.
    bytes crc64 = make_payload(elf, "--check=crc64");
    EXPECT_EQ(unpack(crc64, out, elf.size(), SYNTHETIC_ROOM), UNPACK_FAILED);

    std::vector<std::string> expected = {MSG_NOT_XZ, MSG_CORRUPT, MSG_UNSUPPORTED};
    EXPECT_EQ(messages, expected);
}

TEST_F(Unpack, PayloadLongerThanItsSizeStopsAtTheRoom) {
    bytes elf = two_segments().build();
    bytes payload = make_payload(elf, "--check=crc32 --x86 --lzma2");
    bytes out;
    // The size word claims one byte less than the stream holds.
    EXPECT_EQ(unpack(payload, out, elf.size() - 1, SYNTHETIC_ROOM), UNPACK_FAILED);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], MSG_CORRUPT);
    // Starts at the last byte of the file, 0x2fff, which is 0x29 in the image and so would differ
    // from the sentinel if written. ASSERT stops at the first bad byte instead of reporting up to
    // four million.
    for (u64 i = elf.size() - 1; i < SYNTHETIC_ROOM; ++i)
        ASSERT_EQ(out[i], SENTINEL) << "written beyond the room at " << i;
}

TEST_F(Unpack, ExhaustedArenaIsOutOfMemory) {
    bytes elf = two_segments().build();
    bytes payload = make_payload(elf, "--check=crc32");
    // Leaves at most 0x4000 bytes of the arena, too few for the decoder's state.
    void* hog = arena_alloc(ARENA_SIZE - 0x4000);
    ASSERT_NE(hog, nullptr);
    bytes out;
    EXPECT_EQ(unpack(payload, out, elf.size(), SYNTHETIC_ROOM), UNPACK_FAILED);
    // Released before the assertions, which may leave the test early; the block would otherwise
    // fail TearDown's check. The line above uses EXPECT for the same reason.
    arena_release(hog);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], MSG_NO_MEMORY);
}

TEST_F(Unpack, BootLoaderPathHaltsOnABadElf) {
    synthetic_elf e = two_segments();
    e.phdrs[0].align = 0x1000;
    bytes elf = e.build();
    bytes payload = make_payload(elf, "--check=crc32");
    bytes out(SYNTHETIC_ROOM, SENTINEL);
    // Built by hand because the fixture's unpack() passes record_error, while this test needs the
    // reporter that does not return.
    kernel_unpack_request r{payload.data(), payload.size(), out.data(), elf.size(), SYNTHETIC_ROOM};
    EXPECT_THROW(unpack_kernel(r, halt_with_error), boot_halted);
    // The program-header block was given back before the halt.
    EXPECT_EQ(arena.live, 0);
}

}  // namespace
