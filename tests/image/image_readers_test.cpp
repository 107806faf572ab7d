// Built images read by tools that share no code with the image builder:
// objdump reads the PE/COFF headers, xz the payload, sbsign/sbverify sign and
// check the file, nm and readelf give the link map and the kernel's program
// headers from which every computed header field is worked out again here.
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>

namespace {

using namespace image_test;

// Where an image came from, as written beside it by the build.
struct image_inputs {
    // load_inputs fills these five paths by position, so their order must match the braces there.
    // The tests run nm on stub and setup and readelf on kernel, while the payload file is only
    // measured for its length.
    std::string image, kernel, payload, stub, setup;
};

// Returns false only when inputs.txt cannot be opened, which SetUp turns into a skip. A key
// missing from the list does not fail here: the map lookup yields an empty path, and the fault
// shows up later when that path is used.
bool load_inputs(const std::string& parts, image_inputs* in)
{
    std::ifstream list(parts + "/inputs.txt");
    if (!list) return false;
    std::map<std::string, std::string> values;
    std::string line;
    while (std::getline(list, line)) {
        const auto eq = line.find('=');
        // The split is at the first '=', so a path may contain one itself: "kernel=/a=b" gives the
        // key "kernel" and the value "/a=b". Lines without '=' are ignored, and a repeated key
        // keeps its last value.
        if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    *in = {values["image"], values["kernel"], values["payload"], values["stub"], values["setup"]};
    return true;
}

// Maps each symbol name to its address. If a name occurs more than once, the last line nm prints
// for it wins.
std::map<std::string, u64> symbols_of(const std::string& elf)
{
    std::map<std::string, u64> symbols;
    std::istringstream lines(run("nm -P " + shell_quoted(elf)).output);
    std::string name, type, value;
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        // An undefined symbol has no value column, so the third extraction fails and the symbol
        // stays out of the map. Lookups with at() or count() therefore see only symbols that have
        // an address.
        if (fields >> name >> type >> value) symbols[name] = std::stoull(value, nullptr, 16);
    }
    return symbols;
}

struct load_segment {
    u64 offset, paddr, filesz, memsz;
    bool writable, executable;
};

// PT_LOAD lines of `readelf -lW`: LOAD offset vaddr paddr filesz memsz flags... align.
std::vector<load_segment> loads_of(const std::string& elf)
{
    std::vector<load_segment> loads;
    std::istringstream lines(run("readelf -lW " + shell_quoted(elf)).output);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::vector<std::string> words;
        for (std::string w; fields >> w;) words.push_back(w);
        // The shortest LOAD line has eight words, when the flags form a single word such as "RW".
        // This also drops the table headings and the other segment types, and makes the fixed
        // indexes below valid.
        if (words.size() < 8 || words[0] != "LOAD") continue;
        std::string flags;
        // readelf leaves gaps between the flag letters, so "R E" arrives as two words. Joining
        // everything from index 6 up to, but not including, the last word (the alignment) gives
        // "RE" whatever the number of pieces.
        for (size_t i = 6; i + 1 < words.size(); ++i) flags += words[i];
        auto number = [](const std::string& s) { return std::stoull(s, nullptr, 16); };
        loads.push_back({number(words[1]), number(words[3]), number(words[4]), number(words[5]),
                         flags.find('W') != std::string::npos, flags.find('E') != std::string::npos});
    }
    return loads;
}

// Works for units that are not powers of two as well. Zero stays zero, and round_up(0x1234,
// 0x1000) is 0x2234 / 0x1000 = 2 pages, or 0x2000. The sum v + unit - 1 must not overflow.
constexpr u64 round_up(u64 v, u64 unit) { return (v + unit - 1) / unit * unit; }

// The payload words worked out from readelf's view of the kernel.
struct expected_words {
    // Byte counts and offsets relative to the kernel's load address 0x1000000, not physical
    // addresses. Each one is a multiple of the 4 KiB page.
    u64 runtime, text, init_offset, init_span;
};

