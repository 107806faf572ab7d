// The image builder against kernel files: what it refuses (each fault with
// its own message and no output file), and the payload words it derives;
// then inputs it cannot read and a compressor that fails.
#include "kernel_elf_maker.h"
#include "test_support.h"
#include "tools/image_builder/kernel_layout.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

using namespace image_test;

// Each case is one broken input and the report it must cause. make is a plain function pointer, so
// the lambdas in the table cannot capture anything.
struct RejectCase {
    const char* name;
    kernel_shape (*make)();  // null: the file is 200 bytes of 0x42
    const char* message;    // the builder's report after "kernel <path>: "
};

// Applies one change to the first segment of an otherwise valid kernel, so the expected message
// can only come from that change. The function returns the altered segment instead of editing it
// in place.
kernel_shape with_first(segment_shape (*change)(segment_shape))
{
    kernel_shape k = valid_kernel();
    k.segments[0] = change(k.segments[0]);
    return k;
}

// One PT_LOAD and PT_NULL headers up to `count`; the segment's bytes follow
// the table.
kernel_shape with_program_headers(size_t count)
{
    kernel_shape k;
    // The segment's bytes start at 0x20000 to stay clear of the table: 1171 headers of 56 bytes
    // take 65576 bytes, or 0x10028.
    k.segments.push_back({PT_LOAD, PF_R | PF_X, 0x20000, 0x1000000, 0x100, 0x100, 0x200000});
    // The count includes the PT_LOAD added above, so it must be at least 1 or that segment is
    // dropped. The added PT_NULL entries only make the table longer.
    k.segments.resize(count, segment_shape{PT_NULL, 0, 0, 0, 0, 0, 0});
    return k;
}

// Where a change would cause a second fault, the case also adjusts the fields that depend on it,
// because the builder is expected to report this one message. Keep that in mind when changing
// valid_kernel or the order of the builder's checks.
const RejectCase reject_cases[] = {
    {"NotElf", nullptr, "not an ELF file"},
    {"Elf32", [] { kernel_shape k = valid_kernel(); k.elf_class = ELFCLASS32; return k; }, "not an ELF64 file"},
    {"WrongMachine", [] { kernel_shape k = valid_kernel(); k.machine = EM_386; return k; },
     "not an x86-64 file (machine 3)"},
    {"SharedObject", [] { kernel_shape k = valid_kernel(); k.type = ET_DYN; return k; },
     "not an executable (ELF type 3)"},
    {"ProgramHeadersOutsideFile", [] { kernel_shape k = valid_kernel(); k.phoff = 0x100000; return k; },
     "program header table lies outside the file"},
    {"ProgramHeaderEntrySize", [] { kernel_shape k = valid_kernel(); k.phentsize = 64; return k; },
     "program header entries are 64 bytes, not 56"},
    // 1171 x 56 bytes: one more header than the stub's arena block holds.
    {"ProgramHeadersBeyondBootArena", [] { return with_program_headers(1171); },
     "1171 program headers do not fit the stub's 64 KiB boot arena, which holds at most 1170"},
    {"NoLoadableSegment",
     [] { kernel_shape k = valid_kernel(); for (auto& s : k.segments) s.type = PT_NOTE; return k; },
     "no loadable segment"},
    {"BelowSixteenMiB", [] { return with_first([](segment_shape s) { s.paddr = 0x100000; return s; }); },
     "PT_LOAD 0 at physical 0x100000 lies below 16 MiB"},
    {"AlignmentFourKiB", [] { return with_first([](segment_shape s) { s.align = 0x1000; return s; }); },
     "PT_LOAD 0 alignment 0x1000 is not a multiple of 2 MiB"},
    {"FileSizeAboveMemorySize", [] { return with_first([](segment_shape s) { s.memsz = 0x10; return s; }); },
     "PT_LOAD 0 file size 0x800 exceeds its memory size 0x10"},
    {"BytesBeyondFile", [] { return with_first([](segment_shape s) { s.offset = 0x7fffff00; return s; }); },
     "PT_LOAD 0 file bytes at 0x7fffff00 (+0x800) lie beyond the end of the file"},
    {"BeyondMappingLimit", [] { return with_first([](segment_shape s) { s.memsz = 0x20000000; return s; }); },
     "PT_LOAD 0 ends beyond the 512 MiB kernel mapping limit"},
    {"AddressWraps",
     [] { return with_first([](segment_shape s) { s.paddr = ~0ull - 0xfff; s.memsz = 0x2000; return s; }); },
     "PT_LOAD 0 ends beyond the 512 MiB kernel mapping limit"},
    {"OverlappingSegments",
     [] { kernel_shape k = valid_kernel(); k.segments[1].paddr = 0x1000000; k.segments[1].flags = PF_R;
          // The second segment also loses its write permission, so the case stays a plain overlap
          // and does not double as writable data sharing a page with text.
          return k; },
     "PT_LOAD 1 overlaps PT_LOAD 0 in memory"},
    {"MoveOverwritesLaterSource",
     [] { kernel_shape k = valid_kernel();
          // The first segment lands at output + 0x1000, where the second's file bytes still wait.
          k.segments[0].paddr = 0x1001000; k.entry = 0x1001010; k.segments[1].offset = 0x1200;
          // The first segment's target is 0x1001000 - 0x1000000 = 0x1000, and its 0x800 bytes
          // reach 0x17ff, across the second segment's source at 0x1200. The entry point moves
          // along with the segment so that it still lies inside the text.
          return k; },
     "moving PT_LOAD 0 into place overwrites the file bytes of PT_LOAD 1 before they are moved"},
    {"EntryOutsideText", [] { kernel_shape k = valid_kernel(); k.entry = 0x1200000; return k; },
     "entry point 0x1200000 is not inside the file bytes of an executable PT_LOAD"},
    {"WritableDataInTextPage",
     [] { kernel_shape k = valid_kernel(); k.segments[1].paddr = 0x1000800; k.segments[1].align = 0; return k; },
     "writable PT_LOAD 1 shares pages with the kernel's text"},
    {"WritableDataInInitCodePage",
     [] { kernel_shape k = valid_kernel();
          // The init code starts in the middle of a page, at 0x1203800. The data segment ends
          // lower in the page at 0x1203000, so no bytes overlap and only the shared page is at
          // fault.
          k.segments.push_back({PT_LOAD, PF_R | PF_X, 0x1c00, 0x1203800, 0x100, 0x100, 0x200000});
          k.segments[1].memsz = 0x3100;  // ends inside the init code's page
          return k; },
     "writable PT_LOAD 1 shares pages with the kernel's init code"},
};

