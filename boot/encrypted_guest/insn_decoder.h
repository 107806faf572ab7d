// Table-driven x86 instruction decoder for the #VC handler: prefixes (the
// two hypervisor emulation-prefix signatures, legacy, REX, REX2, VEX, EVEX,
// XOP), opcode with escapes and groups, ModRM, SIB, displacement and
// immediates, in 64-bit or 32-bit mode, never reading past the buffer it is
// given and never more than 15 bytes.
//
// Decoding is lazy: asking for a later field decodes the earlier ones first,
// and each field is decoded at most once.
#pragma once

#include "boot/core/types.h"

// Results of the decoding steps.
constexpr int INSN_OK = 0;
constexpr int INSN_ERR_TRUNCATED = -61;  // the buffer ended before the field
constexpr int INSN_ERR_INVALID = -22;    // invalid or incomplete instruction

constexpr int INSN_MAX_LENGTH = 15;

// Decoding modes of decode_instruction.
constexpr int INSN_MODE_32 = 0;
constexpr int INSN_MODE_64 = 1;
constexpr int INSN_MODE_STUB = 2;  // the stub's own mode: 64-bit

// One decoded field: its value (also addressed as four bytes), whether it has
// been decoded, and how many bytes it took.
struct decoded_field {
    union {
        s32 value;
        u8 bytes[4];
    };
    u8 got;
    u8 count;
};

struct decoded_instruction {
    decoded_field prefix_bytes;  // up to four distinct legacy prefixes, byte 3 the last one
    decoded_field rex_bytes;     // REX (count 1) or D5 and the REX2 payload (count 2)
    decoded_field vex_bytes;     // VEX (2 or 3), XOP (3) or EVEX (4) prefix bytes
    decoded_field opcode_bytes;  // opcode with its escape bytes
    decoded_field modrm_byte;
    decoded_field sib_byte;
    decoded_field displacement;  // sign-extended
    decoded_field immediate_1;   // immediate, low half of 8 bytes, or memory offset
    decoded_field immediate_2;   // high half, far-pointer selector or second byte immediate
    u32 emulation_prefix_length;  // 5 when an emulation-prefix signature was skipped
    u32 attribute;
    u8 operand_size;  // 2, 4 or 8
    u8 address_size;  // 2, 4 or 8
    u8 instruction_length;
    u8 long_mode;
    const u8* buffer_start;
    const u8* buffer_end;
    const u8* next_byte;
};

// ---- Attribute word of one opcode byte ----
constexpr u32 INAT_PREFIX_MASK = 0x1f;  // prefix class, 0 = not a prefix
constexpr u32 INAT_PFX_OPNDSZ = 1;      // 66
constexpr u32 INAT_PFX_REPE = 2;        // F3
constexpr u32 INAT_PFX_REPNE = 3;       // F2
constexpr u32 INAT_PFX_LOCK = 4;        // F0
constexpr u32 INAT_PFX_CS = 5;          // 2E
constexpr u32 INAT_PFX_DS = 6;          // 3E
constexpr u32 INAT_PFX_ES = 7;          // 26
constexpr u32 INAT_PFX_FS = 8;          // 64
constexpr u32 INAT_PFX_GS = 9;          // 65
constexpr u32 INAT_PFX_SS = 10;         // 36
constexpr u32 INAT_PFX_ADDRSZ = 11;     // 67
constexpr u32 INAT_PFX_REX = 12;        // 40-4F
constexpr u32 INAT_PFX_VEX2 = 13;       // C5
constexpr u32 INAT_PFX_VEX3 = 14;       // C4
constexpr u32 INAT_PFX_EVEX = 15;       // 62
constexpr u32 INAT_PFX_REX2 = 16;       // D5
constexpr u32 INAT_PFX_XOP = 17;        // 8F
constexpr u32 INAT_LAST_LEGACY_PREFIX = INAT_PFX_ADDRSZ;

constexpr u32 INAT_ESCAPE_SHIFT = 5;
constexpr u32 INAT_ESCAPE_MASK = 3u << INAT_ESCAPE_SHIFT;  // 1 = 0F, 2 = 0F 38, 3 = 0F 3A
constexpr u32 INAT_GROUP_SHIFT = 7;
constexpr u32 INAT_GROUP_MASK = 0x1fu << INAT_GROUP_SHIFT;
constexpr u32 INAT_IMM_SHIFT = 12;
constexpr u32 INAT_IMM_MASK = 7u << INAT_IMM_SHIFT;
constexpr u32 INAT_IMM_BYTE = 1;
constexpr u32 INAT_IMM_WORD = 2;
constexpr u32 INAT_IMM_DWORD = 3;
constexpr u32 INAT_IMM_QWORD = 4;
constexpr u32 INAT_IMM_PTR = 5;
constexpr u32 INAT_IMM_VWORD32 = 6;
constexpr u32 INAT_IMM_VWORD = 7;
constexpr u32 INAT_MODRM = 1u << 15;
constexpr u32 INAT_FORCE64 = 1u << 16;
constexpr u32 INAT_SCNDIMM = 1u << 17;
constexpr u32 INAT_MOFFSET = 1u << 18;
constexpr u32 INAT_VARIANT = 1u << 19;
constexpr u32 INAT_VEXOK = 1u << 20;
constexpr u32 INAT_VEXONLY = 1u << 21;
constexpr u32 INAT_EVEXONLY = 1u << 22;
constexpr u32 INAT_NOT_INTERPRETED = 3u << 23;
constexpr u32 INAT_OSZ16_66_W0 = 1u << 25;
constexpr u32 INAT_INV64 = 1u << 26;

constexpr u32 inat_escape(u32 attribute) { return (attribute & INAT_ESCAPE_MASK) >> INAT_ESCAPE_SHIFT; }
constexpr u32 inat_group(u32 attribute) { return (attribute & INAT_GROUP_MASK) >> INAT_GROUP_SHIFT; }
constexpr u32 inat_immediate_kind(u32 attribute) { return (attribute & INAT_IMM_MASK) >> INAT_IMM_SHIFT; }
constexpr u32 inat_prefix_class(u32 attribute) { return attribute & INAT_PREFIX_MASK; }

// ---- Table lookups ----
void init_attribute_tables();
u32 opcode_attribute(u8 opcode);
u32 last_prefix_id(u8 prefix);
u32 escape_attribute(u8 opcode, u32 last_prefix, u32 escape_attribute_word);
u32 group_attribute(u8 modrm, u32 last_prefix, u32 group_attribute_word);
u32 vex_attribute(u8 opcode, u32 map, u32 pp);
u32 xop_attribute(u8 opcode, u32 map);

// ---- Decoding ----
void decoder_init(decoded_instruction* insn, const void* buffer, int length, int long_mode);
int decode_instruction(decoded_instruction* insn, const void* buffer, int length, int mode);
int decode_prefixes(decoded_instruction* insn);
int decode_opcode(decoded_instruction* insn);
int decode_modrm(decoded_instruction* insn);
int decode_sib(decoded_instruction* insn);
int decode_displacement(decoded_instruction* insn);
int decode_immediates(decoded_instruction* insn);
int decoded_length(decoded_instruction* insn);
bool rep_prefix_present(decoded_instruction* insn);
bool is_rip_relative(decoded_instruction* insn);