// Takes the list by value because it sorts it by physical address. One index then runs through the
// sorted list in two stages: the segments before the first writable one count as text, and
// executable, non-writable ones after it count as init code.
expected_words words_from(std::vector<load_segment> loads)
{
    std::sort(loads.begin(), loads.end(), [](auto& a, auto& b) { return a.paddr < b.paddr; });
    expected_words w{};
    // The highest page-rounded end of any segment. A segment at 0x1200000 with 0x5000 bytes of
    // memory gives 0x205000. An end below 0x1000000 would wrap around in the subtraction, so the
    // result relies on kernels that start at 16 MiB or above.
    for (const auto& l : loads) w.runtime = std::max(w.runtime, round_up(l.paddr + l.memsz - 0x1000000, 0x1000));
    // Declared outside the loop because the init-code search further down resumes where the text
    // ended. If the lowest segment is already writable, the text length stays zero.
    size_t i = 0;
    for (; i < loads.size() && !loads[i].writable; ++i) {
        w.text = std::max(w.text, round_up(loads[i].paddr + loads[i].memsz - 0x1000000, 0x1000));
    }
    u64 first = 0, last = 0;
    for (; i < loads.size(); ++i) {
        if (!loads[i].executable || loads[i].writable || loads[i].memsz == 0) continue;
        // A zero in last means that no init code has been found yet; the page-rounded end of a
        // non-empty segment at or above 16 MiB cannot be zero. The start is thus fixed by the
        // first match, while the end moves on with each further match, so the span also covers
        // gaps between them.
        if (last == 0) first = (loads[i].paddr - 0x1000000) & ~0xfffull;
        last = round_up(loads[i].paddr + loads[i].memsz - 0x1000000, 0x1000);
    }
    // Without separate init code the range repeats the text: offset 0 and the text's length.
    // Otherwise a segment at 0x1600000 with 0x1800 bytes gives offset 0x600000, end 0x602000 and
    // span 0x2000.
    if (last == 0) {
        w.init_offset = 0;
        w.init_span = w.text;
    } else {
        w.init_offset = first;
        w.init_span = last - first;
    }
    return w;
}

// The parameter is a directory holding inputs.txt. For each test the fixture loads the whole image
// into memory and reads the stub's symbols, so the tests can compare file bytes with link
// addresses.
class BuiltImage : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override
    {
        if (!load_inputs(GetParam(), &in)) GTEST_SKIP() << "image not in this build: " << GetParam();
        image = read_bytes(in.image);
        // The stub begins at file offset 0x5000, and the tests index the header and setup bytes
        // below that without further bounds checks. A fatal failure here keeps the test body from
        // running on a short file.
        ASSERT_GT(image.size(), 0x5000u) << in.image;
        stub = symbols_of(in.stub);
        ASSERT_TRUE(stub.count("image_end")) << "no link map for " << in.stub;
    }

    // Offsets count from the start of the file, not from the start of any one header, so this also
    // reads .compat and the info block.
    u64 header(u64 offset, unsigned size) const { return little_endian(image, offset, size); }
    // Throws std::out_of_range for a symbol the link map lacks instead of yielding zero, so a
    // renamed symbol cannot pass for address 0.
    u64 at(const std::string& symbol) const { return stub.at(symbol); }

    image_inputs in;
    std::vector<u8> image;
    // The stub is linked at address 0 and placed at file offset 0x5000. A symbol's position in the
    // image is therefore 0x5000 plus the value stored here.
    std::map<std::string, u64> stub;
};