class BuilderRejects : public ::testing::TestWithParam<RejectCase> {};

// Runs the real builder program in its payload mode, so the exit status, the printed report and
// the absence of files are all tested from the outside.
TEST_P(BuilderRejects, KernelWithItsOwnMessageAndNoOutput)
{
    const RejectCase& c = GetParam();
    scratch_directory dir("image-reject");
    const std::string kernel = dir.file("kernel.elf");
    write_bytes(kernel, c.make ? make_kernel_elf(c.make()) : std::vector<u8>(200, 0x42));
    const std::string expected = c.message;
    const std::string payload = dir.file("payload.bin");
    const std::string assembly = dir.file("payload.S");
    const command_result r = run(std::string(IMAGE_BUILDER) + " payload --kernel " + shell_quoted(kernel) +
                                 " --payload-out " + shell_quoted(payload) + " --asm-out " + shell_quoted(assembly));
    EXPECT_EQ(r.status, 1) << r.output;
    // Searches for the report instead of comparing the whole output, so other text around it does
    // not matter. The kernel's path is part of the expected text.
    EXPECT_NE(r.output.find("image_builder: kernel " + kernel + ": " + expected), std::string::npos) << r.output;
    EXPECT_FALSE(std::filesystem::exists(payload));
    // A leftover under the temporary name counts as output too, so a refusal must not leave a
    // half-written payload behind.
    EXPECT_FALSE(std::filesystem::exists(payload + ".partial"));
    EXPECT_FALSE(std::filesystem::exists(assembly));
}

