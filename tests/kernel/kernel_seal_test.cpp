// kernel_seal on synthetic ELF files built here from the ELF-64 format: the
// seal it writes (checked with liblzma's CRC-32) and one rejection per fault;
// then the tool itself on inputs it cannot read and on linked twins.
#include <gtest/gtest.h>
#include <lzma.h>

#include <cstring>
#include <filesystem>
#include <functional>

#include "boot/core/elf64.h"
#include "platform/kernel/manifest.h"
#include "tests/image/test_support.h"
#include "tools/kernel_seal/kernel_seal.h"

using namespace standin;

namespace {

// A kernel-shaped ELF: code at 16 MiB (file offset 0x1000), read-only data
// with the manifest at 16 MiB + 2 MiB (file offset 0x2000), zero fill at
// 16 MiB + 4 MiB; section headers for the manifest and the names.
struct synthetic_elf {
    // The ELF header and three program headers end at 64 + 3 * 56 = 0xe8, well short of the code,
    // so file() can lay them down without touching segment bytes.
    static constexpr uint64_t CODE_OFFSET = 0x1000, CODE_SIZE = 0x800;
    static constexpr uint64_t DATA_OFFSET = 0x2000, DATA_SIZE = 0x400;
    // The manifest has to fit in the 0x300 bytes left after this offset, or it would spill out of
    // the data segment.
    static constexpr uint64_t MANIFEST_AT = 0x100;  // inside the data segment
    static constexpr uint64_t SECTIONS_OFFSET = 0x3000;
    static constexpr char NAMES[] = "\0.kernel_manifest\0.shstrtab";

    // Room for the layout up to the section headers, the three headers of 64 bytes, then the
    // names: 0x30dc bytes in total. Segment contents are edited here, whereas the header fields
    // below stay separate until file() merges them.
    std::vector<uint8_t> bytes = std::vector<uint8_t>(0x3000 + 3 * 64 + sizeof(NAMES), 0);
    elf64_header header{};
    elf64_program_header programs[3]{};
    elf64_section_header sections[3]{};

    synthetic_elf()
    {
        std::memcpy(header.ident, ELF_MAGIC, 4);
        header.ident[4] = ELFCLASS64;
        header.ident[5] = ELFDATA2LSB;
        header.ident[6] = 1;
        header.type = ET_EXEC;
        header.machine = EM_X86_64;
        header.version = 1;
        header.entry = 0x1000000;
        header.phoff = 64;
        header.shoff = SECTIONS_OFFSET;
        header.ehsize = 64;
        header.phentsize = 56;
        header.phnum = 3;
        header.shentsize = 64;
        header.shnum = 3;
        header.shstrndx = 2;
        // Physical and virtual addresses are equal, and each segment starts on its own 2 MiB
        // boundary. The entry point above is the first byte of this executable segment.
        programs[0] = {PT_LOAD, PF_R | PF_X, CODE_OFFSET, 0x1000000, 0x1000000, CODE_SIZE, CODE_SIZE, 0x200000};
        programs[1] = {PT_LOAD, PF_R, DATA_OFFSET, 0x1200000, 0x1200000, DATA_SIZE, DATA_SIZE, 0x200000};
        programs[2] = {PT_LOAD, PF_R | PF_W, 0, 0x1400000, 0x1400000, 0, 0x10000, 0x200000};
        // Section 0 stays zero, as ELF reserves it. The first field is an offset into NAMES: the
        // leading null puts ".kernel_manifest" at 1, and its 16 characters plus a null put
        // ".shstrtab" at 18.
        sections[1] = {1, SHT_PROGBITS, SHF_ALLOC, 0x1200000 + MANIFEST_AT, DATA_OFFSET + MANIFEST_AT,
                       sizeof(kernel_manifest), 0, 0, 8, 0};
        sections[2] = {18, SHT_STRTAB, 0, 0, SECTIONS_OFFSET + 3 * 64, sizeof(NAMES), 0, 0, 1, 0};
        // The multiplier is odd, so 256 successive bytes are all different and a shifted range
        // shows up in the CRC; byte 37 is 262 cut to 8 bits, which is 6. The data segment uses
        // another pattern, so the two cannot be confused.
        for (uint64_t i = 0; i < CODE_SIZE; ++i) {
            bytes[CODE_OFFSET + i] = uint8_t(i * 7 + 3);
        }
        for (uint64_t i = 0; i < DATA_SIZE; ++i) {
            bytes[DATA_OFFSET + i] = uint8_t(i * 13 + 1);
        }
        // The unsealed manifest is the magic followed by zeros. It must be copied after the fill
        // loop, which would otherwise overwrite it.
        kernel_manifest empty{};
        std::memcpy(empty.magic, MANIFEST_MAGIC, 8);
        std::memcpy(&bytes[DATA_OFFSET + MANIFEST_AT], &empty, sizeof(empty));
        std::memcpy(&bytes[SECTIONS_OFFSET + 3 * 64], NAMES, sizeof(NAMES));
    }