TEST_P(BuiltImage, ObjdumpReadsPe32PlusWithFourSections)
{
    const command_result r = run("objdump -p -h " + shell_quoted(in.image));
    ASSERT_EQ(r.status, 0) << r.output;
    const std::string& o = r.output;
    // Records a non-fatal failure for each missing text, so one run reports every header field
    // that differs. The tabs and digit widths in the calls below must match objdump's output
    // exactly.
    auto has = [&](const std::string& text) { EXPECT_NE(o.find(text), std::string::npos) << text << "\n" << o; };
    auto hex8 = [](u64 v) { char b[32]; std::snprintf(b, sizeof b, "%08llx", (unsigned long long)v); return std::string(b); };
    auto hex16 = [](u64 v) { char b[32]; std::snprintf(b, sizeof b, "%016llx", (unsigned long long)v); return std::string(b); };

    has("file format pei-x86-64");
    has("Magic\t\t\t020b\t(PE32+)");
    // The newline is part of the search text because a bare "2" would also match 20 or 21.
    has("MajorLinkerVersion\t2\n");
    has("MinorLinkerVersion\t20\n");
    has("SizeOfCode\t\t" + hex16(at("stub_data_start")));
    // Counted up to image_end, so memory that has no bytes in the file is included. That is why
    // the uninitialized size expected next is zero.
    has("SizeOfInitializedData\t" + hex16(at("image_end") - at("stub_data_start")));
    has("SizeOfUninitializedData\t" + hex16(0));
    has("AddressOfEntryPoint\t" + hex16(0x5000 + at("pe_entry64")));
    has("BaseOfCode\t\t" + hex16(0x5000));
    has("ImageBase\t\t" + hex16(0));
    has("SectionAlignment\t00001000");
    has("FileAlignment\t\t00000200");
    has("MajorImageVersion\t3\n");
    has("SizeOfImage\t\t" + hex8(0x5000 + at("image_end")));
    has("SizeOfHeaders\t\t00001000");
    has("CheckSum\t\t00000000");
    has("Subsystem\t\t0000000a\t(EFI application)");
    has("DllCharacteristics\t00000100");
    has("NumberOfRvaAndSizes\t00000006");

    // Name, size (objdump shows the raw size), address, file offset, flags.
    const u64 data = 0x5000 + at("stub_data_start");
    // Stops at stub_file_end rather than image_end, since objdump lists the bytes stored in the
    // file. The difference between the two is the zero-filled tail that exists only in memory.
    const u64 data_raw = at("stub_file_end") - at("stub_data_start");
    struct { const char* name; u64 size, address; const char* flags; } sections[] = {
        {".setup", 0x3000, 0x1000, "CONTENTS, ALLOC, LOAD, READONLY, DATA"},
        {".compat", 0x1000, 0x4000, "CONTENTS, ALLOC, LOAD, READONLY, DATA"},
        {".text", at("stub_data_start"), 0x5000, "CONTENTS, ALLOC, LOAD, READONLY, CODE"},
        {".data", data_raw, data, "CONTENTS, ALLOC, LOAD, DATA"},
    };
    for (size_t i = 0; i < 4; ++i) {
        char line[256];
        // The columns are size, virtual address, load address and file offset. One value serves
        // for the last three because the image base is 0 and each section's file offset equals its
        // address.
        std::snprintf(line, sizeof line, "  %zu %-13s %08llx  %016llx  %016llx  %08llx", i, sections[i].name,
                      (unsigned long long)sections[i].size, (unsigned long long)sections[i].address,
                      (unsigned long long)sections[i].address, (unsigned long long)sections[i].address);
        // Fatal when missing, because the flags are located relative to this position: they stand
        // on the line after the section's own line, behind some indentation.
        const auto at_line = o.find(line);
        ASSERT_NE(at_line, std::string::npos) << line << "\n" << o;
        const auto next = o.find('\n', at_line) + 1;
        const std::string flags = o.substr(next, o.find('\n', next) - next);
        EXPECT_EQ(flags.substr(flags.find_first_not_of(' ')), sections[i].flags) << sections[i].name;
    }
    EXPECT_EQ(o.find("  4 "), std::string::npos) << "more than four sections\n" << o;
}

