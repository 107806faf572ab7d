// The 64-bit #VC handlers on this host's processor: the instructions run for
// real and trap (see vc_trap_bench.h), the handlers emulate them through the
// GHCB page or the MSR protocol of the simulated hypervisor, and the test
// reads the results from the real registers and memory. Instructions that
// cannot trap here (a repeat count of zero, a count beyond 2^32, privileged
// encodings) are handed to the handler in a frame built by the test.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/encrypted_guest/fake_identity_map.h"
#include "tests/encrypted_guest/memory_probe.h"
#include "tests/encrypted_guest/sev_fixture.h"
#include "tests/encrypted_guest/vc_trap_bench.h"
#include "tests/paging/fake_physical_memory.h"

namespace {

// Checks that emulated instructions leave registers, memory and RIP as the processor would, and
// that refused ones terminate the guest. A fixture prepares the simulated guest, and its bench
// delivers an exit code through a real trap or with a hand-built frame. The handler then reaches
// the hypervisor object hv, which gives queued or default answers and logs the exits that the
// expectations read. This state carries over between deliveries, so table-driven tests call SetUp
// again or clear the logs for each case, and only then set a special status or queue an answer.
constexpr u64 EXIT_RDTSC = 0x6e, EXIT_CPUID = 0x72, EXIT_IOIO = 0x7b, EXIT_RDTSCP = 0x87;

// Fixture for the handler that talks through the GHCB page. The bench is a member, so its SIGSEGV
// handler is in place before SetUp runs and stays until the fixture is destroyed; calling SetUp
// again renews the guest but not the bench.
class StageTwo : public SevGuest {
protected:
    void SetUp() override {
        // The base must run first: the lines after it put this stage's own state on top of the
        // fresh guest. Some tests call SetUp again inside their loops, so it has to work
        // repeatedly within one test.
        SevGuest::SetUp();
        fake_identity_map::reset();
        memory_encryption_status = SEV_STATUS_SEV | SEV_STATUS_SEV_ES;
        ghcb_protocol_version = 2;
    }
    // The one page exit the last trap made.
    const sev_sim::page_exit& only_exit() {
        // A non-fatal check: a wrong count is reported and the last exit is still compared. back()
        // needs at least one entry, so call this after a delivery that reached the hypervisor
        // through the page.
        EXPECT_EQ(hv->exits.size(), 1u);
        return hv->exits.back();
    }
    vc_trap_bench bench{vc_handler_with_ghcb};
};

// ---- Port I/O -------------------------------------------------------------

TEST_F(StageTwo, OutDxAlSendsTheLowByteWithTheGhcbExitInformation) {
    // Only AL may leave the register: 0x41 is sent, and the 0x12345678 above it must stay out of
    // the port value.
    u64 rax = 0x1234567841, rdx = 0x3f8;
    ASSERT_TRUE(bench.run(EXIT_IOIO, [&] { asm volatile("outb %%al, %%dx" : "+a"(rax) : "d"(rdx) : "memory"); }));
    // The exit information holds the port in bits 16 to 31, 0x200 for 64-bit addressing, 0x10 for
    // one byte, and a clear bit 0 for OUT: 0x3f8 << 16 | 0x200 | 0x10 = 0x03f80210.
    EXPECT_EQ(only_exit().exit_info_1, 0x03f80210u);
    EXPECT_EQ(hv->io_log, (std::vector<sev_sim::io_access>{{0x3f8, 1, true, 0x41}}));
    EXPECT_EQ(rax, 0x1234567841u);
    // The GHCB page was set up on this first exception.
    EXPECT_EQ(active_ghcb, &ghcb_page);
}

TEST_F(StageTwo, PortFormsGiveDirectionSizePortAndValue) {
    struct Case {
        const char* name;
        // The lambdas capture nothing, so they convert to plain function pointers. RAX passes
        // through a pointer so that IN can hand its result back; the immediate forms ignore rdx.
        void (*run)(u64* rax, u64 rdx);
        // The value 0x10cf8 in one case has a bit above DX, which must not reach the port number:
        // the exit must name 0x0cf8.
        u64 rax_before, rdx;
        // Sizes of 1, 2 and 4 bytes show as 0x10, 0x20 and 0x40, and IN sets bit 0. Reading a byte
        // from port 0x60 gives 0x60 << 16 | 0x200 | 0x10 | 1 = 0x00600211.
        u64 info;
        sev_sim::io_access io;
        u64 rax_after;
    };
    // The immediate port is the raw byte: 0x80 stays 0x80, although the
    // decoder sign-extends immediates.
    const Case cases[] = {
        {"in al, 0x60", [](u64* a, u64) { asm volatile("inb $0x60, %%al" : "+a"(*a)); }, 0x1234, 0, 0x00600211,
         {0x60, 1, false, 0xab}, 0xab},
        {"out 0x80, al", [](u64* a, u64) { asm volatile("outb %%al, $0x80" : : "a"(*a)); }, 0xff55, 0, 0x00800210,
         {0x80, 1, true, 0x55}, 0xff55},
        {"in eax, 0xf0", [](u64* a, u64) { asm volatile("inl $0xf0, %%eax" : "+a"(*a)); }, ~0ull, 0, 0x00f00241,
         {0xf0, 4, false, 0xcafe00ab}, 0xcafe00ab},
        {"out 0xe9, ax", [](u64* a, u64) { asm volatile("outw %%ax, $0xe9" : : "a"(*a)); }, 0x12345678, 0,
         0x00e90220, {0xe9, 2, true, 0x5678}, 0x12345678},
        {"in ax, dx", [](u64* a, u64 d) { asm volatile("inw %%dx, %%ax" : "+a"(*a) : "d"(d)); }, ~0ull, 0x10cf8,
         0x0cf80221, {0xcf8, 2, false, 0x00ab}, 0xab},
        {"out dx, eax", [](u64* a, u64 d) { asm volatile("outl %%eax, %%dx" : : "a"(*a), "d"(d)); },
         0xffffffff87654321, 0xcfc, 0x0cfc0240, {0xcfc, 4, true, 0x87654321}, 0xffffffff87654321},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        hv->exits.clear();
        hv->io_log.clear();
        // One reply serves the three widths, and the width of the access cuts it: one byte reads
        // 0xab, two read 0x00ab, four read 0xcafe00ab.
        hv->io_reads[c.io.port] = {0xcafe00ab};
        u64 rax = c.rax_before;
        ASSERT_TRUE(bench.run(EXIT_IOIO, [&] { c.run(&rax, c.rdx); }));
        EXPECT_EQ(only_exit().exit_info_1, c.info);
        EXPECT_EQ(hv->io_log, (std::vector<sev_sim::io_access>{c.io}));
        // IN replaces the whole of RAX, clearing the bits above its width.
        EXPECT_EQ(rax, c.rax_after);
    }
}

TEST_F(StageTwo, RepInsbMovesAtMost2032BytesPerExceptionAndRunsAgain) {
    std::vector<u8> data(5000);
    // The pattern repeats after 256 bytes, and 2032 is no multiple of 256, so a block that is
    // repeated, skipped or put in the wrong place shows in the final comparison.
    for (size_t i = 0; i < data.size(); i++) data[i] = u8(i * 7 + 1);
    hv->string_in_bytes.assign(data.begin(), data.end());
    std::vector<u8> buffer(5000);
    u64 rcx = 5000, rdi = reinterpret_cast<u64>(buffer.data()), rdx = 0x1f0;
    // While RCX is not zero the handler leaves RIP on the instruction, so this single asm
    // statement traps again by itself and run returns after the last block.
    ASSERT_TRUE(bench.run(EXIT_IOIO, [&] {
        asm volatile("rep insb" : "+c"(rcx), "+D"(rdi) : "d"(rdx) : "memory");
    }));
    // One exception moves 2032 bytes at most, so 5000 split into 2032 + 2032 + 936. The bench
    // saves each frame after the handler call, which is why RCX reads 2968, 936 and 0 below.
    ASSERT_EQ(hv->exits.size(), 3u);
    EXPECT_EQ(hv->exits[0].exit_info_2, 2032u);
    EXPECT_EQ(hv->exits[1].exit_info_2, 2032u);
    EXPECT_EQ(hv->exits[2].exit_info_2, 936u);
    EXPECT_EQ(hv->exits[0].exit_info_1, 0x01f0021du);  // IN, string, REP, 1 byte, 64-bit addresses
    ASSERT_EQ(bench.frames.size(), 3u);
    EXPECT_EQ(bench.frames[0].rcx, 2968u);
    EXPECT_EQ(bench.frames[1].rcx, 936u);
    EXPECT_EQ(bench.frames[2].rcx, 0u);
    // Only the last exception steps over the instruction.
    EXPECT_EQ(bench.frames[0].rip, bench.frames[1].rip);
    // The instruction is two bytes long: the REP prefix F3 and the opcode 6C.
    EXPECT_EQ(bench.frames[2].rip, bench.frames[1].rip + 2);
    EXPECT_EQ(rcx, 0u);
    EXPECT_EQ(rdi, reinterpret_cast<u64>(buffer.data()) + 5000);
    EXPECT_EQ(buffer, data);
}

TEST_F(StageTwo, RepOutsdWithDirectionFlagWalksDown) {
    u32 words[4] = {0x44444444, 0x33333333, 0x22222222, 0x11111111};
    // RSI starts at the highest element, and a count of 3 leaves words[0] unsent. Three steps of 4
    // bytes down leave RSI pointing at that element.
    u64 rcx = 3, rsi = reinterpret_cast<u64>(&words[3]), rdx = 0x3f8;
    ASSERT_TRUE(bench.run(EXIT_IOIO, [&] {
        // The direction flag reaches the handler in the saved RFLAGS. It must be cleared within
        // the same asm statement, because compiled code relies on a clear flag at function calls.
        asm volatile("std\n\trep outsl\n\tcld" : "+c"(rcx), "+S"(rsi) : "d"(rdx) : "memory");
    }));
    EXPECT_EQ(only_exit().exit_info_1, 0x03f80e4cu);  // OUT, string, REP, 4 bytes, 64-bit, DS
    EXPECT_EQ(only_exit().exit_info_2, 3u);
    const u8* expected = reinterpret_cast<const u8*>(&words[1]);
    std::vector<u8> order;
    // The base is words[1], so elements 2, 1 and 0 are 0x11111111, 0x22222222 and 0x33333333. The
    // elements go downwards, but the four bytes inside each keep their ascending order.
    for (int element : {2, 1, 0})
        for (int b = 0; b < 4; b++) order.push_back(expected[element * 4 + b]);
    EXPECT_EQ(hv->string_out_bytes, order);
    EXPECT_EQ(rsi, reinterpret_cast<u64>(&words[3]) - 12);
    EXPECT_EQ(rcx, 0u);
}

TEST_F(StageTwo, InsbWithoutRepMovesOneByteAndLeavesRcx) {
    hv->string_in_bytes = {0x5a};
    u8 buffer[2] = {0, 0};
    // RCX holds 7 to show that INS without REP does not take it for a count.
    u64 rcx = 7, rdi = reinterpret_cast<u64>(buffer), rdx = 0x60;
    ASSERT_TRUE(bench.run(EXIT_IOIO, [&] { asm volatile("insb" : "+D"(rdi) : "d"(rdx), "c"(rcx) : "memory"); }));
    EXPECT_EQ(only_exit().exit_info_2, 1u);
    EXPECT_EQ(buffer[0], 0x5a);
    EXPECT_EQ(buffer[1], 0);
    EXPECT_EQ(rdi, reinterpret_cast<u64>(buffer) + 1);
    // The asm statement has RCX as an input only, so a change would not show in the variable; the
    // saved frame does show it.
    EXPECT_EQ(bench.frames.back().rcx, 7u);
}

TEST_F(StageTwo, RepStringsOfWordsAndDwordsFitTheSharedBufferPerException) {
    // 2,032 bytes are 1,016 words or 508 dwords: a count in elements must
    // take the element size into account.
    struct Case {
        const char* name;
        u32 size;
        u64 count;
        bool in;
        void (*run)(u64* rcx, u64* index, u64 rdx);
        u64 info;
        // Elements moved by each exception, in order. They add up to the count: 508 + 92 = 600
        // dwords, 1016 + 84 = 1100 words.
        std::vector<u64> blocks;
    };
    const Case cases[] = {
        {"rep insd", 4, 600, true,
         [](u64* c, u64* i, u64 d) { asm volatile("rep insl" : "+c"(*c), "+D"(*i) : "d"(d) : "memory"); },
         0x01f0024du, {508, 92}},
        {"rep outsw", 2, 1100, false,
         [](u64* c, u64* i, u64 d) { asm volatile("rep outsw" : "+c"(*c), "+S"(*i) : "d"(d) : "memory"); },
         0x01f00e2cu, {1016, 84}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        // The bench outlives a repeated SetUp, so its frames must be emptied here, or frames[i]
        // below would belong to the previous case.
        bench.frames.clear();
        u64 bytes = c.count * c.size;
        std::vector<u8> data(bytes);
        for (u64 i = 0; i < bytes; i++) data[i] = u8(i * 13 + 5);
        // One element more than the instruction moves: it must stay as it is.
        std::vector<u8> memory(bytes + c.size, 0xee);
        if (c.in) hv->string_in_bytes.assign(data.begin(), data.end());
        else std::copy(data.begin(), data.end(), memory.begin());
        u64 rcx = c.count, index = reinterpret_cast<u64>(memory.data());
        ASSERT_TRUE(bench.run(EXIT_IOIO, [&] { c.run(&rcx, &index, 0x1f0); }));
        ASSERT_EQ(hv->exits.size(), c.blocks.size());
        u64 left = c.count;
        for (size_t i = 0; i < c.blocks.size(); i++) {
            EXPECT_EQ(hv->exits[i].exit_info_1, c.info);
            EXPECT_EQ(hv->exits[i].exit_info_2, c.blocks[i]);
            EXPECT_EQ(hv->exits[i].error, 0u);
            // For the dword case 600 - 508 leaves 92, then 92 - 92 leaves 0; RCX must show the
            // same remainder after each handler call.
            left -= c.blocks[i];
            EXPECT_EQ(bench.frames[i].rcx, left);
        }
        EXPECT_EQ(rcx, 0u);
        EXPECT_EQ(index, reinterpret_cast<u64>(memory.data()) + bytes);
        if (c.in) EXPECT_TRUE(std::equal(data.begin(), data.end(), memory.begin()));
        else EXPECT_EQ(hv->string_out_bytes, data);
        EXPECT_EQ(std::vector<u8>(memory.begin() + bytes, memory.end()), std::vector<u8>(c.size, 0xee));
    }
}

TEST_F(StageTwo, RepInswWithDirectionFlagFillsDownwards) {
    hv->string_in_bytes = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
    // Room on both sides, so that a walk the wrong way stays in the array.
    u16 words[8] = {};
    // The first two bytes, 01 02, become the little-endian word 0x0201 in words[4]. Three steps of
    // two bytes down then leave RDI at words[1], one below the last word written.
    u64 rcx = 3, rdi = reinterpret_cast<u64>(&words[4]), rdx = 0x1f0;
    ASSERT_TRUE(bench.run(EXIT_IOIO, [&] {
        asm volatile("std\n\trep insw\n\tcld" : "+c"(rcx), "+D"(rdi) : "d"(rdx) : "memory");
    }));
    EXPECT_EQ(only_exit().exit_info_1, 0x01f0022du);  // IN, string, REP, 2 bytes, 64-bit
    EXPECT_EQ(only_exit().exit_info_2, 3u);
    // The first element read lands at RDI, the next ones below it.
    const u16 expected[8] = {0, 0, 0x0605, 0x0403, 0x0201, 0, 0, 0};
    EXPECT_EQ(std::vector<u16>(words, words + 8), std::vector<u16>(expected, expected + 8));
    EXPECT_EQ(rdi, reinterpret_cast<u64>(&words[1]));
    EXPECT_EQ(rcx, 0u);
}

// Host memory below 2 GiB, which 32-bit addressing can reach.
struct low_memory {
    size_t size;
    u8* bytes;
    // A failed mapping leaves bytes null and raises nothing, so the user of the object must check
    // it before touching the memory.
    explicit low_memory(size_t n, u8 fill) : size(n) {
        void* p = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
        bytes = p == MAP_FAILED ? nullptr : static_cast<u8*>(p);
        if (bytes) std::memset(bytes, fill, n);
    }
    ~low_memory() {
        if (bytes) munmap(bytes, size);
    }
    u64 address() const { return reinterpret_cast<u64>(bytes); }
};

// A frame over instruction bytes of the test's own, for repeat counts the
// processor would not trap on here.
struct built_instruction {
    // The longest x86 instruction has 15 bytes, so whatever the length of the code, a decoder
    // reading that far stays inside the array and finds zeros after the code. The list passed in
    // must fit in 16 bytes.
    u8 bytes[16] = {};
    boot_register_frame frame = {};
    built_instruction(std::initializer_list<u8> code) {
        std::copy(code.begin(), code.end(), bytes);
        // RIP points into this same object, so it has to stay where it is while the frame is in
        // use; a copy's frame would still point at the source's bytes.
        frame.rip = reinterpret_cast<u64>(bytes);
        frame.rdx = 0x3f8;
    }
};

TEST_F(StageTwo, RepeatCountIsTheAddressSizedCountRegister) {
    low_memory source(8192, 0x61);
    ASSERT_NE(source.bytes, nullptr);
    struct Case {
        const char* name;
        std::initializer_list<u8> code;
        u64 rcx;
        u64 count;       // elements moved by the one exception
        u64 rcx_after;
        // False while elements remain: RIP then stays, so that the processor would run the
        // instruction again with the reduced count.
        bool advanced;
    };
    const Case cases[] = {
        {"rep outsb, rcx 0", {0xf3, 0x6e}, 0, 0, 0, true},
        // 2^32 is no zero count: only the low 32 bits would say so.
        {"rep outsb, rcx 2^32", {0xf3, 0x6e}, 1ull << 32, 2032, (1ull << 32) - 2032, false},
        {"rep outsb, rcx 2^32 + 5", {0xf3, 0x6e}, (1ull << 32) + 5, 2032, (1ull << 32) + 5 - 2032, false},
        // With 32-bit addressing the count is ECX; the bits above do not
        // count, and the instruction is complete.
        {"addr32 rep outsb, ecx 0", {0x67, 0xf3, 0x6e}, 0xabcd00000000ull, 0, 0, true},
        {"addr32 rep outsb, ecx 5", {0x67, 0xf3, 0x6e}, 0xabcd00000005ull, 5, 0, true},
        {"rep outsw (data16), rcx 3", {0x66, 0xf3, 0x6f}, 3, 3, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        hv->exits.clear();
        built_instruction insn(c.code);
        insn.frame.rcx = c.rcx;
        insn.frame.rsi = source.address();
        u64 rip = insn.frame.rip;
        ASSERT_TRUE(bench.deliver(&insn.frame, EXIT_IOIO));
        // A count of zero still makes one page exit, with 0 in exit_info_2, so only_exit holds for
        // those cases too.
        EXPECT_EQ(only_exit().exit_info_2, c.count);
        EXPECT_EQ(insn.frame.rcx, c.rcx_after);
        EXPECT_EQ(insn.frame.rip, c.advanced ? rip + c.code.size() : rip);
    }
}

TEST_F(StageTwo, ThirtyTwoBitAddressingUsesAndUpdatesEsiAndEcxOnly) {
    // ESI can name only memory below 4 GiB.
    low_memory low(4096, 0);
    ASSERT_NE(low.bytes, nullptr);
    std::memcpy(low.bytes, "abcd", 4);
    u64 address = low.address();
    built_instruction insn({0x67, 0xf3, 0x6e});
    // The 0x77 here and the 0x99 below lie above the 32-bit registers. If they were used, the
    // address would be far from the buffer and the count far above 4.
    insn.frame.rsi = address | (0x77ull << 32);
    insn.frame.rcx = 4 | (0x99ull << 32);
    ASSERT_TRUE(bench.deliver(&insn.frame, EXIT_IOIO));
    EXPECT_EQ(hv->string_out_bytes, (std::vector<u8>{'a', 'b', 'c', 'd'}));
    // Like every 32-bit register write in 64-bit mode, the updates clear the
    // bits above.
    EXPECT_EQ(insn.frame.rsi, address + 4);
    EXPECT_EQ(insn.frame.rcx, 0u);
}

TEST_F(StageTwo, RepPrefixOnPlainInOrOutMovesOneValueThroughRax) {
    // REP means nothing to IN and OUT: one value moves through RAX, and RCX,
    // RSI, RDI and the shared buffer are left alone.
    u8 memory[8] = {0x71, 0x72, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78};
    struct Case {
        const char* name;
        std::initializer_list<u8> code;
        sev_sim::io_access io;
        u64 rax_after;
    };
    const Case cases[] = {
        {"rep out dx, al", {0xf3, 0xee}, {0x3f8, 1, true, 0x41}, 0x1234567841},
        {"repne in al, dx", {0xf2, 0xec}, {0x3f8, 1, false, 0x5a}, 0x5a},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        hv->io_reads[0x3f8] = {0x5a};
        built_instruction insn(c.code);
        insn.frame.rax = 0x1234567841;
        insn.frame.rcx = 3;
        // Both index registers point at real memory, so an access wrongly treated as a string move
        // would fail the checks below and not crash the test.
        insn.frame.rsi = insn.frame.rdi = reinterpret_cast<u64>(memory);
        u64 rip = insn.frame.rip;
        ASSERT_TRUE(bench.deliver(&insn.frame, EXIT_IOIO));
        // A plain port access carries no element count, so the 3 in RCX must not turn up here.
        EXPECT_EQ(only_exit().exit_info_2, 0u);
        EXPECT_EQ(hv->io_log, (std::vector<sev_sim::io_access>{c.io}));
        EXPECT_EQ(insn.frame.rax, c.rax_after);
        EXPECT_EQ(insn.frame.rcx, 3u);
        EXPECT_EQ(insn.frame.rsi, reinterpret_cast<u64>(memory));
        EXPECT_EQ(insn.frame.rdi, reinterpret_cast<u64>(memory));
        EXPECT_EQ(insn.frame.rip, rip + 2);
        EXPECT_EQ(memory[0], 0x71);
    }
}

TEST_F(StageTwo, ThirtyTwoBitStringAddressesWrapAroundZero) {
    // The stand-in memory holds the first and the last page below 4 GiB,
    // which a 32-bit index register reaches on either side of 0.
    fake_physical_memory memory;
    // The windows cover 0 to 0xfff and 0xfffff000 to 0xffffffff. One case crosses from the low one
    // to the high one, the other goes the opposite way.
    memory.add_window(0, 0x1000);
    memory.add_window(0xfffff000, 0x1000);
    struct Case {
        const char* name;
        std::initializer_list<u8> code;
        bool in, down;
        u32 size;
        u64 start, count;
        std::vector<u64> addresses;  // element addresses in the order moved
        u64 index_after;
    };
    // Going down by 4 from 4 gives 4, 0, and then 0 - 4 wraps to 0xfffffffc; the index ends at
    // 0xfffffff8. Going up by 2 from 0xfffffffc, the third word lands at 0 and EDI ends at 4, with
    // no carry into the upper half.
    const Case cases[] = {
        {"addr32 std; rep outsd from ESI 4", {0x67, 0xf3, 0x6f}, false, true, 4, 4, 3, {4, 0, 0xfffffffc}, 0xfffffff8},
        {"addr32 rep insw at EDI 0xfffffffc", {0x67, 0x66, 0xf3, 0x6d}, true, false, 2, 0xfffffffc, 4,
         {0xfffffffc, 0xfffffffe, 0, 2}, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        hv->exits.clear();
        hv->string_out_bytes.clear();
        memory.accesses.clear();
        std::vector<u8> bytes;
        // The cases need 12 and 8 bytes, so the values run from 0x11 to at most 0xcc and are all
        // different; a swapped or repeated element shows.
        for (u64 i = 0; i < c.count * c.size; i++) bytes.push_back(u8(0x11 * (i + 1)));
        if (c.in) {
            hv->string_in_bytes.assign(bytes.begin(), bytes.end());
        } else {
            // Places the elements in the order they will be sent, so the expected output is simply
            // bytes from front to back, even for the downward walk.
            for (u64 i = 0; i < c.count; i++) memory.put_bytes(c.addresses[i], &bytes[i * c.size], c.size);
        }
        built_instruction insn(c.code);
        insn.frame.rcx = c.count;
        // Bit 10 of RFLAGS is the direction flag.
        if (c.down) insn.frame.rflags |= 1ull << 10;
        // The bits above the 32-bit index take no part in the address.
        (c.in ? insn.frame.rdi : insn.frame.rsi) = c.start | (0x55ull << 32);
        ASSERT_TRUE(bench.deliver(&insn.frame, EXIT_IOIO));
        EXPECT_EQ(only_exit().exit_info_2, c.count);
        std::vector<std::pair<u64, u64>> expected;
        for (u64 address : c.addresses) expected.emplace_back(address, c.size);
        // This compares order and width as well as addresses: there must be one access of the full
        // size per element.
        EXPECT_EQ(memory.accesses, expected);
        if (c.in) {
            for (u64 i = 0; i < c.count; i++) {
                SCOPED_TRACE(i);
                EXPECT_EQ(std::memcmp(memory.at(c.addresses[i], c.size), &bytes[i * c.size], c.size), 0);
            }
        } else {
            EXPECT_EQ(hv->string_out_bytes, bytes);
        }
        EXPECT_EQ(c.in ? insn.frame.rdi : insn.frame.rsi, c.index_after);
        EXPECT_EQ(insn.frame.rcx, 0u);
    }
}

// ---- CPUID, RDTSC, RDTSCP -------------------------------------------------

TEST_F(StageTwo, RdtscAndRdtscpTakeTheHypervisorsClock) {
    // The temporary guard switches faulting on and off again within this condition; it only finds
    // out whether the system allows it.
    if (!vc_trap_bench::tsc_faulting().available) GTEST_SKIP() << "this system cannot make RDTSC fault";
    u64 rax = 0, rdx = 0, rcx = 0;
    bool rdtsc_done, rdtscp_done;
    {
        // The guard ends before the assertion, so the test framework runs with a working RDTSC.
        // That is why the result is kept in a variable declared outside the block.
        vc_trap_bench::tsc_faulting faulting;
        rdtsc_done = bench.run(EXIT_RDTSC, [&] { asm volatile("rdtsc" : "=a"(rax), "=d"(rdx)); });
    }
    ASSERT_TRUE(rdtsc_done);
    // Both instructions return the counter in two halves, the high one in EDX and the low one in
    // EAX.
    EXPECT_EQ((rdx << 32) | rax, hv->tsc);
    {
        vc_trap_bench::tsc_faulting faulting;
        rdtscp_done = bench.run(EXIT_RDTSCP, [&] { asm volatile("rdtscp" : "=a"(rax), "=d"(rdx), "=c"(rcx)); });
    }
    ASSERT_TRUE(rdtscp_done);
    EXPECT_EQ((rdx << 32) | rax, hv->tsc);
    EXPECT_EQ(rcx, hv->tsc_aux);
    // One frame per instruction proves that each trapped exactly once and that its result came
    // through the handler.
    ASSERT_EQ(bench.frames.size(), 2u);
}

TEST_F(StageTwo, ClockRefusals) {
    struct Case {
        const char* name;
        std::initializer_list<u8> code;
        u64 exit_code;
        u64 status;
        // Writes the hypervisor's reply to the next exit into the GHCB page g. Null queues nothing
        // and leaves its normal behaviour in place.
        std::function<void(u8*)> answer;
    };
    const u64 es = SEV_STATUS_SEV | SEV_STATUS_SEV_ES;
    // 0F 31 is RDTSC and 0F 01 F9 is RDTSCP, so the second and third cases pair an exit code with
    // an instruction it does not belong to.
    const Case cases[] = {
        {"Secure TSC", {0x0f, 0x31}, EXIT_RDTSC, es | SEV_STATUS_SECURE_TSC, nullptr},
        {"exit 0x87 at 0F 01 F8", {0x0f, 0x01, 0xf8}, EXIT_RDTSCP, es, nullptr},
        {"RDTSC exit at RDTSCP", {0x0f, 0x01, 0xf9}, EXIT_RDTSC, es, nullptr},
        {"RDX not returned", {0x0f, 0x31}, EXIT_RDTSC, es,
         [](u8* g) {
             // The 16 bytes at 0x3f0 are the page's valid bitmap, with one bit per 8-byte field:
             // RAX at 0x1f8 has bit 0x1f8 / 8 = 63, and RDX at 0x310 has bit 98. With bit 63
             // alone, RDX counts as not returned.
             std::memset(g + 0x3f0, 0, 16);
             g[0x3f0 + 63 / 8] |= 1 << (63 % 8);
         }},
        {"RCX not returned by RDTSCP", {0x0f, 0x01, 0xf9}, EXIT_RDTSCP, es,
         [](u8* g) {
             std::memset(g + 0x3f0, 0, 16);
             g[0x3f0 + 63 / 8] |= 1 << (63 % 8);
             // Bit 98 adds RDX, but bit 97 for RCX at 0x308 stays clear, and RDTSCP also has to
             // deliver TSC_AUX in RCX.
             g[0x3f0 + 98 / 8] |= 1 << (98 % 8);
         }},
        {"hypervisor error", {0x0f, 0x31}, EXIT_RDTSC, es, [](u8* g) { g[0x398] = 2; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        // This must follow SetUp, which sets the status itself and would undo the extra bit of the
        // Secure TSC case.
        memory_encryption_status = c.status;
        if (c.answer) hv->next_exit_answers.push_back(c.answer);
        built_instruction insn(c.code);
        EXPECT_FALSE(bench.deliver(&insn.frame, c.exit_code));
        // This check is fatal because the next line dereferences the termination, which must exist
        // by then.
        ASSERT_TRUE(hv->terminated);
        EXPECT_EQ(*hv->terminated, (sev_sim::termination{0, 0}));
    }
}

TEST_F(StageTwo, CpuidFromThePageWithFixUpsOrWholeFromTheHypervisor) {
    if (!vc_trap_bench::cpuid_faulting().available) GTEST_SKIP() << "this processor cannot make CPUID fault";
    hv->cpuid[1] = {0x11, 0x0a000000, 0x33, 0x200};
    // Without a CPUID page the hypervisor's 64-bit registers come back whole.
    hv->next_exit_answers.push_back([](u8* g) {
        // These are the fields of RAX, RCX, RDX and RBX. Each value ends in its own offset, so
        // mixed-up registers show, and has upper bits that a 32-bit copy would lose.
        for (u32 off : {0x1f8u, 0x308u, 0x310u, 0x318u}) {
            u64 v = 0xaaaa000000000000ull | off;
            std::memcpy(g + off, &v, 8);
        }
        // Marks the fields as valid and zeroes both exit information fields, so the handler sees a
        // successful exit.
        std::memset(g + 0x3f0, 0xff, 16);
        std::memset(g + 0x398, 0, 16);
    });
    u64 rax = 1, rbx = 0, rcx = 0, rdx = 0;
    // The guard lives inside the lambda, so CPUID works normally again by the time the
    // expectations run.
    auto trapped_cpuid = [&] {
        vc_trap_bench::cpuid_faulting faulting;
        return bench.run(EXIT_CPUID, [&] { asm volatile("cpuid" : "+a"(rax), "=b"(rbx), "+c"(rcx), "=d"(rdx)); });
    };
    ASSERT_TRUE(trapped_cpuid());
    EXPECT_EQ(rax, 0xaaaa0000000001f8u);
    EXPECT_EQ(rbx, 0xaaaa000000000318u);
    EXPECT_EQ(rcx, 0xaaaa000000000308u);
    EXPECT_EQ(rdx, 0xaaaa000000000310u);

    // With a page: its values, the APIC id and APIC bit from the
    // hypervisor, upper halves clear.
    sev_sim::firmware_cpuid_page page;
    page.add({0, 0, 0, 0, 0xd, 0, 0, 0});
    // The page has a zero top byte in EBX and a clear bit 9 in EDX, so both can be filled only by
    // the hypervisor: 0x00ff0800 | 0x0a000000 = 0x0aff0800. The hypervisor's 0x11 and 0x33 for EAX
    // and ECX must not show.
    page.add({1, 0, 0, 0, 0x00a00f11, 0x00ff0800, 0x7ed8320b, 0x178bf9ff & ~0x200u});
    cpuid_table_install(page.data(), 4096);
    rax = 1, rcx = 0;
    ASSERT_TRUE(trapped_cpuid());
    EXPECT_EQ(rax, 0x00a00f11u);
    EXPECT_EQ(rbx, 0x0aff0800u);
    EXPECT_EQ(rcx, 0x7ed8320bu);
    EXPECT_EQ(rdx, 0x178bf9ffu | 0x200);
}

TEST_F(StageTwo, RefusedExceptionsEndTheGuestWithReasonZero) {
    struct Case {
        const char* name;
        std::initializer_list<u8> code;
        u64 exit_code;
    };
    // 0x4e is 0x40 + 14, an intercepted page fault. Fifteen prefixes use up the longest
    // instruction the processor allows, so there is no room left for an opcode.
    const Case cases[] = {
        {"#PF intercept", {0x0f, 0xa2}, 0x4e},
        {"MSR exit", {0x0f, 0x32}, 0x7c},
        {"CPUID exit at another opcode", {0x0f, 0x31}, EXIT_CPUID},
        {"port exit at a non-port opcode", {0x90}, EXIT_IOIO},
        {"fifteen prefixes and no opcode",
         {0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66}, EXIT_IOIO},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        built_instruction insn(c.code);
        EXPECT_FALSE(bench.deliver(&insn.frame, c.exit_code));
        ASSERT_TRUE(hv->terminated);
        EXPECT_EQ(*hv->terminated, (sev_sim::termination{0, 0}));
    }
}

TEST_F(StageTwo, ExceptionExitsEndTheGuestBeforeTheInstructionIsRead) {
    // An intercepted exception (0x40 + vector) may come from an instruction
    // that cannot be read, a #PF at RIP for one: its bytes are not touched.
    struct Case {
        u64 exit_code;
        bool read;
    };
    // 0x40 and 0x5f are the two ends of the exception range. 0x7c lies outside it and is refused
    // only after its bytes were read, which also proves that the probe notices reads.
    for (const Case c : {Case{0x40, false}, Case{0x5f, false}, Case{0x7c, true}}) {
        SCOPED_TRACE(c.exit_code);
        SetUp();
        memory_probe probe;
        boot_register_frame frame = {};
        frame.rip = probe.address();
        EXPECT_FALSE(bench.deliver(&frame, c.exit_code));
        ASSERT_TRUE(hv->terminated);
        EXPECT_EQ(*hv->terminated, (sev_sim::termination{0, 0}));
        EXPECT_EQ(!probe.offsets_read().empty(), c.read);
    }
}

TEST_F(StageTwo, CpuidRefusals) {
    struct Case {
        const char* name;
        u32 leaf, subleaf;
        bool with_page;
        std::function<void(u8*)> answer;
    };
    const Case cases[] = {
        // Leaf 0xD.1 of a page whose 0xD.1 has neither XSAVEC nor XSAVES:
        // the XSAVE size cannot be computed, and the hypervisor is not asked.
        {"XSAVE size", 0xd, 1, true, nullptr},
        {"RDX not returned", 0x2, 0, false,
         [](u8* g) {
             std::memset(g + 0x3f0, 0, 16);
             // These bits mark RAX, RCX and RBX as returned; bit 98 for RDX is the one left out.
             for (u32 bit : {63u, 97u, 99u}) g[0x3f0 + bit / 8] |= u8(1 << (bit % 8));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        if (c.with_page) {
            sev_sim::firmware_cpuid_page page;
            page.add({0, 0, 0, 0, 0xd, 0, 0, 0});
            // The entry for leaf 0xD, subleaf 1 has EAX 1: bit 0 is XSAVEOPT, while bit 1 for
            // XSAVEC and bit 3 for XSAVES are clear.
            page.add({0xd, 1, 1, 0, 0x1, 0, 0, 0});
            cpuid_table_install(page.data(), 4096);
        }
        if (c.answer) hv->next_exit_answers.push_back(c.answer);
        built_instruction insn({0x0f, 0xa2});
        insn.frame.rax = c.leaf;
        insn.frame.rcx = c.subleaf;
        EXPECT_FALSE(bench.deliver(&insn.frame, EXIT_CPUID));
        ASSERT_TRUE(hv->terminated);
        EXPECT_EQ(*hv->terminated, (sev_sim::termination{0, 0}));
        if (c.with_page) {
            EXPECT_TRUE(hv->exits.empty());
        }
    }
}

TEST_F(StageTwo, RdmsrTrapsAndIsRefused) {
    u64 rcx = 0x10, rax = 0, rdx = 0;
    // The handler ends the guest inside the signal handler, so run returns false through the jump
    // out of it, and the asm statement does not complete.
    EXPECT_FALSE(bench.run(0x7c, [&] { asm volatile("rdmsr" : "=a"(rax), "=d"(rdx) : "c"(rcx)); }));
    ASSERT_TRUE(hv->terminated);
    EXPECT_EQ(*hv->terminated, (sev_sim::termination{0, 0}));
}

TEST_F(StageTwo, HypervisorAnswersThatCannotBeUsedEndTheGuest) {
    struct Case {
        const char* name;
        std::function<void(u8*)> answer;
    };
    const Case cases[] = {
        {"error", [](u8* g) {
             u64 info1 = 2;
             std::memcpy(g + 0x398, &info1, 8);
         }},
        {"#GP to forward", [](u8* g) {
             // A 1 in the first field asks the guest to raise the exception described in the
             // second: 0x80000b0d has the valid bit 31, the error code bit 11, type 3 and vector
             // 13. The handler must end the guest instead of forwarding it.
             u64 info1 = 1, info2 = 0x80000b0d;
             std::memcpy(g + 0x398, &info1, 8);
             std::memcpy(g + 0x3a0, &info2, 8);
         }},
        {"IN value not returned", [](u8* g) {
             // The exit reports no error, but no field is marked valid either, so the value for AL
             // must not be taken from the page.
             std::memset(g + 0x3f0, 0, 16);
             std::memset(g + 0x398, 0, 16);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        hv->next_exit_answers.push_back(c.answer);
        built_instruction insn({0xec});  // in al, dx
        EXPECT_FALSE(bench.deliver(&insn.frame, EXIT_IOIO));
        ASSERT_TRUE(hv->terminated);
        EXPECT_EQ(*hv->terminated, (sev_sim::termination{0, 0}));
    }
}

TEST_F(StageTwo, NoGhcbPageNoEmulation) {
    // A failing identity map operation leaves the handler without a GHCB page to share with the
    // hypervisor.
    fake_identity_map::map().clear_result = -12;
    built_instruction insn({0xec});
    EXPECT_FALSE(bench.deliver(&insn.frame, EXIT_IOIO));
    EXPECT_EQ(*hv->terminated, (sev_sim::termination{0, 0}));
    // The guest is terminated although no page exit was made, so the request does not depend on
    // the page that could not be set up.
    EXPECT_TRUE(hv->exits.empty());
}

// ---- Stage 1 ----------------------------------------------------------------

class StageOne : public SevGuest {
protected:
    // This handler has no GHCB page, so its tests look at the MSR protocol log where the other
    // stage looks at page exits. SetUp is the base fixture's own.
    vc_trap_bench bench{vc_handler_without_ghcb};
};

TEST_F(StageOne, CpuidThroughTheMsrProtocolWithItsSevChecks) {
    struct Case {
        u32 leaf;
        cpuid_regs answer;
        bool accepted;
    };
    // Leaf 0x80000000 must reach 0x8000001f, so 0x80000008 is refused. Leaf 0x8000001f must have
    // the SEV bit, bit 1 of EAX: 0x1 has only bit 0 and is refused, 0x3 passes.
    const Case cases[] = {
        {0x80000000, {0x80000008, 0, 0, 0}, false},
        {0x80000000, {0x8000001f, 1, 2, 3}, true},
        {0x8000001f, {0x1, 0x33, 0, 0}, false},
        {0x8000001f, {0x3, 0x33, 0, 0}, true},
        {0x1, {0x00a00f11, 0x800, 0x7ed8320b, 0x178bf9ff}, true},
    };
    for (const Case& c : cases) {
        // Gives each case its own label although leaves repeat. The doubling wraps in 32 bits, so
        // leaf 0x80000000 gives 0 when refused and 1 when accepted, and leaf 0x8000001f gives 62
        // and 63.
        SCOPED_TRACE(c.leaf * 2 + c.accepted);
        SetUp();
        hv->cpuid[c.leaf] = c.answer;
        built_instruction insn({0x0f, 0xa2});
        // CPUID takes its leaf from EAX, so the set bits above must be ignored. They must also be
        // gone afterwards, since the result fills RAX with a zero upper half.
        insn.frame.rax = 0xffffffff00000000ull | c.leaf;
        u64 rip = insn.frame.rip;
        EXPECT_EQ(bench.deliver(&insn.frame, EXIT_CPUID), c.accepted);
        if (!c.accepted) {
            EXPECT_EQ(*hv->terminated, (sev_sim::termination{0, 0}));
            continue;
        }
        EXPECT_EQ(insn.frame.rip, rip + 2);
        EXPECT_EQ(insn.frame.rax, c.answer.eax);
        EXPECT_EQ(insn.frame.rbx, c.answer.ebx);
        EXPECT_EQ(insn.frame.rcx, c.answer.ecx);
        EXPECT_EQ(insn.frame.rdx, c.answer.edx);
    }
}

TEST_F(StageOne, FailedMsrProtocolCpuidEndsTheGuest) {
    // Without a CPUID page the MSR protocol answers; a wrong response code
    // (-5) or a subleaf it cannot carry (-22) leaves no answer to use.
    struct Case {
        const char* name;
        u32 leaf, subleaf;
        // Leaf 1 is asked once and refused; subleaf 1 is turned down before a request is sent.
        // With the termination itself the log then holds 2 entries and 1 entry.
        size_t exchanges;
    };
    const Case cases[] = {
        {"leaf 1 refused", 0x1, 0, 1},
        {"leaf 7 subleaf 1", 0x7, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        hv->refused_cpuid_leaves.insert(0x1);
        built_instruction insn({0x0f, 0xa2});
        insn.frame.rax = c.leaf;
        insn.frame.rcx = c.subleaf;
        u64 rip = insn.frame.rip;
        EXPECT_FALSE(bench.deliver(&insn.frame, EXIT_CPUID));
        ASSERT_TRUE(hv->terminated);
        EXPECT_EQ(*hv->terminated, (sev_sim::termination{0, 0}));
        // The exchanges before the termination request.
        EXPECT_EQ(hv->msr_log.size(), c.exchanges + 1);
        // RIP stays on the CPUID instruction: a refused instruction is not stepped over.
        EXPECT_EQ(insn.frame.rip, rip);
    }
}

TEST_F(StageOne, OnlyCpuidIsServed) {
    struct Case {
        const char* name;
        std::initializer_list<u8> code;
        u64 exit_code;
    };
    // A 0x66 in front of 0F A2 is enough for a refusal, although the processor would still run it
    // as CPUID.
    const Case cases[] = {
        {"CPUID behind a prefix", {0x66, 0x0f, 0xa2}, EXIT_CPUID},
        {"port exit", {0xec}, EXIT_IOIO},
        {"RDTSC", {0x0f, 0x31}, EXIT_RDTSC},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        built_instruction insn(c.code);
        EXPECT_FALSE(bench.deliver(&insn.frame, c.exit_code));
        EXPECT_EQ(*hv->terminated, (sev_sim::termination{0, 0}));
    }
}

TEST_F(StageOne, CpuidFromThePageOnARealTrap) {
    if (!vc_trap_bench::cpuid_faulting().available) GTEST_SKIP() << "this processor cannot make CPUID fault";
    sev_sim::firmware_cpuid_page page;
    // The page reports 0x80000021 as the highest extended leaf, above the 0x8000001f that the SEV
    // check asks for, so the answer is accepted.
    page.add({0x80000000, 0, 0, 0, 0x80000021, 0x1111, 0x2222, 0x3333});
    cpuid_table_install(page.data(), 4096);
    u64 rax = 0x80000000, rbx = 0, rcx = 0, rdx = 0;
    bool completed;
    {
        vc_trap_bench::cpuid_faulting faulting;
        completed = bench.run(EXIT_CPUID, [&] { asm volatile("cpuid" : "+a"(rax), "=b"(rbx), "+c"(rcx), "=d"(rdx)); });
    }
    ASSERT_TRUE(completed);
    EXPECT_EQ(rax, 0x80000021u);
    EXPECT_EQ(rbx, 0x1111u);
    EXPECT_EQ(rcx, 0x2222u);
    EXPECT_EQ(rdx, 0x3333u);
    // An empty log shows that the values came from the page and that the hypervisor was not asked.
    EXPECT_TRUE(hv->msr_log.empty());
}

}  // namespace
