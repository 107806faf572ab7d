// The paging-switch trampoline as built, read back by objdump.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <unistd.h>

#include "boot/core/paging_switch.h"
#include "tests/paging/fake_physical_memory.h"

// Nothing in a test process may switch paging, so reaching this function counts as a test failure.
// FAIL() returns from the function, which is why it has to be void.
void run_paging_trampoline(u64, u64) { FAIL() << "the trampoline must not run in these tests"; }

namespace {

// Returns the command's standard output. If popen fails the string is empty and the callers' size
// or symbol checks fail; a nonzero exit status fails the test but the output is still returned.
std::string run(const std::string& command) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return output;
    char buffer[512];
    while (fgets(buffer, sizeof buffer, pipe)) output += buffer;
    EXPECT_EQ(pclose(pipe), 0) << command;
    return output;
}

struct instruction {
    std::string text;     // mnemonic and operands, single-spaced
    std::string comment;  // what follows '#', if anything
};

// offset -> instruction, from objdump's disassembly listing.
std::map<u64, instruction> disassemble(const std::string& listing) {
    std::map<u64, instruction> out;
    // Groups: offset, byte pairs, instruction, comment. For the lea at 0x13 they yield "13", its
    // seven bytes, "lea 0x15(%rip),%rax" and a comment starting with "2f ". Headings and blank
    // lines do not match and are skipped.
    static const std::regex line(R"(^\s*([0-9a-f]+):\s+((?:[0-9a-f]{2} )+)\s*([^#]*?)\s*(?:#\s*(.*))?$)");
    std::istringstream in(listing);
    std::string text;
    while (std::getline(in, text)) {
        std::smatch m;
        if (!std::regex_match(text, m, line)) continue;
        std::string insn = std::regex_replace(m[3].str(), std::regex(R"(\s+)"), " ");
        // binutils versions differ in the size suffix of the returns.
        if (insn == "retq") insn = "ret";
        if (insn == "lret") insn = "lretq";
        // Offsets are parsed as hexadecimal. The map keeps them in ascending order, which
        // expect_listing relies on when it walks both lists in step.
        out[std::stoull(m[1].str(), nullptr, 16)] = {insn, m[4].str()};
    }
    return out;
}

// The code lies in .rodata, a data section, so -D is needed; -d would pass over it. The stop
// address is exclusive.
std::string object_listing(const std::string& options, u64 start, u64 stop) {
    char range[80];
    std::snprintf(range, sizeof range, " --start-address=0x%llx --stop-address=0x%llx ", (unsigned long long)start,
                  (unsigned long long)stop);
    return run(std::string(OBJDUMP) + " -D -j .rodata " + options + range + TRAMPOLINE_OBJECT);
}

struct expected_insn {
    u64 offset;
    const char* text;
};

void expect_listing(const std::map<u64, instruction>& got, std::initializer_list<expected_insn> want) {
    // The sizes must match before the walk, or the iterator could run past the end of the map.
    ASSERT_EQ(got.size(), want.size());
    auto it = got.begin();
    for (const expected_insn& e : want) {
        EXPECT_EQ(it->first, e.offset) << e.text;
        EXPECT_EQ(it->second.text, e.text) << "at 0x" << std::hex << it->first;
        ++it;
    }
}

TEST(Trampoline, SymbolsHaveTheContractedSizeAndPatchFieldPosition) {
    std::string symbols = run(std::string(OBJDUMP) + " -t " + TRAMPOLINE_OBJECT);
    EXPECT_TRUE(std::regex_search(symbols, std::regex(R"(0+ g\s+O \.rodata\s+0+a0 .*paging_switch_trampoline)")))
        << symbols;
    EXPECT_TRUE(std::regex_search(symbols, std::regex(R"(0+66 g\s+\.rodata\s+0+ .*trampoline_patch_offset)")))
        << symbols;
    // Subtracting byte pointers gives the code length. It must agree with the 0x66 found in the
    // symbol table above.
    EXPECT_EQ(reinterpret_cast<const u8*>(&trampoline_patch_offset) - paging_switch_trampoline,
              TRAMPOLINE_CODE_BYTES);
}