TEST_P(BuiltImage, SectionTableCoversTheMemoryImage)
{
    // Virtual sizes, which objdump -h does not show, straight from the section table.
    auto section = [&](int i, int field) { return header(0xf8 + 40 * i + field, 4); };
    // The PE header is at 0x40 and its optional header at 0x58, so the image size 56 bytes into it
    // is at 0x90. With six data directories the optional header takes 112 + 6 x 8 = 160 bytes,
    // which puts the section table at 0xf8.
    const u64 size_of_image = header(0x90, 4);
    EXPECT_EQ(section(2, 12) + section(2, 8), section(3, 12)) << ".text ends where .data starts";
    EXPECT_EQ(section(3, 12) + section(3, 8), size_of_image) << ".data ends at the size of the image";
    // Bytes appended after .data, or a file cut short, would break this equality even if all the
    // virtual addresses were right.
    EXPECT_EQ(section(3, 20) + section(3, 16), image.size()) << ".data's raw bytes end the file";
    EXPECT_EQ(section(3, 8), at("image_end") - at("stub_data_start"));
    const u32 characteristics[] = {0x42000040, 0x42000040, 0x60000020, 0xc0000040};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(section(i, 36), characteristics[i]) << "section " << i;
    EXPECT_EQ(header(0x56, 2), 0x0206u);  // objdump adds flags of its own when it prints this
    EXPECT_EQ(header(0x50, 4), 1u);
}

TEST_P(BuiltImage, HeaderSectorFillAndMzFields)
{
    EXPECT_EQ(image[0], 'M');
    EXPECT_EQ(image[1], 'Z');
    for (u64 i = 2; i < 0x38; ++i) ASSERT_EQ(image[i], 0) << "MZ byte " << i;
    EXPECT_EQ(header(0x38, 4), 0x818223cdu);
    EXPECT_EQ(header(0x3c, 4), 0x40u);
    // Four section entries of 40 bytes from 0xf8 end at 0x198, and the setup header starts at
    // 0x1f1. The fill therefore covers exactly the gap between the two, both ends included.
    for (u64 i = 0x198; i <= 0x1f0; ++i) ASSERT_EQ(image[i], 0xff) << "fill byte 0x" << std::hex << i;
    // .compat: 32-bit x86 entry at pe_entry32, the rest zero.
    EXPECT_EQ(header(0x4000, 4), 0x014c0801u);
    EXPECT_EQ(header(0x4004, 4), 0x5000 + at("pe_entry32"));
    // The entry itself takes the eight bytes from 0x4000. The bytes up to 0x401f are checked here
    // because the comparison with the setup binary in CarriesTheLinkedStubAndSetupBytes leaves
    // that range out.
    for (u64 i = 0x4008; i < 0x4020; ++i) ASSERT_EQ(image[i], 0) << ".compat byte " << i;
    // info_block, found through the header.
    const u64 info = 0x5000 + header(0x268, 4);
    EXPECT_EQ(std::string(image.begin() + info, image.begin() + info + 4), "RbNq");
    EXPECT_EQ(header(info + 4, 4), 0x10u);
    EXPECT_EQ(header(info + 8, 4), 0x10u);
    EXPECT_EQ(header(info + 12, 4), 0x8000000au);
}