    // Lays the header structs over a copy of the bytes, so a test may change fields up to this
    // call, and sealing the result leaves this object as it was. The structs go in last and win
    // over edits made to the same places in bytes.
    std::vector<uint8_t> file() const
    {
        std::vector<uint8_t> out = bytes;
        std::memcpy(out.data(), &header, sizeof(header));
        std::memcpy(out.data() + 64, programs, sizeof(programs));
        std::memcpy(out.data() + SECTIONS_OFFSET, sections, sizeof(sections));
        return out;
    }
};

TEST(KernelSeal, WritesTheCrcOfEverySegmentWithFileBytes)
{
    // The twin is an identical file: nothing in it depends on an address, so the comparison with
    // the twin has nothing to object to.
    const synthetic_elf elf;
    std::vector<uint8_t> image = elf.file();
    const std::vector<uint8_t> twin = elf.file();
    ASSERT_EQ(kernel_seal::seal(image, twin), "");

    kernel_manifest m{};
    std::memcpy(&m, &image[synthetic_elf::DATA_OFFSET + synthetic_elf::MANIFEST_AT], sizeof(m));
    EXPECT_EQ(m.sealed, MANIFEST_SEALED);
    ASSERT_EQ(m.segment_count, 2u);  // the zero-fill segment has no file bytes
    EXPECT_EQ(m.segments[0].paddr, 0x1000000u);
    EXPECT_EQ(m.segments[0].filesz, synthetic_elf::CODE_SIZE);
    EXPECT_EQ(m.segments[0].crc32, lzma_crc32(&image[synthetic_elf::CODE_OFFSET], synthetic_elf::CODE_SIZE, 0));
    std::vector<uint8_t> data(image.begin() + synthetic_elf::DATA_OFFSET,
                              image.begin() + synthetic_elf::DATA_OFFSET + synthetic_elf::DATA_SIZE);
    // The manifest lies inside the segment whose CRC it stores, so that CRC is defined over the
    // segment with the whole manifest, magic included, taken as zeros. Without this fill the check
    // would run over the finished seal and not match.
    std::fill_n(data.begin() + synthetic_elf::MANIFEST_AT, sizeof(kernel_manifest), 0);
    EXPECT_EQ(m.segments[1].paddr, 0x1200000u);
    EXPECT_EQ(m.segments[1].crc32, lzma_crc32(data.data(), data.size(), 0));
    // Nothing but the manifest changed.
    std::vector<uint8_t> before = elf.file();
    // With the new manifest pasted into a fresh copy, the files are equal only if seal left the
    // headers and the other segment bytes alone.
    std::memcpy(&before[synthetic_elf::DATA_OFFSET + synthetic_elf::MANIFEST_AT], &m, sizeof(m));
    EXPECT_EQ(before, image);
}

TEST(KernelSeal, RejectsWhatTheBootImageCannotCarry)
{
    struct Case {
        const char* name;
        // Receives a valid file and introduces the one fault the row is about.
        std::function<void(synthetic_elf&)> breakage;
        const char* message;
    };
    // Some rows need care. Alignment 0 would pass a bare remainder test, as 0 % 0x200000 is 0. The
    // clobbering row puts the data at file offset 0x400, ahead of the code at 0x1000, although its
    // load address is higher. A manifest section of 8 bytes is too small and counts as none. The
    // last row moves the manifest to 0x2800, past the data's end at 0x2400, and copies the magic
    // there so that the magic check is not what fails.
    const Case cases[] = {
        {"not ELF", [](synthetic_elf& e) { e.header.ident[0] = 0; }, "not an ELF file"},
        {"32-bit", [](synthetic_elf& e) { e.header.ident[4] = 1; }, "not a little-endian ELF64 x86-64"},
        {"other machine", [](synthetic_elf& e) { e.header.machine = 3; }, "not a little-endian ELF64 x86-64"},
        {"shared object", [](synthetic_elf& e) { e.header.type = ET_DYN; }, "not an executable"},
        {"below 16 MiB", [](synthetic_elf& e) { e.programs[1].paddr = 0xe00000; }, "lies below 16 MiB"},
        {"4 KiB aligned", [](synthetic_elf& e) { e.programs[1].align = 0x1000; }, "not a multiple of 2 MiB"},
        {"no alignment", [](synthetic_elf& e) { e.programs[1].align = 0; }, "not a multiple of 2 MiB"},
        {"off boundary", [](synthetic_elf& e) { e.programs[1].paddr = 0x1201000; }, "2 MiB boundary"},
        {"past the file", [](synthetic_elf& e) { e.programs[1].filesz = 0x100000; }, "past the end of the file"},
        {"memsz below filesz", [](synthetic_elf& e) { e.programs[0].memsz = 1; }, "fewer memory than file bytes"},
        {"dynamic", [](synthetic_elf& e) { e.programs[2].type = PT_DYNAMIC; }, "dynamic loader"},
        {"interpreter", [](synthetic_elf& e) { e.programs[2].type = 3; }, "dynamic loader"},
        {"relocations", [](synthetic_elf& e) { e.sections[2].type = SHT_RELA; e.sections[2].entsize = 24; e.sections[2].size = 48; },
         "carries relocations"},
        {"move clobbers a later segment",
         [](synthetic_elf& e) { e.programs[1].offset = 0x400; },
         "overwrites the file bytes"},
        {"entry outside code", [](synthetic_elf& e) { e.header.entry = 0x1200000; }, "not in an executable segment"},
        {"no loadable segment", [](synthetic_elf& e) { for (auto& p : e.programs) p.type = PT_NOTE; }, "no loadable segment"},
        {"no manifest", [](synthetic_elf& e) { e.sections[1].size = 8; }, "no .kernel_manifest section"},
        {"manifest without magic", [](synthetic_elf& e) { e.bytes[synthetic_elf::DATA_OFFSET + synthetic_elf::MANIFEST_AT] = 'X'; },
         "manifest magic"},
        {"manifest outside segments",
         [](synthetic_elf& e) { e.sections[1].offset = 0x2800; std::memcpy(&e.bytes[0x2800], MANIFEST_MAGIC, 8); },
         "not inside a loadable segment"},
    };
    for (const Case& c : cases) {
        synthetic_elf elf;
        c.breakage(elf);
        std::vector<uint8_t> image = elf.file();
        // The twin is intact, so the error must come from the image. Matching part of the message
        // also shows that the intended check fired and not an earlier one.
        const std::string error = kernel_seal::seal(image, synthetic_elf().file());
        EXPECT_NE(error.find(c.message), std::string::npos) << c.name << ": got '" << error << "'";
    }
}

TEST(KernelSeal, TwinMustShowThatNothingNeedsRelocating)
{
    struct Case {
        const char* name;
        std::function<void(synthetic_elf&)> twin_change;
        const char* message;
    };
    // Records are counted by size: 24 / 24 gives 1, and 16 bytes of 8-byte words give 2. The
    // flipped byte is reported by load address, 0x1000000 + 0x123.
    const Case cases[] = {
        // An absolute data pointer shows up as a dynamic relocation in the twin.
        {"relocation record",
         [](synthetic_elf& t) { t.sections[2].type = SHT_RELA; t.sections[2].entsize = 24; t.sections[2].size = 24; },
         "1 dynamic relocations"},
        // A packed table that lies beyond the file still counts, a word each.
        {"packed table outside the file",
         [](synthetic_elf& t) { t.sections[2].type = SHT_RELR; t.sections[2].offset = 0x100000; t.sections[2].size = 16; },
         "2 dynamic relocations"},
        // An instruction bound to an absolute address differs between links.
        {"code differs", [](synthetic_elf& t) { t.bytes[synthetic_elf::CODE_OFFSET + 0x123] ^= 0x80; },
         "code at 0x1000123 differs"},
        {"code segment shorter", [](synthetic_elf& t) { t.programs[0].filesz -= 1; }, "no equal counterpart"},
    };
    const synthetic_elf elf;
    for (const Case& c : cases) {
        synthetic_elf twin;
        c.twin_change(twin);
        // Rebuilt for each row because seal writes into its first argument; here the image is
        // valid and the twin carries the fault.
        std::vector<uint8_t> image = elf.file();
        const std::string error = kernel_seal::seal(image, twin.file());
        EXPECT_NE(error.find(c.message), std::string::npos) << c.name << ": got '" << error << "'";
    }
}

// The tool from the command line: every row fails with status 1, names the
// fault and leaves no output. "{dir}" stands for a scratch directory holding
// the subdirectory "directory".
struct CommandCase {
    const char* name;
    const char* twin;
    const char* input;
    const char* message;
    const char* twin_section_type;  // what readelf must list in the twin, or null
};

// GoogleTest finds this by argument lookup and prints the row's name instead of the raw bytes of
// the struct.
void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.name; }