TEST(Trampoline, SixtyFourBitPartsSaveLeaveAndResume) {
    // Decoding stops at 0x2f because the bytes from there on are 32-bit code. Only the low halves
    // of registers survive outside 64-bit mode, so rbx carries the high half of rsp: for
    // 0x123456000 it holds 1, and the shl and or at 0x1d rebuild the full pointer.
    auto got = disassemble(object_listing("", 0, 0x2f));
    expect_listing(got, {
        {0x00, "push %r15"}, {0x02, "push %r14"}, {0x04, "push %r13"}, {0x06, "push %r12"},
        {0x08, "push %rbp"}, {0x09, "push %rbx"},
        {0x0a, "mov %rsp,%rbx"}, {0x0d, "shr $0x20,%rbx"},
        {0x11, "push $0x8"}, {0x13, "lea 0x15(%rip),%rax"}, {0x1a, "push %rax"}, {0x1b, "lretq"},
        {0x1d, "shl $0x20,%rbx"}, {0x21, "or %rbx,%rsp"},
        {0x24, "pop %rbx"}, {0x25, "pop %rbp"}, {0x26, "pop %r12"}, {0x28, "pop %r13"},
        {0x2a, "pop %r14"}, {0x2c, "pop %r15"}, {0x2e, "ret"},
    });
    // The far return lands on the 32-bit part.
    EXPECT_EQ(got[0x13].comment.rfind("2f ", 0), 0u) << got[0x13].comment;
}

TEST(Trampoline, ThirtyTwoBitPartSwitchesWithPagingOffAndJumpsBack) {
    // The order matters: CR3 and CR4 bit 12 (five-level paging) change only while CR0 bit 31 is
    // clear. bts leaves the old EFER bit in the carry flag, so jb skips wrmsr if long mode was
    // already enabled.
    auto got = disassemble(object_listing("-M i386", 0x2f, TRAMPOLINE_CODE_BYTES));
    expect_listing(got, {
        {0x2f, "mov %cr0,%eax"}, {0x32, "btr $0x1f,%eax"}, {0x36, "mov %eax,%cr0"},
        {0x39, "mov %edi,%cr3"},
        {0x3c, "mov $0xc0000080,%ecx"}, {0x41, "rdmsr"}, {0x43, "bts $0x8,%eax"}, {0x47, "jb 4b <paging_switch_trampoline+0x4b>"},
        {0x49, "wrmsr"},
        {0x4b, "mov %cr4,%eax"}, {0x4e, "btc $0xc,%eax"}, {0x52, "mov %eax,%cr4"},
        {0x55, "mov %cr0,%eax"}, {0x58, "bts $0x1f,%eax"}, {0x5c, "mov %eax,%cr0"},
        {0x5f, "ljmp $0x10,$0x1d"},
    });
}

TEST(Trampoline, BlobEndsWithPatchOffsetAndZeros) {
    // The far jump starts at 0x5f with a one-byte opcode, so its 32-bit target begins at 0x60.
    EXPECT_EQ(trampoline_patch_offset, 0x60);
    for (u32 i = TRAMPOLINE_CODE_BYTES + 2; i < TRAMPOLINE_COPY_BYTES; ++i) {
        EXPECT_EQ(paging_switch_trampoline[i], 0) << i;
    }
}

TEST(Trampoline, CopyCarriesTheAbsoluteFarJumpTarget) {
    // The last address is the highest page below 4 GiB; its target, 0xfffff01d, still fits the
    // 32-bit operand.
    const u64 copies[] = {0x9e000, 0x7ffe000, 0xfffff000};
    for (u64 copy : copies) {
        fake_physical_memory memory;
        u8* bytes = memory.add_window(copy, 0x1000, 0xcc);
        install_trampoline_copy(copy);
        for (u32 i = 0; i < TRAMPOLINE_COPY_BYTES; ++i) {
            // These four bytes hold the patched jump target, the one place where copy and original
            // may differ.
            if (i >= 0x60 && i < 0x64) continue;
            ASSERT_EQ(bytes[i], paging_switch_trampoline[i]) << std::hex << copy << " byte " << i;
        }
        EXPECT_EQ(bytes[TRAMPOLINE_COPY_BYTES], 0xcc) << "copied past the blob";

        // objdump reads the patched far jump of the copy.
        char path[] = "/tmp/trampoline-copy-XXXXXX";
        int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, bytes, TRAMPOLINE_COPY_BYTES), ssize_t(TRAMPOLINE_COPY_BYTES));
        close(fd);
        // The file is raw bytes without headers, so format and machine must be given. The range
        // 0x5f to 0x66 covers just the seven-byte jump.
        auto got = disassemble(run(std::string(OBJDUMP) +
                                   " -D -b binary -m i386 --start-address=0x5f --stop-address=0x66 " + path));
        unlink(path);
        char want[64];
        std::snprintf(want, sizeof want, "ljmp $0x10,$0x%llx", (unsigned long long)(u32(copy) + 0x1d));
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got.begin()->second.text, want);
    }
}

}  // namespace