TEST_P(BuiltImage, HeaderFieldsFollowFromLinkMapAndKernel)
{
    const u64 kernel_size = std::filesystem::file_size(in.kernel);
    const u64 payload_size = std::filesystem::file_size(in.payload);
    const auto setup = symbols_of(in.setup);
    // Gives a readable failure before the table below looks the symbol up with at(), which would
    // throw.
    ASSERT_TRUE(setup.count("setup_version_string"));

    // Offsets are from the file start and sizes are in bytes. Several values depend on each other:
    // 39 setup sectors plus the boot sector are 40 x 512 = 0x5000, where the stub begins; the
    // protected size is the rest in 16-byte units; and an alignment shift of 21 means 0x200000.
    struct { const char* name; u64 offset; unsigned size; u64 expected; } fields[] = {
        {"setup_sector_count", 0x1f1, 1, 39},
        {"root_readonly", 0x1f2, 2, 1},
        {"protected_size_paras", 0x1f4, 4, (image.size() - 0x5000) / 16},
        {"legacy_ram_size", 0x1f8, 2, 0},
        {"video_mode_request", 0x1fa, 2, 0xffff},
        {"root_device", 0x1fc, 2, 0},
        {"boot_signature", 0x1fe, 2, 0xaa55},
        {"header_magic", 0x202, 4, 0x53726448},
        {"protocol_version", 0x206, 2, 0x020f},
        {"real_mode_hook", 0x208, 4, 0},
        {"legacy_load_segment", 0x20c, 2, 0x1000},
        {"version_string_offset", 0x20e, 2, setup.at("setup_version_string") - 0x200},
        {"loader_id", 0x210, 1, 0},
        {"loader_flags", 0x211, 1, 1},
        {"setup_move_limit", 0x212, 2, 0x8000},
        {"protected_entry_address", 0x214, 4, 0x100000},
        {"initrd_base_low", 0x218, 4, 0},
        {"initrd_size_low", 0x21c, 4, 0},
        {"legacy_bootsect_hook", 0x220, 4, 0},
        // 1 KiB of heap past the setup's own data, rounded up to a sector.
        {"heap_end_offset", 0x224, 2, round_up(setup.at("setup_bss_end") + 0x400, 0x200)},
        {"loader_version_ext", 0x226, 1, 0},
        {"loader_id_ext", 0x227, 1, 0},
        {"cmdline_low", 0x228, 4, 0},
        {"initrd_limit", 0x22c, 4, 0x7fffffff},
        {"placement_alignment", 0x230, 4, 0x200000},
        {"relocatable_flag", 0x234, 1, 1},
        {"min_alignment_shift", 0x235, 1, 21},
        {"loader_flags_ext", 0x236, 2, 0x7f},
        {"cmdline_limit", 0x238, 4, 0x7ff},
        {"platform_kind", 0x23c, 4, 0},
        {"platform_data", 0x240, 8, 0},
        {"payload_start", 0x248, 4, at("kernel_payload")},
        {"payload_bytes", 0x24c, 4, payload_size},
        {"setup_node_list", 0x250, 8, 0},
        {"preferred_load_address", 0x258, 8, 0x1000000},
        {"handover_entry_offset", 0x264, 4, at("handover_entry32")},
        {"info_block_offset", 0x268, 4, at("info_block")},
    };
    for (const auto& f : fields) EXPECT_EQ(header(f.offset, f.size), f.expected) << f.name;

    // The version string lies at version_string_offset + 0x200.
    const u64 version = header(0x20e, 2) + 0x200;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(image.data() + version)).rfind("bootimage", 0), 0u);
    // The setup jump goes past the header.
    EXPECT_EQ(image[0x200], 0xeb);
    // 0xeb is a two-byte short jump whose displacement counts from the next instruction at 0x202.
    // To land at or past 0x26c, the end of the header, the displacement byte must be at least
    // 0x6a.
    EXPECT_GE(0x202u + image[0x201], 0x26cu);
    // The setup signature is where the setup program looks for it.
    EXPECT_EQ(header(setup.at("setup_signature"), 4), 0x5a5aaa55u);

    // unpack_area_size: the smallest page multiple at least the memory image
    // that keeps the payload's end 1/256 + 128 KiB above the decoded data and
    // the kernel below the copy's code.
    const u64 memory = at("image_end");
    const u64 runtime = words_from(loads_of(in.kernel)).runtime;
    // The output area must hold the decoded ELF file as well as the kernel laid out in memory, so
    // the larger of the two sets the limit.
    const u64 kernel_end = std::max(kernel_size, runtime);
    // The stub's copy sits at the end of the area, so size - memory is where it starts; size must
    // not be below memory or the subtraction wraps. The last condition puts the copy's
    // zero_fill_area at or beyond the end of the original image.
    auto safe = [&](u64 size) {
        const u64 copy = size - memory;
        return copy + at("kernel_payload") + payload_size >= kernel_size + kernel_size / 256 + 0x20000 &&
               copy + at("relocated_continue") >= kernel_end && copy >= memory - at("zero_fill_area");
    };
    const u64 area = header(0x260, 4);
    EXPECT_EQ(area % 0x1000, 0u);
    EXPECT_GE(area, memory);
    EXPECT_TRUE(safe(area));
    const u64 margin_term = kernel_size + kernel_size / 256 + 0x20000;
    // Solves for the distance directly instead of searching for it. The comparisons guard unsigned
    // subtractions that would otherwise wrap to huge values. The first term does not count the
    // payload's offset within the stub, so it asks for at least as much as the matching condition
    // in safe.
    const u64 copy_needed = std::max({margin_term > payload_size ? margin_term - payload_size : 0,
                                      kernel_end > at("relocated_continue") ? kernel_end - at("relocated_continue") : 0,
                                      memory - at("zero_fill_area")});
    // Only the distance is rounded. Together with the page check on area above, this also requires
    // image_end itself to be a multiple of 0x1000.
    EXPECT_EQ(area, memory + round_up(copy_needed, 0x1000));
    // The stub carries the same value for its entries.
    EXPECT_EQ(little_endian(image, 0x5000 + at("image_unpack_area_size"), 4), area);
}

