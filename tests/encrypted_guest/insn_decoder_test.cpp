// Instruction decoder: hand-checked cases for the rules the GNU tools cannot
// judge (REX2 and APX, emulation prefixes, the four-prefix limit, buffer
// limits) and the attribute-table lookups.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "boot/encrypted_guest/insn_decoder.h"
#include "tests/encrypted_guest/exact_buffer.h"

namespace {

// One table row: the bytes to decode and the return code and length they must give. The codes are
// written as numbers: -61 marks a buffer that ends before the instruction does, -22 an input that
// is refused. For a row with either code the length is a filler 0 that check does not compare.
struct DecodeCase {
    const char* what;
    int mode;
    std::vector<u8> bytes;
    int result;
    int length;
};

// Shared fixture. Its decode method is the usual way in: it makes the tight copy and hands over to
// decode_instruction. Tests that need a negative length, a spare tail or the single steps call the
// decoder directly on a local array instead.
class InsnDecoder : public ::testing::Test {
protected:
    // Runs before each test, so within one process the tables are built repeatedly;
    // init_attribute_tables has to give the same tables on a second call. Both the decoding steps
    // and the plain lookups in the last test depend on it.
    void SetUp() override { init_attribute_tables(); }

    // Decodes from a heap copy of exactly the given bytes, so that reading
    // one byte too far is an AddressSanitizer report. The copy is kept while
    // the test looks at the record's pointers.
    int decode(const std::vector<u8>& bytes, int mode, decoded_instruction* insn) {
        // Storing the new copy drops the one from the previous call, so the pointers in a record
        // filled by an earlier decode no longer refer to live memory. A test has to finish with
        // one record's pointers before it decodes again.
        held_ = std::make_unique<exact_buffer>(bytes.data(), bytes.size());
        return decode_instruction(insn, held_->data(), int(bytes.size()), mode);
    }
    void check(const DecodeCase& c) {
        SCOPED_TRACE(c.what);
        decoded_instruction insn;
        EXPECT_EQ(decode(c.bytes, c.mode, &insn), c.result);
        // The length is compared on success only. On a mismatch the trace above names the row,
        // since every row reports from these same two lines.
        if (c.result == 0) EXPECT_EQ(insn.instruction_length, c.length);
    }