INSTANTIATE_TEST_SUITE_P(KernelFaults, BuilderRejects, ::testing::ValuesIn(reject_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Kernels the stub's unpacker places pass the builder too: the alignments its
// segment mover accepts, and the largest program-header table its arena holds.
struct AcceptCase { const char* name; kernel_shape (*make)(); };
// Zero counts as a multiple of 2 MiB, so it passes where 0x1000 is refused. The last case is the
// other side of the reject limit: 1170 x 56 = 65520 bytes fit in 65536, and one more header does
// not.
const AcceptCase accept_cases[] = {
    {"AlignmentZero", [] { return with_first([](segment_shape s) { s.align = 0; return s; }); }},
    {"AlignmentFourMiB", [] { return with_first([](segment_shape s) { s.align = 0x400000; return s; }); }},
    {"AlignmentTwoMiB", [] { return with_first([](segment_shape s) { s.align = 0x200000; return s; }); }},
    {"ProgramHeadersFillBootArena", [] { return with_program_headers(1170); }},
};

class BuilderAccepts : public ::testing::TestWithParam<AcceptCase> {};

TEST_P(BuilderAccepts, KernelAndWritesPayloadThatXzRestores)
{
    scratch_directory dir("image-accept");
    const std::vector<u8> bytes = make_kernel_elf(GetParam().make());
    const std::string kernel = dir.file("kernel.elf");
    write_bytes(kernel, bytes);
    const std::string payload = dir.file("payload.bin");
    const command_result r = run(std::string(IMAGE_BUILDER) + " payload --kernel " + shell_quoted(kernel) +
                                 " --payload-out " + shell_quoted(payload) + " --asm-out " + shell_quoted(dir.file("p.S")));
    ASSERT_EQ(r.status, 0) << r.output;

    // The trailer is the kernel's length; what precedes it is an XZ stream of the kernel.
    std::vector<u8> packed = read_bytes(payload);
    // Guards the subtractions below, which would wrap around for a file shorter than its trailer.
    ASSERT_GT(packed.size(), 4u);
    EXPECT_EQ(little_endian(packed, packed.size() - 4, 4), bytes.size());
    // xz would reject the four trailer bytes as garbage after the stream, so they are cut off
    // before it decodes the file.
    packed.resize(packed.size() - 4);
    write_bytes(dir.file("stream.xz"), packed);
    const command_result restored = run("xz -dc " + shell_quoted(dir.file("stream.xz")) + " > " + shell_quoted(dir.file("out")));
    ASSERT_EQ(restored.status, 0) << restored.output;
    EXPECT_EQ(read_bytes(dir.file("out")), bytes);
}

INSTANTIATE_TEST_SUITE_P(PlaceableKernels, BuilderAccepts, ::testing::ValuesIn(accept_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// The words the stub and the UEFI path use, derived from the program headers.
struct LayoutCase {
    const char* name;
    std::vector<segment_shape> segments;
    u64 entry;
    // Expected results in bytes, page-rounded and relative to the 16 MiB load address, in the
    // order that the last four values of each case give them.
    u64 runtime_size, text_span, init_code_offset, init_code_span;
};

// In the five-segment case the zero-filled data ends at 0x800000 + 0x40000 = 0x840000, the runtime
// size. Text ends before the first writable segment, at 0x200000 + 0x3000 = 0x203000. The
// executable segment after it starts at 0x600000, and its 0x1800 bytes round up to 0x2000.
const LayoutCase layout_cases[] = {
    {"TextAndDataRepeatTextAsInitCode",
     {{PT_LOAD, PF_R | PF_X, 0x1000, 0x1000000, 0x1234, 0x1234, 0x200000},
      {PT_LOAD, PF_R | PF_W, 0x3000, 0x1200000, 0x100, 0x5000, 0x200000}},
     0x1000000, 0x205000, 0x2000, 0, 0x2000},
    {"HeadersTextDataInitCodeAndZeroFill",
     {{PT_LOAD, PF_R, 0x1000, 0x1000000, 0x800, 0x800, 0x200000},
      {PT_LOAD, PF_R | PF_X, 0x2000, 0x1200000, 0x3000, 0x3000, 0x200000},
      {PT_LOAD, PF_R | PF_W, 0x5000, 0x1400000, 0x1000, 0x1000, 0x200000},
      {PT_LOAD, PF_R | PF_X, 0x6000, 0x1600000, 0x1800, 0x1800, 0x200000},
      {PT_LOAD, PF_R | PF_W, 0x8000, 0x1800000, 0x10, 0x40000, 0x200000}},
     0x1200000, 0x840000, 0x203000, 0x600000, 0x2000},
    {"WritableSegmentsAreNeverProtected",
     {{PT_LOAD, PF_R | PF_W | PF_X, 0x1000, 0x1000000, 0x1000, 0x1000, 0x200000}},
     0x1000000, 0x1000, 0, 0, 0},
    {"ProgramHeaderOrderDoesNotMatter",
     {{PT_LOAD, PF_R | PF_W, 0x3000, 0x1200000, 0x100, 0x100, 0x200000},
      {PT_LOAD, PF_R | PF_X, 0x1000, 0x1000000, 0x1000, 0x1000, 0x200000}},
     0x1000000, 0x201000, 0x1000, 0, 0x1000},
};

class KernelLayout : public ::testing::TestWithParam<LayoutCase> {};

// Calls check_kernel_elf directly instead of running the program, so each derived word can be
// compared without building an image.
TEST_P(KernelLayout, PayloadWordsFollowTheProgramHeaders)
{
    const LayoutCase& c = GetParam();
    kernel_shape k;
    k.entry = c.entry;
    k.segments = c.segments;
    const std::vector<u8> bytes = make_kernel_elf(k);
    image_builder::kernel_layout layout;
    std::string error;
    ASSERT_TRUE(image_builder::check_kernel_elf(bytes, &layout, &error)) << error;
    // The unpacked size is the length of the whole ELF file, not the memory its segments take up.
    EXPECT_EQ(layout.unpacked_size, bytes.size());
    EXPECT_EQ(layout.entry, c.entry);
    EXPECT_EQ(layout.runtime_size, c.runtime_size);
    EXPECT_EQ(layout.text_span, c.text_span);
    EXPECT_EQ(layout.init_code_offset, c.init_code_offset);
    EXPECT_EQ(layout.init_code_span, c.init_code_span);
}

INSTANTIATE_TEST_SUITE_P(Kernels, KernelLayout, ::testing::ValuesIn(layout_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// The builder from the command line, failing with status 1, one line naming
// the file and the fault, and no output. "{dir}" stands for a scratch
// directory that holds a subdirectory "directory", a valid "kernel.elf", a
// "payload.bin", a sparse 1 GiB "big.elf" and "bin/xz", a compressor that
// writes the start of a stream header and fails; "{stub}" for a stub link
// that passes the builder's check.
struct CommandCase {
    const char* name;
    const char* shell_prefix;  // runs before the builder: environment, limits, a parent
    // The text goes to the shell unquoted once the placeholders are replaced, so the scratch path
    // must not contain spaces or characters special to the shell.
    const char* arguments;
    const char* message;
    bool limits_memory = false;  // the prefix caps virtual memory
};

// The address sanitizer reserves more virtual memory than any cap allows.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool UNDER_ADDRESS_SANITIZER = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The feature test is nested in its own #if because a preprocessor without __has_feature could not
// parse the call, even next to a defined() check.
constexpr bool UNDER_ADDRESS_SANITIZER = true;
#else
constexpr bool UNDER_ADDRESS_SANITIZER = false;
#endif
#else
constexpr bool UNDER_ADDRESS_SANITIZER = false;
#endif

// GoogleTest finds this overload by argument-dependent lookup. Without it the parameter would be
// printed as raw bytes, which include pointer values.
void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.name; }

constexpr char PAYLOAD_OF_KERNEL[] = "payload --kernel {dir}/kernel.elf --payload-out {dir}/out.bin --asm-out {dir}/out.S";

// ulimit counts in KiB, so 262144 is 256 MiB, well below the 1 GiB file. Its semicolon makes it a
// separate command whose limit the builder inherits, while the PATH assignments belong to the
// command they precede. Status 256 is the raw wait status for exit code 1, that is 1 << 8.
const CommandCase command_cases[] = {
    {"KernelIsADirectory", "",
     "payload --kernel {dir}/directory --payload-out {dir}/out.bin --asm-out {dir}/out.S",
     "image_builder: kernel {dir}/directory: cannot read: Is a directory"},
    {"CheckedStubIsADirectory", "", "check-stub --stub {dir}/directory",
     "image_builder: stub {dir}/directory: cannot read: Is a directory"},
    {"ImageStubIsADirectory", "",
     "image --kernel {dir}/kernel.elf --payload {dir}/payload.bin --stub {dir}/directory "
     "--setup {dir}/payload.bin --out {dir}/out.img",
     "image_builder: stub {dir}/directory: cannot read: Is a directory"},
#ifdef GOOD_STUB
    {"ImageSetupIsADirectory", "",
     "image --kernel {dir}/kernel.elf --payload {dir}/payload.bin --stub {stub} --setup {dir}/directory "
     "--out {dir}/out.img",
     "image_builder: setup {dir}/directory: cannot read: Is a directory"},
#endif
    {"KernelLargerThanTheMemoryLimit", "ulimit -v 262144;",
     "payload --kernel {dir}/big.elf --payload-out {dir}/out.bin --asm-out {dir}/out.S",
     "image_builder: kernel {dir}/big.elf: cannot read: Cannot allocate memory", true},
    {"CompressorFails", "PATH={dir}/bin:\"$PATH\"", PAYLOAD_OF_KERNEL,
     "image_builder: kernel {dir}/kernel.elf: xz failed (status 256)"},
    // The parent ignores SIGCHLD and the builder inherits that: the compressor
    // is reaped unseen, and its status never arrives.
    {"CompressorFailsUnderIgnoredSigchld",
     "PATH={dir}/bin:\"$PATH\" perl -e '$SIG{CHLD} = \"IGNORE\"; exec @ARGV or die'", PAYLOAD_OF_KERNEL,
     "image_builder: kernel {dir}/kernel.elf: cannot wait for xz: No child processes"},
};

class BuilderCommand : public ::testing::TestWithParam<CommandCase> {
protected:
    // Used for the prefix, the arguments and the expected message alike, so the paths in all three
    // agree. Without GOOD_STUB the text "{stub}" is left as it is, and the one case that needs it
    // is compiled out.
    std::string expand(const char* text) const
    {
#ifdef GOOD_STUB
        return substituted(substituted(text, "{dir}", dir_), "{stub}", GOOD_STUB);
#else
        return substituted(text, "{dir}", dir_);
#endif
    }

    void SetUp() override
    {
        // The directory is obtained as the parent of a file path inside the scratch directory.
        dir_ = std::filesystem::path(scratch_.file("kernel.elf")).parent_path();
        std::filesystem::create_directory(dir_ + "/directory");
        write_bytes(dir_ + "/kernel.elf", make_kernel_elf(valid_kernel()));
        write_bytes(dir_ + "/payload.bin", std::vector<u8>(64, 0x5a));
        // resize_file works only on an existing file, so an empty one is created first. Extending
        // it leaves a hole rather than writing 1 GiB of data.
        write_bytes(dir_ + "/big.elf", {});
        std::filesystem::resize_file(dir_ + "/big.elf", 1ull << 30);
        std::filesystem::create_directory(dir_ + "/bin");
        // printf reads at most three octal digits, so "\375" is followed by a literal "7". The
        // script prints these few bytes before it fails, which means the builder has already
        // received some output when the bad status arrives.
        const std::string xz = "#!/bin/sh\nprintf '\\3757zXZ\\000\\000\\001'\nexit 1\n";
        write_bytes(dir_ + "/bin/xz", std::vector<u8>(xz.begin(), xz.end()));
        // Without execute permission the PATH search would pass this script over and find the real
        // xz, and the compressor would not fail.
        std::filesystem::permissions(dir_ + "/bin/xz", std::filesystem::perms::owner_all);
    }

    scratch_directory scratch_{"image-command"};
    std::string dir_;
};

TEST_P(BuilderCommand, FailsNamingTheFileAndTheFaultWithoutOutput)
{
    const CommandCase& c = GetParam();
    // Only the cases with a memory cap are skipped; the others also run under the sanitizer.
    if (c.limits_memory && UNDER_ADDRESS_SANITIZER) GTEST_SKIP() << "no virtual memory cap under the sanitizer";
    const command_result r =
        run(expand(c.shell_prefix) + " " + IMAGE_BUILDER + " " + expand(c.arguments));
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find(expand(c.message)), std::string::npos) << r.output;
    // The list covers the outputs of the payload and image modes, with their temporary names, and
    // is checked in full for each case whichever mode it runs.
    for (const char* output : {"out.bin", "out.S", "out.img", "out.bin.partial", "out.S.partial", "out.img.partial"}) {
        EXPECT_FALSE(std::filesystem::exists(dir_ + "/" + output)) << output;
    }
}

INSTANTIATE_TEST_SUITE_P(Inputs, BuilderCommand, ::testing::ValuesIn(command_cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