TEST_P(BuiltImage, PayloadWordsDescribeTheKernel)
{
    const u64 kernel_size = std::filesystem::file_size(in.kernel);
    const expected_words w = words_from(loads_of(in.kernel));
    // The width matters, as the first four words are 64-bit and the two sizes 32-bit. packed_size
    // must equal the header's payload length, which includes the four-byte trailer.
    struct { const char* name; unsigned size; u64 expected; } words[] = {
        {"KERNEL_RUNTIME_SIZE", 8, w.runtime},
        {"UNPACKED_INIT_CODE_SPAN", 8, w.init_span},
        {"UNPACKED_INIT_CODE_OFFSET", 8, w.init_offset},
        {"UNPACKED_TEXT_SPAN", 8, w.text},
        {"packed_size", 4, header(0x24c, 4)},
        {"unpacked_size", 4, kernel_size},
    };
    for (const auto& word : words) {
        ASSERT_TRUE(stub.count(word.name)) << word.name;
        EXPECT_EQ(little_endian(image, 0x5000 + at(word.name), word.size), word.expected) << word.name;
    }
}

TEST_P(BuiltImage, PayloadIsOneXzStreamOfTheKernel)
{
    scratch_directory dir("image-payload");
    const u64 start = 0x5000 + header(0x248, 4);
    const u64 bytes = header(0x24c, 4);
    // Checked before the iterators below are formed, since a range past the end of the vector
    // would be undefined behaviour.
    ASSERT_LE(start + bytes, image.size());
    const std::vector<u8> stream(image.begin() + start, image.begin() + start + bytes - 4);
    EXPECT_EQ(little_endian(image, start + bytes - 4, 4), std::filesystem::file_size(in.kernel)) << "trailer";
    const std::string file = dir.file("payload.xz");
    write_bytes(file, stream);

    // The stream ends exactly before the trailer: xz accepts the cut-out
    // bytes as one complete stream with nothing after it.
    const command_result list = run("xz --robot -lvv " + shell_quoted(file));
    ASSERT_EQ(list.status, 0) << list.output;
    std::istringstream lines(list.output);
    int streams = 0, blocks = 0;
    std::string line;
    while (std::getline(lines, line)) {
        std::vector<std::string> f;
        std::istringstream fields(line);
        // Splitting at tabs rather than at any white space keeps empty columns in place, so the
        // column numbers used below stay fixed.
        for (std::string w; std::getline(fields, w, '\t');) f.push_back(w);
        if (f.empty()) continue;
        if (f[0] == "stream") {
            ++streams;
            ASSERT_GE(f.size(), 10u) << line;
            // stream, number, blocks, offsets, compressed and uncompressed size, ratio, check.
            EXPECT_EQ(f[8], "CRC32") << line;
            // A stream as long as the whole cut-out file leaves no room for padding or a second
            // stream.
            EXPECT_EQ(std::stoull(f[5]), stream.size()) << "stream's compressed size: " << line;
            EXPECT_EQ(std::stoull(f[6]), std::filesystem::file_size(in.kernel)) << line;
        } else if (f[0] == "block") {
            ++blocks;
            EXPECT_EQ(f.back().rfind("--x86 --lzma2=", 0), 0u) << "filter chain: " << line;
        }
    }
    // The expectations inside the loop run only for lines that were recognized. These counts keep
    // the test from passing when xz prints none of them.
    EXPECT_EQ(streams, 1) << list.output;
    EXPECT_EQ(blocks, 1) << list.output;

    const command_result decoded = run("xz -dc " + shell_quoted(file) + " > " + shell_quoted(dir.file("kernel")));
    ASSERT_EQ(decoded.status, 0) << decoded.output;
    EXPECT_EQ(read_bytes(dir.file("kernel")), read_bytes(in.kernel)) << "decoded payload differs from the kernel";
}