    // A member rather than a local of decode, because the record keeps pointers into the copy
    // after decode has returned.
    std::unique_ptr<exact_buffer> held_;
};

// Builds the attribute word that escape_attribute takes as its last argument, with the map number
// in the escape field, so that a lookup in a later map needs no earlier lookup of the escape byte.
u32 escape(u32 map) { return map << INAT_ESCAPE_SHIFT; }

constexpr int M32 = INSN_MODE_32;
constexpr int M64 = INSN_MODE_64;

TEST_F(InsnDecoder, PrefixRules) {
    decoded_instruction insn;
    ASSERT_EQ(decode({0x66, 0x66, 0x66, 0x90}, M64, &insn), 0);
    // The count is of bytes read, not of slots used: three 66 bytes give 3, yet only slot 0 and
    // the last-prefix slot 3 are filled and slot 1 stays 0.
    EXPECT_EQ(insn.prefix_bytes.count, 3);
    EXPECT_EQ(insn.prefix_bytes.bytes[0], 0x66);
    EXPECT_EQ(insn.prefix_bytes.bytes[1], 0);
    EXPECT_EQ(insn.prefix_bytes.bytes[3], 0x66);
    EXPECT_EQ(insn.operand_size, 2) << "repeated 66 toggles once";
    EXPECT_EQ(insn.instruction_length, 4);

    // Four distinct prefixes are recorded; the fifth is taken as the opcode.
    ASSERT_EQ(decode({0x2e, 0x3e, 0x26, 0x64, 0x65, 0x90}, M64, &insn), 0);
    EXPECT_EQ(insn.prefix_bytes.count, 4);
    EXPECT_EQ(insn.opcode_bytes.bytes[0], 0x65);
    // Four prefixes plus 65 as a one-byte opcode make 5; the 90 behind it is not part of the
    // instruction.
    EXPECT_EQ(insn.instruction_length, 5);

    // The last prefix moves to slot 3 and selects the 0F 38 variant.
    ASSERT_EQ(decode({0xf3, 0x66, 0x0f, 0x38, 0xf0, 0x00}, M64, &insn), 0);
    EXPECT_EQ(insn.prefix_bytes.bytes[0], 0xf3);
    // Slot 3 repeats the last prefix while slot 1 still holds it, so the earlier slots keep the
    // order of arrival: F3, 66, then an empty slot 2.
    EXPECT_EQ(insn.prefix_bytes.bytes[1], 0x66);
    EXPECT_EQ(insn.prefix_bytes.bytes[2], 0);
    EXPECT_EQ(insn.prefix_bytes.bytes[3], 0x66);
    // F3 sits in slot 0 here and 66 in slot 3, so the test for a repeat prefix must look beyond
    // the last prefix.
    EXPECT_TRUE(rep_prefix_present(&insn));
    EXPECT_EQ(insn.instruction_length, 6) << "66 0F 38 F0 is MOVBE with ModRM";

    // A repeat of an earlier prefix when slot 3 holds another: they swap.
    ASSERT_EQ(decode({0x2e, 0x3e, 0x26, 0x64, 0x2e, 0x90}, M64, &insn), 0);
    // After four prefixes the slots hold 2E 3E 26 64. The second 2E matches slot 0, so 64 goes
    // there and 2E becomes the last prefix. It needs no new slot, which is why it is accepted
    // where a fifth distinct prefix is not, and the count reaches 5.
    EXPECT_EQ(insn.prefix_bytes.bytes[0], 0x64);
    EXPECT_EQ(insn.prefix_bytes.bytes[3], 0x2e);
    EXPECT_EQ(insn.prefix_bytes.count, 5);

    ASSERT_EQ(decode({0x67, 0x8b, 0x00}, M64, &insn), 0);
    EXPECT_EQ(insn.address_size, 4);
    ASSERT_EQ(decode({0x67, 0x8b, 0x00}, M32, &insn), 0);
    EXPECT_EQ(insn.address_size, 2);
    ASSERT_EQ(decode({0x67, 0x67, 0x8b, 0x00}, M32, &insn), 0);
    EXPECT_EQ(insn.address_size, 2) << "a repeated 67 does not toggle back";
}

TEST_F(InsnDecoder, LengthsOfTellingEncodings) {
    // The rows pair encodings whose length turns on one detail. An moffs address follows the
    // address size, so A0 takes 8, 4 or 2 bytes, while B8 follows the operand size. A 66 before E8
    // shortens the offset in 32-bit mode (1+1+2 = 4) but not in 64-bit mode (1+1+4 = 6). In 32-bit
    // mode C4 00 is LES, but C4 E1, with its top two bits set, starts a VEX prefix. 9A in 64-bit
    // mode returns success with length 1, so a result of 0 does not prove that the processor would
    // run the bytes.
    const DecodeCase cases[] = {
        {"MOV RAX, imm64", M64, {0x48, 0xb8, 1, 2, 3, 4, 5, 6, 7, 8}, 0, 10},
        {"MOV EAX, imm32", M64, {0xb8, 1, 2, 3, 4}, 0, 5},
        {"MOV AX, imm16", M64, {0x66, 0xb8, 1, 2}, 0, 4},
        {"MOV AL, moffs64", M64, {0xa0, 1, 2, 3, 4, 5, 6, 7, 8}, 0, 9},
        {"MOV AL, moffs32 (67)", M64, {0x67, 0xa0, 1, 2, 3, 4}, 0, 6},
        {"MOV AL, moffs32", M32, {0xa0, 1, 2, 3, 4}, 0, 5},
        {"MOV AL, moffs16 (67)", M32, {0x67, 0xa0, 1, 2}, 0, 4},
        {"CALLF invalid in 64-bit mode", M64, {0x9a, 1, 2, 3, 4, 5, 6}, 0, 1},
        {"CALLF ptr16:32", M32, {0x9a, 1, 2, 3, 4, 5, 6}, 0, 7},
        {"CALLF ptr16:16", M32, {0x66, 0x9a, 1, 2, 3, 4}, 0, 6},
        {"ENTER", M64, {0xc8, 1, 2, 3}, 0, 4},
        {"CALL rel32 with 66 in 64-bit mode", M64, {0x66, 0xe8, 1, 2, 3, 4}, 0, 6},
        {"CALL rel16 in 32-bit mode", M32, {0x66, 0xe8, 1, 2}, 0, 4},
        {"PUSH imm16 in 64-bit mode", M64, {0x66, 0x68, 1, 2}, 0, 4},
        {"LES in 32-bit mode", M32, {0xc4, 0x00}, 0, 2},
        {"VEX3 in 32-bit mode", M32, {0xc4, 0xe1, 0x79, 0x6e, 0xc0}, 0, 5},
        {"LDS in 32-bit mode", M32, {0xc5, 0x00}, 0, 2},
        {"BOUND in 32-bit mode", M32, {0x62, 0x00}, 0, 2},
        {"POP Ev, not XOP", M64, {0x8f, 0xc0}, 0, 2},
        {"XOP VPROTB imm", M64, {0x8f, 0xe8, 0x78, 0xc0, 0xc1, 0x05}, 0, 6},
        {"XOP map 10 BEXTR imm32", M64, {0x8f, 0xea, 0x78, 0x10, 0xc0, 1, 2, 3, 4}, 0, 9},
        {"XOP map below 8", M64, {0x8f, 0xe7, 0x78, 0xc0, 0xc1}, -22, 0},
        {"RDTSCP", M64, {0x0f, 0x01, 0xf9}, 0, 3},
        {"CPUID", M64, {0x0f, 0xa2}, 0, 2},
        {"VMGEXIT", M64, {0xf3, 0x0f, 0x01, 0xd9}, 0, 4},
        {"INC EAX in 32-bit mode", M32, {0x40}, 0, 1},
        {"AAD imm8 in 32-bit mode", M32, {0xd5, 0x0a}, 0, 2},
        {"ANDN without VEX", M64, {0x0f, 0x38, 0xf2, 0xc0}, -22, 0},
        {"ANDN with VEX", M64, {0xc4, 0xe2, 0x78, 0xf2, 0xc0}, 0, 5},
        {"VMOVDQU8 without EVEX", M64, {0xc5, 0xfb, 0x6f, 0xc0}, -22, 0},
        {"VMOVDQU8 with EVEX", M64, {0x62, 0xf1, 0x7f, 0x08, 0x6f, 0xc0}, 0, 6},
        {"VEX opcode not allowed with VEX", M64, {0xc5, 0xf8, 0xa2}, -22, 0},
        {"VEX map 7 URDMSR imm32", M64, {0xc4, 0xe7, 0x7b, 0xf8, 0xc0, 1, 2, 3, 4}, 0, 9},
        {"VEX map 7 without a prefix", M64, {0xc4, 0xe7, 0x78, 0xf8, 0xc0, 1, 2, 3, 4}, -22, 0},
        {"VEX map 8 does not exist", M64, {0xc4, 0xe8, 0x78, 0x10, 0xc0}, -22, 0},
        {"VEX group 17 (VPSRLD imm)", M64, {0xc5, 0xf9, 0x72, 0xd0, 0x05}, 0, 5},
        {"VEX group 17 member without VEX form", M64, {0xc5, 0xf9, 0x72, 0xd8, 0x05}, -22, 0},
        {"VLDMXCSR", M64, {0xc5, 0xf8, 0xae, 0x10}, 0, 4},
        {"VEX on FXSAVE", M64, {0xc5, 0xf8, 0xae, 0x00}, -22, 0},
        {"EVEX gather prefetch group", M64, {0x62, 0xf2, 0xfd, 0x49, 0xc6, 0x4c, 0x00, 0x01}, 0, 8},
        {"gather prefetch group with VEX", M64, {0xc4, 0xe2, 0xf9, 0xc6, 0x0c, 0x00}, -22, 0},
    };
    // In the VEX group rows the ModRM byte decides: after 72, D0 selects member 2 and is accepted,
    // while D8 selects member 3 and is refused; after AE, 10 is accepted as member 2 and 00
    // refused as member 0.
    for (const DecodeCase& c : cases) check(c);
}

TEST_F(InsnDecoder, Rex2AndApxMap4) {
    decoded_instruction insn;
    // D5 with M0 set: the next byte is an opcode of the 0F map.
    ASSERT_EQ(decode({0xd5, 0x80, 0xa2}, M64, &insn), 0);
    EXPECT_EQ(insn.rex_bytes.count, 2);
    EXPECT_EQ(insn.instruction_length, 3);
    // Payload 08 sets only W, which widens the immediate of B8 to 8 bytes: 2 + 1 + 8 = 11.
    ASSERT_EQ(decode({0xd5, 0x08, 0xb8, 1, 2, 3, 4, 5, 6, 7, 8}, M64, &insn), 0);
    EXPECT_EQ(insn.operand_size, 8) << "REX2.W";
    EXPECT_EQ(insn.instruction_length, 11);
    ASSERT_EQ(decode({0xd5, 0x10, 0x01, 0xc0}, M64, &insn), 0);
    EXPECT_EQ(insn.instruction_length, 4);
    // The map bit matters for the length. AF in the 0F map has a ModRM byte; 44 asks for a SIB
    // byte and an 8-bit displacement, giving 2 + 1 + 1 + 1 + 1 = 6. In the one-byte map AF is a
    // string instruction without ModRM.
    ASSERT_EQ(decode({0xd5, 0x80, 0xaf, 0x44, 0x24, 0x08}, M64, &insn), 0) << "IMUL Gv,Ev in map 1";
    EXPECT_EQ(insn.instruction_length, 6);

    // Four EVEX bytes, the opcode and ModRM make 6, and the immediate comes on top. The third byte
    // sets its size: for opcode 81, 7D carries the 66 bits and gives 2 bytes (8 in all), 7C gives
    // 4 (10 in all), and FD has W as well, which wins and gives 4 again. For F7 the ModRM member
    // decides: C0 is member 0 with an immediate, D0 is member 2 without one.
    const DecodeCase map4[] = {
        {"ADD r/m64, r64, NDD", M64, {0x62, 0xf4, 0xfc, 0x18, 0x01, 0xc3}, 0, 6},
        {"ADD r/m32 imm8 (83)", M64, {0x62, 0xf4, 0x7c, 0x18, 0x83, 0xc0, 0x05}, 0, 7},
        {"ADD r/m16 imm16 (66 selects 16-bit)", M64, {0x62, 0xf4, 0x7d, 0x18, 0x81, 0xc0, 0x34, 0x12}, 0, 8},
        {"ADD r/m32 imm32", M64, {0x62, 0xf4, 0x7c, 0x18, 0x81, 0xc0, 1, 2, 3, 4}, 0, 10},
        {"ADD r/m64 imm32 (W overrides 66)", M64, {0x62, 0xf4, 0xfd, 0x18, 0x81, 0xc0, 1, 2, 3, 4}, 0, 10},
        {"TEST r/m16 imm16 (F7 /0)", M64, {0x62, 0xf4, 0x7d, 0x08, 0xf7, 0xc0, 0x34, 0x12}, 0, 8},
        {"NOT r/m32 (F7 /2)", M64, {0x62, 0xf4, 0x7c, 0x18, 0xf7, 0xd0}, 0, 6},
        {"SHL r/m32 imm8 (C1 /4)", M64, {0x62, 0xf4, 0x7c, 0x18, 0xc1, 0xe0, 0x03}, 0, 7},
        {"IMUL imm16", M64, {0x62, 0xf4, 0x7d, 0x18, 0x69, 0xc0, 1, 2}, 0, 8},
        {"map 4 only with EVEX", M64, {0xc4, 0xe4, 0x78, 0x01, 0xc0}, -22, 0},
        {"unassigned map 4 opcode", M64, {0x62, 0xf4, 0x7c, 0x18, 0x04, 0xc0}, -22, 0},
    };
    for (const DecodeCase& c : map4) check(c);
    // Decoded once more because check drops its record, and the operand size and immediate have to
    // be read from it. The bytes 34 12 are little-endian, hence 0x1234.
    ASSERT_EQ(decode({0x62, 0xf4, 0x7d, 0x18, 0x81, 0xc0, 0x34, 0x12}, M64, &insn), 0);
    EXPECT_EQ(insn.operand_size, 2);
    EXPECT_EQ(insn.immediate_1.value, 0x1234);
    EXPECT_EQ(insn.immediate_1.count, 2);
}

TEST_F(InsnDecoder, EvexAndVexWidthBits) {
    decoded_instruction insn;
    // W is bit 7 of the third EVEX byte: 85 has it set, so the size is 8. The next case has 05
    // there and sets bit 7 only in the fourth byte, which must not count. Both carry the 66 bits
    // too, yet in map 1 these do not shrink the size to 2 as they do in map 4.
    ASSERT_EQ(decode({0x62, 0xf1, 0x85, 0x08, 0x58, 0xc0}, M64, &insn), 0);
    EXPECT_EQ(insn.operand_size, 8);
    ASSERT_EQ(decode({0x62, 0xf1, 0x05, 0x80, 0x58, 0xc0}, M64, &insn), 0);
    EXPECT_EQ(insn.operand_size, 4);
    ASSERT_EQ(decode({0xc4, 0xe2, 0xf8, 0xf2, 0xc0}, M64, &insn), 0);
    EXPECT_EQ(insn.operand_size, 8) << "VEX.W";
    ASSERT_EQ(decode({0xc4, 0xe2, 0xf8, 0xf2, 0xc0}, M32, &insn), 0);
    EXPECT_EQ(insn.operand_size, 4) << "VEX.W counts only in 64-bit mode";
    ASSERT_EQ(decode({0xc5, 0xf9, 0x6e, 0xc0}, M64, &insn), 0);
    EXPECT_EQ(insn.vex_bytes.count, 2);
    // F9 with bit 7 cleared is 79. In the three-byte form that position is W, but in the two-byte
    // form it is a register bit, so clearing it keeps readers of this slot from seeing a W that is
    // not there.
    EXPECT_EQ(insn.vex_bytes.bytes[2], 0x79) << "byte 1 without its top bit";
}

TEST_F(InsnDecoder, FieldValuesAreSignExtended) {
    decoded_instruction insn;
    // ModRM 44 asks for a SIB byte and an 8-bit displacement; F0 read as signed is -16.
    ASSERT_EQ(decode({0x8b, 0x44, 0x24, 0xf0}, M64, &insn), 0);
    EXPECT_EQ(insn.sib_byte.count, 1);
    EXPECT_EQ(insn.displacement.value, -16);
    EXPECT_EQ(insn.displacement.count, 1);
    // ModRM 04 with SIB 25 has no base register, so a 32-bit displacement follows although the mod
    // bits are 0.
    ASSERT_EQ(decode({0x8b, 0x04, 0x25, 0x00, 0x00, 0x00, 0x80}, M64, &insn), 0);
    EXPECT_EQ(insn.displacement.value, s32(0x80000000u));
    EXPECT_EQ(insn.displacement.count, 4);
    ASSERT_EQ(decode({0x67, 0x8b, 0x06, 0xfe, 0xff}, M32, &insn), 0) << "16-bit absolute";
    EXPECT_EQ(insn.displacement.value, -2);
    EXPECT_EQ(insn.instruction_length, 5);
    // With 16-bit addressing, rm 4 names a register and not a SIB byte. The three bytes are
    // therefore complete; a decoder that still looked for a SIB byte would run out of buffer.
    ASSERT_EQ(decode({0x67, 0x8b, 0x04}, M32, &insn), 0) << "no SIB with 16-bit addressing";
    EXPECT_EQ(insn.sib_byte.count, 0);
    ASSERT_EQ(decode({0x6a, 0x80}, M64, &insn), 0);
    EXPECT_EQ(insn.immediate_1.value, -128);
    ASSERT_EQ(decode({0x48, 0xb8, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}, M64, &insn), 0);
    // A 64-bit immediate is split, low half in the first field and high half in the second. The
    // casts compare bit patterns, whatever the sign of the stored halves.
    EXPECT_EQ(u32(insn.immediate_1.value), 0x55667788u);
    EXPECT_EQ(u32(insn.immediate_2.value), 0x11223344u);
    EXPECT_TRUE(insn.immediate_2.got);
    // ENTER has two separate immediates, 16 bits (0x0010) and then 8 bits, and the second is
    // sign-extended as well, so FF reads as -1.
    ASSERT_EQ(decode({0xc8, 0x10, 0x00, 0xff}, M64, &insn), 0);
    EXPECT_EQ(insn.immediate_1.value, 0x10);
    EXPECT_EQ(insn.immediate_2.value, -1);
    EXPECT_EQ(insn.immediate_2.count, 1);
}

// Operand-size immediates (MOV r, imm) settle the second immediate whatever
// the operand size; other immediates leave it alone unless they fill it.
TEST_F(InsnDecoder, SecondImmediateIsMarkedGotWhereItsKindSettlesIt) {
    // A second immediate that is marked got with a count of 0 has been settled as absent. Callers
    // who want to know whether bytes were read must look at the count.
    struct Case {
        const char* what;
        int mode;
        std::vector<u8> bytes;
        bool second_got;
        int second_count;
    };
    const Case cases[] = {
        {"MOV AX, imm16", M64, {0x66, 0xb8, 1, 2}, true, 0},
        {"MOV EAX, imm32", M64, {0xb8, 1, 2, 3, 4}, true, 0},
        {"MOV RAX, imm64", M64, {0x48, 0xb8, 1, 2, 3, 4, 5, 6, 7, 8}, true, 4},
        {"MOV AX, imm16 in 32-bit mode", M32, {0x66, 0xb8, 1, 2}, true, 0},
        {"MOV EAX, imm32 in 32-bit mode", M32, {0xb8, 1, 2, 3, 4}, true, 0},
        {"CALLF ptr16:32", M32, {0x9a, 1, 2, 3, 4, 5, 6}, true, 2},
        {"MOV AL, moffs32", M32, {0xa0, 1, 2, 3, 4}, true, 0},
        {"PUSH imm8", M64, {0x6a, 0x80}, false, 0},
        {"PUSH imm32", M64, {0x68, 1, 2, 3, 4}, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        decoded_instruction insn;
        ASSERT_EQ(decode(c.bytes, c.mode, &insn), 0);
        // Each row holds exactly one instruction, so the vector's size is the expected length.
        EXPECT_EQ(insn.instruction_length, c.bytes.size());
        EXPECT_TRUE(insn.immediate_1.got);
        EXPECT_EQ(bool(insn.immediate_2.got), c.second_got);
        EXPECT_EQ(insn.immediate_2.count, c.second_count);
    }
}

TEST_F(InsnDecoder, EmulationPrefixSignatures) {
    // A signature is 0F 0B plus three letters. When it matches, these five bytes are skipped and
    // CPUID follows, 5 + 2 = 7. One wrong letter leaves 0F 0B as a complete two-byte instruction.
    // A whole signature at the end of the buffer has been consumed as a prefix, so what is missing
    // is the opcode, hence -61.
    const DecodeCase cases[] = {
        {"xen signature before CPUID", M64, {0x0f, 0x0b, 'x', 'e', 'n', 0x0f, 0xa2}, 0, 7},
        {"hqx signature before CPUID", M64, {0x0f, 0x0b, 'h', 'q', 'x', 0x0f, 0xa2}, 0, 7},
        {"other letters: plain UD2", M64, {0x0f, 0x0b, 'x', 'e', 'm', 0x0f, 0xa2}, 0, 2},
        // A signature cut off by the end of the buffer is no prefix: the
        // bytes are UD2 and the decoder never skips past the end.
        {"xen cut after four bytes", M64, {0x0f, 0x0b, 'x', 'e'}, 0, 2},
        {"hqx cut after three bytes", M64, {0x0f, 0x0b, 'h'}, 0, 2},
        {"signature with nothing after it", M64, {0x0f, 0x0b, 'x', 'e', 'n'}, -61, 0},
    };
    for (const DecodeCase& c : cases) check(c);
    decoded_instruction insn;
    ASSERT_EQ(decode({0x0f, 0x0b, 'x', 'e', 'n', 0x0f, 0xa2}, M64, &insn), 0);
    EXPECT_EQ(insn.emulation_prefix_length, 5u);
    EXPECT_EQ(insn.opcode_bytes.bytes[0], 0x0f);
    EXPECT_EQ(insn.opcode_bytes.bytes[1], 0xa2);
    // The record still holds 5 from the decode above, so this also shows that a new decode resets
    // the prefix length.
    ASSERT_EQ(decode({0x0f, 0x0b, 'x', 'e'}, M64, &insn), 0);
    EXPECT_EQ(insn.emulation_prefix_length, 0u);
}

TEST_F(InsnDecoder, BufferLimits) {
    // The rows stop inside different fields. The 64-bit immediate, for instance, needs 10 bytes
    // and gets 9, and the displacement has 3 of its 4. An empty buffer counts as cut off (-61),
    // not as a bad argument (-22).
    const DecodeCase cases[] = {
        {"empty buffer", M64, {}, -61, 0},
        {"lone 66", M64, {0x66}, -61, 0},
        {"lone REX", M64, {0x48}, -61, 0},
        {"REX2 without payload", M64, {0xd5}, -61, 0},
        {"VEX3 cut", M64, {0xc4, 0xe1}, -61, 0},
        {"EVEX cut", M64, {0x62, 0xf1, 0x7c}, -61, 0},
        {"XOP cut", M64, {0x8f, 0xe8}, -61, 0},
        {"imm64 cut", M64, {0x48, 0xb8, 1, 2, 3, 4, 5, 6, 7}, -61, 0},
        {"disp32 cut", M64, {0x8b, 0x80, 1, 2, 3}, -61, 0},
        {"fifteen prefixes leave no opcode", M64, std::vector<u8>(15, 0x66), -61, 0},
    };
    for (const DecodeCase& c : cases) check(c);

    // Beyond 15 bytes nothing is read: a sixteenth prefix byte is not seen.
    std::vector<u8> long_run(14, 0x2e);
    // Fourteen prefixes and two 90 bytes make sixteen. The first 90 is byte 15, the last one
    // inside the limit, so the instruction just fits and the second 90 stays outside.
    long_run.push_back(0x90);
    long_run.push_back(0x90);
    decoded_instruction insn;
    EXPECT_EQ(decode(long_run, M64, &insn), 0);
    EXPECT_EQ(insn.instruction_length, 15);
    u8 twenty[20] = {0x48, 0xb8, 1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(decode_instruction(&insn, twenty, 20, M64), 0);
    // The end pointer is clamped to 15 bytes although 20 were offered; the instruction itself uses
    // only 10 of them.
    EXPECT_EQ(insn.buffer_end - insn.buffer_start, 15);
    EXPECT_EQ(insn.instruction_length, 10);
}

TEST_F(InsnDecoder, RejectsNegativeLengthAndUnknownMode) {
    u8 bytes[4] = {0x0f, 0xa2, 0, 0};
    decoded_instruction insn;
    // The last value is the smallest int, written as a subtraction because 2147483648 does not fit
    // an int.
    for (int length : {-1, -15, -2147483647 - 1}) {
        SCOPED_TRACE(length);
        // Passing bytes + 2 puts two real bytes, 0F A2, in front of the start. With length -1, a
        // plain start plus length would point back at A2, so the next check would notice the
        // window reaching backwards.
        EXPECT_EQ(decode_instruction(&insn, bytes + 2, length, M64), -22);
        EXPECT_EQ(insn.buffer_end, insn.buffer_start) << "no readable byte, nothing before the buffer";
        EXPECT_EQ(insn.instruction_length, 0);
    }
    // Calling the steps directly skips the argument check of decode_instruction. The negative
    // length then acts as an empty window, and the first step reports -61 instead of -22.
    decoder_init(&insn, bytes, -5, 1);
    EXPECT_EQ(decode_prefixes(&insn), -61);
    // Mode 3 is refused, while INSN_MODE_STUB is accepted and, as the flag below shows, decodes as
    // 64-bit.
    EXPECT_EQ(decode_instruction(&insn, bytes, 2, 3), -22);
    EXPECT_EQ(decode_instruction(&insn, bytes, 2, INSN_MODE_STUB), 0);
    EXPECT_TRUE(insn.long_mode);
}

TEST_F(InsnDecoder, StepsAreLazyAndRunOnce) {
    // F3 prefix, REX.W, opcode 8B, ModRM 05 and a 32-bit displacement: 1 + 1 + 1 + 1 + 4 = 8.
    // ModRM 05 means RIP-relative in 64-bit mode.
    u8 bytes[] = {0xf3, 0x48, 0x8b, 0x05, 0x10, 0x00, 0x00, 0x00};
    decoded_instruction insn;
    decoder_init(&insn, bytes, sizeof bytes, 1);
    EXPECT_EQ(decode_sib(&insn), 0);
    // Asking for the SIB step runs the steps before it. ModRM 05 has no SIB byte, yet the field is
    // marked got: the flag says the step is done, not that a byte was found.
    EXPECT_TRUE(insn.prefix_bytes.got && insn.opcode_bytes.got && insn.modrm_byte.got && insn.sib_byte.got);
    EXPECT_FALSE(insn.displacement.got);
    const u8* after_sib = insn.next_byte;
    EXPECT_EQ(decode_opcode(&insn), 0);
    EXPECT_EQ(insn.next_byte, after_sib) << "earlier fields are not decoded again";
    EXPECT_TRUE(is_rip_relative(&insn));
    EXPECT_TRUE(rep_prefix_present(&insn));
    // Only now are the displacement and the rest decoded, continuing from where the cursor stood.
    EXPECT_EQ(decoded_length(&insn), 0);
    EXPECT_EQ(insn.instruction_length, 8);
    EXPECT_EQ(insn.operand_size, 8);

    // Starting at 48 in 32-bit mode gives a one-byte instruction without ModRM, so the question
    // about RIP has to be answered with no.
    decoder_init(&insn, bytes + 1, sizeof bytes - 1, 0);  // 32-bit mode: 48 is DEC EAX
    EXPECT_FALSE(is_rip_relative(&insn));
    decoder_init(&insn, bytes, 1, 1);
    EXPECT_TRUE(rep_prefix_present(&insn)) << "the prefix is seen even when the rest is cut off";
    // With one byte there is no ModRM to read. The query returns a plain yes or no, so a cut-off
    // instruction reads as false and not as an error.
    EXPECT_FALSE(is_rip_relative(&insn));
}

TEST_F(InsnDecoder, TableLookupsAndTellingEntries) {
    struct Entry {
        u8 opcode;
        u32 attribute;
    };
    // Whole attribute words are compared, so a change to the bit layout or to one of these entries
    // must be carried over here. A value of 0 is a plain opcode with no attributes, such as 90.
    constexpr Entry primary[] = {
        {0x00, 0x00008000}, {0x04, 0x00001000}, {0x05, 0x00006000}, {0x06, 0x04000000}, {0x0f, 0x00000020},
        {0x40, 0x0000000c}, {0x4f, 0x0000000c}, {0x50, 0x00010000}, {0x57, 0x00010000}, {0x62, 0x0000800f},
        {0x66, 0x00000001}, {0x67, 0x0000000b}, {0x80, 0x00009080}, {0x8f, 0x00018111}, {0x9a, 0x04005000},
        {0xa0, 0x00840000}, {0xb8, 0x00007000}, {0xbf, 0x00007000}, {0xc4, 0x0000800e}, {0xc5, 0x0000800d},
        {0xc8, 0x00022000}, {0xd5, 0x00001010}, {0xe4, 0x00801000}, {0xe8, 0x00816000}, {0xf6, 0x00008300},
        {0xf7, 0x00008380}, {0x6c, 0}, {0x6f, 0}, {0x90, 0}, {0xcc, 0},
    };
    for (const Entry& e : primary) EXPECT_EQ(opcode_attribute(e.opcode), e.attribute) << std::hex << int(e.opcode);
    // Only the ModRM and immediate fields are masked out and compared; other attribute bits of
    // these four opcodes may be set.
    for (u8 op : {0xec, 0xed, 0xee, 0xef})
        EXPECT_EQ(opcode_attribute(op) & (INAT_MODRM | INAT_IMM_MASK), 0u);
    // These are second bytes, looked up as if 0F had come before, with prefix id 0 for none.
    constexpr Entry two_byte[] = {{0x00, 0x00008500}, {0x01, 0x00008580}, {0x31, 0x00800000},
                                  {0x38, 0x00000040}, {0x3a, 0x00000060}, {0xa2, 0}};
    for (const Entry& e : two_byte)
        EXPECT_EQ(escape_attribute(e.opcode, 0, escape(1)), e.attribute) << std::hex << int(e.opcode);

    // The ids follow the two-bit prefix field of VEX, 1 for 66, 2 for F3 and 3 for F2, so legacy
    // and VEX forms can share an index. Other prefixes give 0.
    EXPECT_EQ(last_prefix_id(0x66), 1u);
    EXPECT_EQ(last_prefix_id(0xf3), 2u);
    EXPECT_EQ(last_prefix_id(0xf2), 3u);
    EXPECT_EQ(last_prefix_id(0xf0), 0u);
    EXPECT_EQ(last_prefix_id(0x2e), 0u);
    // Map 32 and prefix id 4 are each one past what their five-bit and two-bit fields can hold.
    // They must give 0, the same answer as a table that does not exist, and not index out of
    // range.
    EXPECT_EQ(vex_attribute(0x58, 32, 0), 0u);
    EXPECT_EQ(vex_attribute(0x58, 1, 4), 0u);
    EXPECT_EQ(vex_attribute(0x58, 0, 0), 0u) << "map 0 has no VEX table";
    EXPECT_NE(vex_attribute(0x58, 1, 1) & INAT_VEXOK, 0u);
    EXPECT_EQ(vex_attribute(0xf8, 7, 1), 0u) << "map 7 has no 66 table";
    EXPECT_EQ(xop_attribute(0xc0, 7), 0u);
    EXPECT_EQ(xop_attribute(0xc0, 32), 0u);
    EXPECT_NE(xop_attribute(0xc0, 8) & INAT_VEXOK, 0u);
    EXPECT_EQ(xop_attribute(0xc0, 11), 0u);
    // A group without a table: every member is the opcode itself.
    EXPECT_EQ(group_attribute(0xff, 0, opcode_attribute(0x80)), opcode_attribute(0x80) & ~INAT_GROUP_MASK);
    // TEST in group 6 adds the immediate; F6 /2 (NOT) does not.
    EXPECT_EQ(inat_immediate_kind(group_attribute(0x00, 0, opcode_attribute(0xf6))), INAT_IMM_BYTE);
    // The group member is taken from bits 3 to 5 of the ModRM byte: 0x10 gives 2, while 0x00 above
    // gives 0.
    EXPECT_EQ(inat_immediate_kind(group_attribute(0x10, 0, opcode_attribute(0xf6))), 0u);
}


}  // namespace