// Both relocation rows expect 3: a packed address word stands for one relocation and the bits of
// the bitmap word for the other two, so counting words would give 2.
const CommandCase command_cases[] = {
    {"TwinIsADirectory", "{dir}/directory", TWIN_UNPACKED, "{dir}/directory: cannot read: Is a directory", nullptr},
    {"InputIsADirectory", TWIN_UNPACKED, "{dir}/directory", "{dir}/directory: cannot read: Is a directory", nullptr},
    {"TwinWithRelocationRecords", TWIN_UNPACKED, TWIN_UNPACKED,
     "position-independent twin has 3 dynamic relocations", nullptr},
    // An address word and a bitmap word for the same three addresses.
    {"TwinWithPackedRelocations", TWIN_PACKED, TWIN_UNPACKED,
     "position-independent twin has 3 dynamic relocations", "RELR"},
};

// Applied to the expected message as well as the paths, since the tool repeats the path it was
// given.
std::string with_directory(const char* text, const std::string& dir)
{
    return image_test::substituted(text, "{dir}", dir);
}

class KernelSealCommand : public ::testing::TestWithParam<CommandCase> {};

TEST_P(KernelSealCommand, FailsNamingTheFaultWithoutOutput)
{
    const CommandCase& c = GetParam();
    image_test::scratch_directory scratch("kernel-seal");
    // The scratch directory is taken as the parent of a path inside it; that path is then created
    // as the directory the tool fails to read.
    const std::string dir = std::filesystem::path(scratch.file("directory")).parent_path();
    std::filesystem::create_directory(dir + "/directory");
    const std::string twin = with_directory(c.twin, dir);
    // Without this check, a twin linked with ordinary records would also report 3 and the packed
    // row would pass without testing packed tables.
    if (c.twin_section_type) {
        const image_test::command_result sections = image_test::run("readelf -SW " + image_test::shell_quoted(twin));
        // The spaces on both sides match the type column as a whole word.
        ASSERT_NE(sections.output.find(std::string(" ") + c.twin_section_type + " "), std::string::npos)
            << sections.output;
    }
    const std::string output = dir + "/sealed.elf";
    // The tool takes the twin first, then the input, then the output path.
    const image_test::command_result r =
        image_test::run(std::string(KERNEL_SEAL) + " " + image_test::shell_quoted(twin) + " " +
                        image_test::shell_quoted(with_directory(c.input, dir)) + " " + image_test::shell_quoted(output));
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find(with_directory(c.message, dir)), std::string::npos) << r.output;
    EXPECT_FALSE(std::filesystem::exists(output));
    // A failed run must not leave a half-written file under this name either.
    EXPECT_FALSE(std::filesystem::exists(output + ".partial"));
}

// GoogleTest accepts only letters, digits and underscores in these names, and they must be unique,
// so the rows avoid spaces.
INSTANTIATE_TEST_SUITE_P(Inputs, KernelSealCommand, ::testing::ValuesIn(command_cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