TEST_P(BuiltImage, CarriesTheLinkedStubAndSetupBytes)
{
    scratch_directory dir("image-parts");
    ASSERT_EQ(run("objcopy -O binary " + shell_quoted(in.stub) + " " + shell_quoted(dir.file("stub.bin"))).status, 0);
    const std::vector<u8> stub_bytes = read_bytes(dir.file("stub.bin"));
    // Must hold before std::equal below, which reads as many bytes from the image as the stub has.
    ASSERT_EQ(image.size(), 0x5000 + stub_bytes.size());
    // Byte for byte, except the word the builder fills after the link (its
    // value is checked with the header's unpack_area_size).
    const u64 filled = at("image_unpack_area_size");
    EXPECT_EQ(little_endian(stub_bytes, filled, 4), 0u);
    std::vector<u8> expected = stub_bytes;
    // Copies the filled word from the image into the expected bytes, so that it cannot cause a
    // mismatch while all the other stub bytes are still compared.
    std::copy(image.begin() + 0x5000 + filled, image.begin() + 0x5000 + filled + 4, expected.begin() + filled);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), image.begin() + 0x5000));

    ASSERT_EQ(run("objcopy -O binary " + shell_quoted(in.setup) + " " + shell_quoted(dir.file("setup.bin"))).status, 0);
    const std::vector<u8> setup = read_bytes(dir.file("setup.bin"));
    // The setup binary starts at file offset 0x200 and must end by 0x5000, which leaves it 0x4e00
    // bytes.
    ASSERT_LE(setup.size(), 0x4e00u);
    for (u64 i = 0; i < setup.size(); ++i) {
        const u64 file_offset = 0x200 + i;
        // Skips the header fields and the .compat entry. The two jump bytes at 0x200 and 0x201
        // come from the setup link and are still compared.
        const bool filled_by_builder = (file_offset >= 0x202 && file_offset < 0x26c) ||
                                       (file_offset >= 0x4000 && file_offset < 0x4020);
        if (!filled_by_builder) {
            ASSERT_EQ(image[file_offset], setup[i]) << "setup byte 0x" << std::hex << file_offset;
        }
    }
    // .compat is not exempt here, so this passes only if the setup binary reaches past the nonzero
    // bytes of the entry at 0x4000.
    for (u64 i = 0x200 + setup.size(); i < 0x5000; ++i) ASSERT_EQ(image[i], 0) << "setup padding " << i;
}

TEST_P(BuiltImage, SbsignSignsItAndSbverifyAccepts)
{
    scratch_directory dir("image-sign");
    const std::string key = dir.file("key.pem"), cert = dir.file("cert.pem"), signed_image = dir.file("signed");
    // The key and its self-signed certificate are made afresh in the scratch directory, and the
    // same certificate later serves sbverify as the one to check against.
    const command_result made = run("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=bootimage-test -days 1"
                                    " -keyout " + shell_quoted(key) + " -out " + shell_quoted(cert));
    ASSERT_EQ(made.status, 0) << made.output;
    const command_result sign = run("sbsign --key " + shell_quoted(key) + " --cert " + shell_quoted(cert) + " --output " +
                                    shell_quoted(signed_image) + " " + shell_quoted(in.image));
    ASSERT_EQ(sign.status, 0) << sign.output;
    const command_result verify = run("sbverify --cert " + shell_quoted(cert) + " " + shell_quoted(signed_image));
    EXPECT_EQ(verify.status, 0) << verify.output;
    EXPECT_NE(verify.output.find("Signature verification OK"), std::string::npos) << verify.output;
}

TEST_P(BuiltImage, OvmfLoadsAndStartsItAsAnEfiApplication)
{
    // UEFI firmware's own PE/COFF loader: the boot manager finds the image
    // as the removable-media boot file of the only disk (Boot0001), loads it
    // and starts it. A header it cannot accept shows as "failed to load", after
    // which the firmware goes on to its shell.
    scratch_directory dir("image-ovmf");
    const std::string esp = dir.file("esp");
    std::filesystem::create_directories(esp + "/EFI/BOOT");
    std::filesystem::copy_file(in.image, esp + "/EFI/BOOT/BOOTX64.EFI");
    // The firmware may write to its variable store, so it gets a private copy. The code flash is
    // shared and attached read-only.
    std::filesystem::copy_file("/usr/share/OVMF/OVMF_VARS_4M.fd", dir.file("vars.fd"));
    const std::string log = dir.file("serial.log");
    // The failure message is at index 0 of the pattern list and the start message at index 1; the
    // check below wants 1. Swapping the two strings would reverse the meaning of the test.
    const int seen = watch_log(
        {"qemu-system-x86_64", "-nodefaults", "-machine", "q35", "-m", "512", "-display", "none", "-no-reboot", "-monitor", "none",
         "-drive", "if=pflash,format=raw,readonly=on,file=/usr/share/OVMF/OVMF_CODE_4M.fd",
         "-drive", "if=pflash,format=raw,file=" + dir.file("vars.fd"),
         "-drive", "format=raw,file=fat:rw:" + esp, "-serial", "file:" + log},
        log, {"BdsDxe: failed to load Boot0001", "BdsDxe: starting Boot0001 \"UEFI QEMU HARDDISK"}, 120);
    std::ifstream serial(log, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(serial)), std::istreambuf_iterator<char>());
    EXPECT_EQ(seen, 1) << text;
}

std::vector<std::string> image_parts()
{
    std::vector<std::string> dirs;
    std::istringstream list(IMAGE_PARTS_DIRS);
    // An empty list produces no directories, and "a|b" produces two, each becoming one instance of
    // the whole suite.
    for (std::string d; std::getline(list, d, '|');) dirs.push_back(d);
    return dirs;
}

// GoogleTest accepts only letters, digits and underscores in these names, hence the replacement of
// '-'. The stem drops the last extension, so "out/my-kernel.parts" becomes "my_kernel". Two
// directories with the same stem would give duplicate names, which GoogleTest refuses.
INSTANTIATE_TEST_SUITE_P(Images, BuiltImage, ::testing::ValuesIn(image_parts()), [](const auto& info) {
    std::string name = std::filesystem::path(info.param).stem().string();
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
});

}  // namespace
