// Attribute tables of the instruction decoder: the published x86 opcode maps
// (Intel's one-byte, 0F, 0F 38 and 0F 3A maps with their mandatory-prefix
// variants, the VEX/EVEX maps including APX's map 4 and AVX512-FP16's maps 5
// and 6, map 7, and AMD's XOP maps 8-10) in the decoder's attribute format.
//
// Only what the decoder needs to find an instruction's length and operand
// size is recorded: prefixes, escapes, groups, ModRM, immediates, 64-bit
// operand size, validity with and without VEX/EVEX/XOP prefixes.
//
// The tables are read-only data. The slots that point at them are filled at
// run time by init_attribute_tables: the stub links without relocations, so
// no address may sit in initialised data.
#include "boot/encrypted_guest/insn_decoder.h"

namespace {

struct opcode_table {
    u32 entry[256];
};
struct group_table {
    u32 entry[8];
};
// An opcode map with its last-prefix variants: none, 66, F3, F2.
struct prefixed_map {
    opcode_table by_prefix[4];
};
struct prefixed_group {
    group_table by_prefix[4];
};

// Shorthands for the attribute bits.
constexpr u32 M = INAT_MODRM;
constexpr u32 IB = INAT_IMM_BYTE << INAT_IMM_SHIFT;
constexpr u32 IW = INAT_IMM_WORD << INAT_IMM_SHIFT;
constexpr u32 ID = INAT_IMM_DWORD << INAT_IMM_SHIFT;
constexpr u32 AP = INAT_IMM_PTR << INAT_IMM_SHIFT;
constexpr u32 IZ = INAT_IMM_VWORD32 << INAT_IMM_SHIFT;
constexpr u32 IV = INAT_IMM_VWORD << INAT_IMM_SHIFT;
constexpr u32 F64 = INAT_FORCE64;
constexpr u32 I64 = INAT_INV64;
constexpr u32 SECOND_IB = INAT_SCNDIMM;
constexpr u32 MOFFS = INAT_MOFFSET;
constexpr u32 VAR = INAT_VARIANT;
constexpr u32 V = INAT_VEXOK;
constexpr u32 VO = INAT_VEXOK | INAT_VEXONLY;
constexpr u32 EO = INAT_VEXOK | INAT_EVEXONLY;
constexpr u32 O16 = INAT_OSZ16_66_W0;
// Rows of the one-byte and 0F maps that APX forbids after REX2 (kept for
// completeness; the decoder does not interpret this bit).
constexpr u32 NO_REX2 = 1u << 23;

constexpr u32 escape(u32 map) { return map << INAT_ESCAPE_SHIFT; }
constexpr u32 group(u32 id) { return id << INAT_GROUP_SHIFT; }

constexpr void set(opcode_table& t, int first, int last, u32 attribute) {
    for (int op = first; op <= last; op++) t.entry[op] = attribute;
}

// One opcode of a prefixed map: the base entry is the no-prefix form and is
// marked as having variants when any prefixed form exists.
constexpr void ops(prefixed_map& m, int first, int last, u32 none, u32 p66 = 0, u32 pf3 = 0, u32 pf2 = 0) {
    u32 variant = (p66 | pf3 | pf2) ? VAR : 0;
    set(m.by_prefix[0], first, last, none | variant);
    set(m.by_prefix[1], first, last, p66);
    set(m.by_prefix[2], first, last, pf3);
    set(m.by_prefix[3], first, last, pf2);
}
constexpr void op(prefixed_map& m, int opcode, u32 none, u32 p66 = 0, u32 pf3 = 0, u32 pf2 = 0) {
    ops(m, opcode, opcode, none, p66, pf3, pf2);
}
// Only a VEX/EVEX form with this prefix: the legacy base stays as it is.
constexpr void vex_form(prefixed_map& m, int opcode, int prefix, u32 attribute) {
    m.by_prefix[prefix].entry[opcode] = attribute;
}

// ---- One-byte map ----
constexpr opcode_table build_primary() {
    opcode_table t{};
    for (int row = 0x00; row <= 0x38; row += 8) {  // ALU rows: Eb,Gb .. Gv,Ev, AL,Ib, eAX,Iz
        set(t, row, row + 3, M);
        t.entry[row + 4] = IB;
        t.entry[row + 5] = IZ;
    }
    const int invalid_in_64bit[] = {0x06, 0x07, 0x0e, 0x16, 0x17, 0x1e, 0x1f, 0x27, 0x2f, 0x37, 0x3f};
    for (int op : invalid_in_64bit) t.entry[op] = I64;
    t.entry[0x0f] = escape(1);
    t.entry[0x26] = INAT_PFX_ES;
    t.entry[0x2e] = INAT_PFX_CS;
    t.entry[0x36] = INAT_PFX_SS;
    t.entry[0x3e] = INAT_PFX_DS;
    set(t, 0x40, 0x4f, INAT_PFX_REX);
    set(t, 0x50, 0x5f, F64);  // PUSH/POP r64
    t.entry[0x60] = I64;      // PUSHA
    t.entry[0x61] = I64;      // POPA
    t.entry[0x62] = M | INAT_PFX_EVEX;  // BOUND outside 64-bit mode
    t.entry[0x63] = M;                  // ARPL / MOVSXD
    t.entry[0x64] = INAT_PFX_FS;
    t.entry[0x65] = INAT_PFX_GS;
    t.entry[0x66] = INAT_PFX_OPNDSZ;
    t.entry[0x67] = INAT_PFX_ADDRSZ;
    // PUSH Iz takes a 16-bit immediate under 66 even in 64-bit mode, so it
    // does not force the 64-bit operand size.
    t.entry[0x68] = IZ;
    t.entry[0x69] = M | IZ;
    t.entry[0x6a] = IB | F64;
    t.entry[0x6b] = M | IB;
    set(t, 0x70, 0x7f, IB | F64 | NO_REX2);  // Jcc Jb
    t.entry[0x80] = M | IB | group(1);
    t.entry[0x81] = M | IZ | group(1);
    t.entry[0x82] = M | IB | group(1) | I64;
    t.entry[0x83] = M | IB | group(1);
    set(t, 0x84, 0x8e, M);  // TEST, XCHG, MOV, MOV Sreg, LEA
    t.entry[0x8f] = M | F64 | group(2) | INAT_PFX_XOP;
    t.entry[0x9a] = AP | I64;  // CALLF
    t.entry[0x9c] = F64;       // PUSHF
    t.entry[0x9d] = F64;       // POPF
    set(t, 0xa0, 0xa3, MOFFS | NO_REX2);
    set(t, 0xa4, 0xaf, NO_REX2);  // string instructions
    t.entry[0xa8] = IB | NO_REX2;
    t.entry[0xa9] = IZ | NO_REX2;
    set(t, 0xb0, 0xb7, IB);
    set(t, 0xb8, 0xbf, IV);  // MOV r, imm (8 bytes with REX.W)
    t.entry[0xc0] = M | IB | group(3);
    t.entry[0xc1] = M | IB | group(3);
    t.entry[0xc2] = IW | F64;  // RET Iw
    t.entry[0xc3] = F64;
    t.entry[0xc4] = M | INAT_PFX_VEX3;  // LES outside 64-bit mode
    t.entry[0xc5] = M | INAT_PFX_VEX2;  // LDS outside 64-bit mode
    t.entry[0xc6] = M | IB | group(4);
    t.entry[0xc7] = M | IZ | group(5);
    t.entry[0xc8] = IW | SECOND_IB;  // ENTER Iw, Ib
    t.entry[0xc9] = F64;             // LEAVE
    t.entry[0xca] = IW;              // RETF Iw
    t.entry[0xcd] = IB;              // INT Ib
    t.entry[0xce] = I64;             // INTO
    set(t, 0xd0, 0xd3, M | group(3));
    t.entry[0xd4] = IB | I64;            // AAM
    t.entry[0xd5] = IB | INAT_PFX_REX2;  // AAD outside 64-bit mode
    set(t, 0xd8, 0xdf, M);               // x87
    set(t, 0xe0, 0xe3, IB | F64 | NO_REX2);  // LOOPcc, JrCXZ
    set(t, 0xe4, 0xe7, IB | NO_REX2);        // IN/OUT imm8
    t.entry[0xe8] = IZ | F64 | NO_REX2;      // CALL Jz
    t.entry[0xe9] = IZ | F64 | NO_REX2;      // JMP Jz
    t.entry[0xea] = AP | I64 | NO_REX2;      // JMPF
    t.entry[0xeb] = IB | F64 | NO_REX2;      // JMP Jb
    set(t, 0xec, 0xef, NO_REX2);             // IN/OUT DX
    t.entry[0xf0] = INAT_PFX_LOCK;
    t.entry[0xf2] = INAT_PFX_REPNE;
    t.entry[0xf3] = INAT_PFX_REPE;
    t.entry[0xf6] = M | group(6);
    t.entry[0xf7] = M | group(7);
    t.entry[0xfe] = M | group(8);
    t.entry[0xff] = M | group(9);
    return t;
}

// ---- Two-byte map (0F), also VEX/EVEX map 1 ----
constexpr prefixed_map build_0f() {
    prefixed_map m{};
    opcode_table& base = m.by_prefix[0];
    base.entry[0x00] = M | group(10);
    base.entry[0x01] = M | group(11);
    set(base, 0x02, 0x03, M);  // LAR, LSL
    base.entry[0x0d] = M | group(12);
    base.entry[0x0f] = M | IB;  // 3DNow!: the suffix byte reads like an immediate
    ops(m, 0x10, 0x11, M | V, M | V, M | V, M | V);  // MOVUPS/PD/SS/SD
    op(m, 0x12, M | V, M | V, M | V, M | V);        // MOVLPS, MOVLPD, MOVSLDUP, MOVDDUP
    op(m, 0x13, M | V, M | V);
    ops(m, 0x14, 0x15, M | V, M | V);                // UNPCKL/H
    op(m, 0x16, M | V, M | V, M | V);               // MOVHPS, MOVHPD, MOVSHDUP
    op(m, 0x17, M | V, M | V);
    base.entry[0x18] = M | group(13);
    base.entry[0x19] = M;
    ops(m, 0x1a, 0x1b, M, M, M, M);  // MPX
    base.entry[0x1c] = M | group(14);
    base.entry[0x1d] = M;
    base.entry[0x1e] = M | group(15);
    base.entry[0x1f] = M;  // NOP Ev
    set(base, 0x20, 0x23, M);  // MOV CRn/DRn
    ops(m, 0x28, 0x29, M | V, M | V);                // MOVAPS/PD
    op(m, 0x2a, M, M, M | V, M | V);                // CVTPI2PS, CVTPI2PD, CVTSI2SS, CVTSI2SD
    op(m, 0x2b, M | V, M | V, M, M);                // MOVNTPS/PD, AMD's MOVNTSS/SD
    ops(m, 0x2c, 0x2d, M, M, M | V, M | V);          // CVT(T)PS2PI .. CVT(T)SD2SI
    ops(m, 0x2e, 0x2f, M | V, M | V);                // (U)COMISS/SD
    set(base, 0x30, 0x35, NO_REX2);                 // WRMSR, RDTSC, RDMSR, RDPMC, SYSENTER, SYSEXIT
    base.entry[0x37] = NO_REX2;                     // GETSEC
    base.entry[0x38] = escape(2);
    base.entry[0x3a] = escape(3);
    set(base, 0x40, 0x4f, M);  // CMOVcc
    const int mask_ops[] = {0x41, 0x42, 0x44, 0x45, 0x46, 0x47, 0x4a, 0x4b};
    for (int k : mask_ops) {  // VEX mask-register operations
        base.entry[k] |= V;
        vex_form(m, k, 1, M | V);
    }
    op(m, 0x50, M | V, M | V);                          // MOVMSKPS/PD
    op(m, 0x51, M | V, M | V, M | V, M | V);            // SQRT
    ops(m, 0x52, 0x53, M | V, 0, M | V);                 // RSQRT, RCP
    ops(m, 0x54, 0x57, M | V, M | V);                    // AND, ANDN, OR, XOR
    ops(m, 0x58, 0x5a, M | V, M | V, M | V, M | V);      // ADD, MUL, CVT
    op(m, 0x5b, M | V, M | V, M | V);                   // CVTDQ2PS, CVTPS2DQ, CVTTPS2DQ
    ops(m, 0x5c, 0x5f, M | V, M | V, M | V, M | V);      // SUB, MIN, DIV, MAX
    ops(m, 0x60, 0x6b, M, M | V);                        // PUNPCK, PACK, PCMPGT
    ops(m, 0x6c, 0x6d, 0, M | V);                        // PUNPCKL/HQDQ
    op(m, 0x6e, M, M | V);                              // MOVD/Q
    op(m, 0x6f, M, M | V, M | V, M | EO);               // MOVQ, MOVDQA, MOVDQU, VMOVDQU8/16
    op(m, 0x70, M | IB, M | IB | V, M | IB | V, M | IB | V);  // PSHUFW/D/HW/LW
    base.entry[0x71] = M | IB | group(16);
    base.entry[0x72] = M | IB | group(17);
    base.entry[0x73] = M | IB | group(18);
    ops(m, 0x74, 0x76, M, M | V);  // PCMPEQ
    base.entry[0x77] = V;         // EMMS, VZEROUPPER/VZEROALL
    // VMREAD/VMWRITE; with a prefix these are EVEX conversions (AMD's SSE4a
    // EXTRQ/INSERTQ share the encodings and are not decoded).
    base.entry[0x78] = M | V;
    base.entry[0x79] = M | V;
    for (int prefix = 1; prefix <= 3; prefix++)
        for (int k = 0x78; k <= 0x7b; k++) vex_form(m, k, prefix, M | EO);
    ops(m, 0x7c, 0x7d, 0, M | V, 0, M | V);       // HADD, HSUB
    op(m, 0x7e, M, M | V, M | V);                // MOVD/Q
    op(m, 0x7f, M, M | V, M | V, M | EO);        // MOVQ, MOVDQA, MOVDQU
    set(base, 0x80, 0x8f, IZ | F64 | NO_REX2);   // Jcc Jz
    set(base, 0x90, 0x9f, M);                    // SETcc
    const int mask_moves[] = {0x90, 0x91, 0x92, 0x93, 0x98, 0x99};
    for (int k : mask_moves) {  // KMOV, KORTEST, KTEST
        base.entry[k] |= V;
        vex_form(m, k, 1, M | V);
    }
    vex_form(m, 0x92, 3, M | V);
    vex_form(m, 0x93, 3, M | V);
    base.entry[0xa0] = F64;  // PUSH FS
    base.entry[0xa1] = F64;  // POP FS
    base.entry[0xa3] = M;
    base.entry[0xa4] = M | IB;
    base.entry[0xa5] = M;
    base.entry[0xa6] = M | group(19);
    base.entry[0xa7] = M | group(20);
    base.entry[0xa8] = F64;  // PUSH GS
    base.entry[0xa9] = F64;  // POP GS
    base.entry[0xab] = M;
    base.entry[0xac] = M | IB;
    base.entry[0xad] = M;
    base.entry[0xae] = M | group(21);
    base.entry[0xaf] = M;
    set(base, 0xb0, 0xb7, M);  // CMPXCHG, LSS, BTR, LFS, LGS, MOVZX
    op(m, 0xb8, 0, 0, M);      // POPCNT
    base.entry[0xb9] = M | group(22);
    base.entry[0xba] = M | IB | group(23);
    base.entry[0xbb] = M;
    ops(m, 0xbc, 0xbd, M, M, M, M);  // BSF/BSR, TZCNT/LZCNT
    set(base, 0xbe, 0xbf, M);       // MOVSX
    set(base, 0xc0, 0xc1, M);       // XADD
    op(m, 0xc2, M | IB | V, M | IB | V, M | IB | V, M | IB | V);  // CMPccPS/PD/SS/SD
    base.entry[0xc3] = M;                                          // MOVNTI
    ops(m, 0xc4, 0xc5, M | IB, M | IB | V);                         // PINSRW, PEXTRW
    op(m, 0xc6, M | IB | V, M | IB | V);                           // SHUFPS/PD
    base.entry[0xc7] = M | group(24);
    op(m, 0xd0, 0, M | V, 0, M | V);     // ADDSUBPD/PS
    ops(m, 0xd1, 0xd5, M, M | V);
    op(m, 0xd6, 0, M | V, M, M);         // MOVQ, MOVQ2DQ, MOVDQ2Q
    ops(m, 0xd7, 0xdf, M, M | V);
    ops(m, 0xe0, 0xe5, M, M | V);
    op(m, 0xe6, 0, M | V, M | V, M | V);  // CVTTPD2DQ, CVTDQ2PD, CVTPD2DQ
    ops(m, 0xe7, 0xef, M, M | V);
    op(m, 0xf0, 0, 0, 0, M | V);          // LDDQU
    ops(m, 0xf1, 0xfe, M, M | V);
    base.entry[0xff] = M;  // UD0
    return m;
}

// ---- Three-byte map 0F 38, also VEX/EVEX map 2 ----
constexpr prefixed_map build_0f38() {
    prefixed_map m{};
    ops(m, 0x00, 0x0b, M, M | V);  // PSHUFB .. PMULHRSW
    ops(m, 0x0c, 0x0f, 0, M | VO);
    op(m, 0x10, 0, M | V, M | EO);  // PBLENDVB / VPSRLVW, VPMOVUSWB
    ops(m, 0x11, 0x12, 0, M | EO, M | EO);
    op(m, 0x13, 0, M | VO, M | EO);  // VCVTPH2PS, VPMOVUSDW
    ops(m, 0x14, 0x15, 0, M | V, M | EO);  // BLENDVPS/PD / VPRORV, VPROLV
    op(m, 0x16, 0, M | VO);
    op(m, 0x17, 0, M | V);  // PTEST
    ops(m, 0x18, 0x1a, 0, M | VO);  // VBROADCAST
    op(m, 0x1b, 0, M | EO);
    ops(m, 0x1c, 0x1e, M, M | V);  // PABS
    op(m, 0x1f, 0, M | EO);
    ops(m, 0x20, 0x25, 0, M | V, M | EO);  // PMOVSX / VPMOVS
    ops(m, 0x26, 0x27, 0, M | EO, M | EO);
    ops(m, 0x28, 0x2a, 0, M | V, M | EO);
    op(m, 0x2b, 0, M | V);
    ops(m, 0x2c, 0x2f, 0, M | VO);  // VMASKMOV
    ops(m, 0x30, 0x35, 0, M | V, M | EO);  // PMOVZX / VPMOV
    op(m, 0x36, 0, M | VO);
    op(m, 0x37, 0, M | V);
    ops(m, 0x38, 0x3a, 0, M | V, M | EO);
    ops(m, 0x3b, 0x41, 0, M | V);
    ops(m, 0x42, 0x44, 0, M | EO);
    ops(m, 0x45, 0x47, 0, M | VO);
    op(m, 0x49, M | VO, M | VO, 0, M | VO);  // AMX tile configuration
    op(m, 0x4b, 0, M | VO, M | VO, M | VO);  // AMX tile load/store
    ops(m, 0x4c, 0x4f, 0, M | EO);
    ops(m, 0x50, 0x51, M | VO, M | VO, M | VO, M | VO);  // AVX-VNNI(-INT8) dot products
    op(m, 0x52, 0, M | VO, M | EO, M | EO);
    op(m, 0x53, 0, M | VO, 0, M | EO);
    ops(m, 0x54, 0x55, 0, M | EO);
    ops(m, 0x58, 0x5a, 0, M | VO);
    op(m, 0x5b, 0, M | EO);
    op(m, 0x5c, 0, 0, M | VO);
    op(m, 0x5e, M | VO, M | VO, M | VO, M | VO);
    ops(m, 0x62, 0x66, 0, M | EO);
    op(m, 0x68, 0, 0, 0, M | EO);
    ops(m, 0x70, 0x71, 0, M | EO);
    op(m, 0x72, 0, M | EO, M | VO, M | EO);  // VPSHRDVW, VCVTNEPS2BF16 (VEX and EVEX), VCVTNE2PS2BF16
    op(m, 0x73, 0, M | EO);
    ops(m, 0x75, 0x77, 0, M | EO);
    ops(m, 0x78, 0x79, 0, M | VO);
    ops(m, 0x7a, 0x7f, 0, M | EO);
    ops(m, 0x80, 0x82, 0, M);  // INVEPT, INVVPID, INVPCID
    op(m, 0x83, 0, M | EO);
    ops(m, 0x88, 0x8b, 0, M | EO);
    op(m, 0x8c, 0, M | VO);
    op(m, 0x8d, 0, M | EO);
    op(m, 0x8e, 0, M | VO);
    op(m, 0x8f, 0, M | EO);
    ops(m, 0x90, 0x93, 0, M | VO);  // gathers
    ops(m, 0x96, 0x99, 0, M | VO);  // FMA 132
    ops(m, 0x9a, 0x9b, 0, M | VO, 0, M | EO);
    ops(m, 0x9c, 0x9f, 0, M | VO);
    ops(m, 0xa0, 0xa3, 0, M | EO);  // scatters
    ops(m, 0xa6, 0xa9, 0, M | VO);  // FMA 213
    ops(m, 0xaa, 0xab, 0, M | VO, 0, M | EO);
    ops(m, 0xac, 0xaf, 0, M | VO);
    op(m, 0xb0, M | VO, M | VO, M | VO, M | VO);  // AVX-NE-CONVERT
    op(m, 0xb1, 0, M | VO, M | VO);
    ops(m, 0xb4, 0xbf, 0, M | VO);  // VPMADD52, FMA 231
    op(m, 0xc4, 0, M | EO);
    m.by_prefix[0].entry[0xc6] = M | group(25) | EO;
    m.by_prefix[0].entry[0xc7] = M | group(26) | EO;
    op(m, 0xc8, M, M | EO);  // SHA1NEXTE / VEXP2PS
    op(m, 0xc9, M);
    ops(m, 0xca, 0xcd, M, M | EO);  // SHA / VRCP28, VRSQRT28
    op(m, 0xcf, 0, M | V);         // GF2P8MULB
    op(m, 0xd8, 0, 0, M);          // Key Locker
    op(m, 0xdb, 0, M | V);         // AESIMC
    ops(m, 0xdc, 0xdf, 0, M | V, M);  // AES / Key Locker
    ops(m, 0xe0, 0xef, 0, M | VO);   // CMPccXADD
    ops(m, 0xf0, 0xf1, M, M, 0, M);  // MOVBE, CRC32
    m.by_prefix[0].entry[0xf2] = M | VO;              // ANDN
    m.by_prefix[0].entry[0xf3] = M | group(27) | VO;  // BMI1 group
    op(m, 0xf5, M | VO, M, M | VO, M | VO);  // BZHI, WRUSS, PEXT, PDEP
    op(m, 0xf6, M, M, M, M | VO);            // WRSS, ADCX, ADOX, MULX
    op(m, 0xf7, M | VO, M | VO, M | VO, M | VO);  // BEXTR, SHLX, SARX, SHRX
    op(m, 0xf8, 0, M, M, M);       // MOVDIR64B, ENQCMDS, ENQCMD
    op(m, 0xf9, M);                // MOVDIRI
    ops(m, 0xfa, 0xfb, 0, 0, M);    // Key Locker
    op(m, 0xfc, M, M, M, M);       // RAO-INT
    return m;
}

// ---- Three-byte map 0F 3A, also VEX/EVEX map 3: every entry has Ib ----
constexpr prefixed_map build_0f3a() {
    prefixed_map m{};
    constexpr u32 MI = M | IB;
    ops(m, 0x00, 0x02, 0, MI | VO);
    op(m, 0x03, 0, MI | EO);
    ops(m, 0x04, 0x06, 0, MI | VO);
    op(m, 0x08, MI | EO, MI | V);  // VRNDSCALEPH / ROUNDPS
    op(m, 0x09, 0, MI | V);
    op(m, 0x0a, MI | EO, MI | V);
    ops(m, 0x0b, 0x0e, 0, MI | V);
    op(m, 0x0f, MI, MI | V);  // PALIGNR
    ops(m, 0x14, 0x17, 0, MI | V);
    ops(m, 0x18, 0x19, 0, MI | VO);
    ops(m, 0x1a, 0x1b, 0, MI | EO);
    op(m, 0x1d, 0, MI | VO);
    ops(m, 0x1e, 0x1f, 0, MI | EO);
    ops(m, 0x20, 0x22, 0, MI | V);
    op(m, 0x23, 0, MI | EO);
    op(m, 0x25, 0, MI | EO);
    ops(m, 0x26, 0x27, MI | EO, MI | EO);
    ops(m, 0x30, 0x33, 0, MI | VO);  // KSHIFT
    ops(m, 0x38, 0x39, 0, MI | VO);
    ops(m, 0x3a, 0x3b, 0, MI | EO);
    ops(m, 0x3e, 0x3f, 0, MI | EO);
    ops(m, 0x40, 0x42, 0, MI | V);
    op(m, 0x43, 0, MI | EO);
    op(m, 0x44, 0, MI | V);  // PCLMULQDQ
    op(m, 0x46, 0, MI | VO);
    ops(m, 0x48, 0x4c, 0, MI | VO);  // VPERMIL2, VBLENDV
    ops(m, 0x50, 0x51, 0, MI | EO);
    ops(m, 0x54, 0x55, 0, MI | EO);
    ops(m, 0x56, 0x57, MI | EO, MI | EO);
    ops(m, 0x5c, 0x5f, 0, MI | VO);  // FMA4
    ops(m, 0x60, 0x63, 0, MI | V);   // PCMPxSTRx
    ops(m, 0x66, 0x67, MI | EO, MI | EO);
    ops(m, 0x68, 0x6f, 0, MI | VO);  // FMA4
    ops(m, 0x70, 0x73, 0, MI | EO);
    ops(m, 0x78, 0x7f, 0, MI | VO);  // FMA4
    op(m, 0xc2, MI | EO, 0, MI | EO);
    op(m, 0xcc, MI);  // SHA1RNDS4
    ops(m, 0xce, 0xcf, 0, MI | V);
    op(m, 0xdf, 0, MI | V);
    op(m, 0xf0, 0, 0, MI, MI | VO);  // HRESET, RORX
    return m;
}

// ---- EVEX map 4: APX's promoted integer instructions. 66 selects 16-bit
// operands (pp = 1 with W = 0), so the 66 table repeats the base. ----
constexpr prefixed_map build_map4() {
    prefixed_map m{};
    opcode_table& t = m.by_prefix[0];
    constexpr u32 E = EO | O16;
    for (int row = 0x00; row <= 0x30; row += 8) set(t, row, row + 3, M | E);  // ADD OR ADC SBB AND SUB XOR
    set(t, 0x38, 0x3b, M | E);       // CCMPscc
    t.entry[0x24] = M | IB | E;      // SHLD Ib
    t.entry[0x2c] = M | IB | E;      // SHRD Ib
    set(t, 0x40, 0x4f, M | E);       // CMOVcc, CFCMOVcc
    set(t, 0x60, 0x61, M | E);       // MOVBE
    t.entry[0x66] = M | EO;          // WRSS
    t.entry[0x69] = M | IZ | E;      // IMUL Iz
    t.entry[0x6b] = M | IB | E;      // IMUL Ib
    t.entry[0x80] = M | IB | group(1) | E;
    t.entry[0x81] = M | IZ | group(1) | E;
    t.entry[0x83] = M | IB | group(1) | E;
    set(t, 0x84, 0x85, M | E);       // CTEST
    t.entry[0x88] = M | E;           // POPCNT
    t.entry[0x8f] = M | EO;          // POP2
    t.entry[0xa5] = M | E;           // SHLD CL
    t.entry[0xad] = M | E;           // SHRD CL
    t.entry[0xaf] = M | E;           // IMUL
    t.entry[0xc0] = M | IB | group(3) | E;
    t.entry[0xc1] = M | IB | group(3) | E;
    set(t, 0xd0, 0xd3, M | group(3) | E);
    set(t, 0xf0, 0xf1, M | E);       // CRC32
    set(t, 0xf4, 0xf5, M | E);       // TZCNT, LZCNT
    t.entry[0xf6] = M | group(6) | E;
    t.entry[0xf7] = M | group(7) | E;
    t.entry[0xf9] = M | EO;          // MOVDIRI
    t.entry[0xfe] = M | group(8) | E;
    t.entry[0xff] = M | group(9) | E;
    m.by_prefix[1] = t;
    m.by_prefix[1].entry[0x65] = M | EO;  // WRUSS
    m.by_prefix[1].entry[0x66] = M | EO;  // ADCX
    m.by_prefix[1].entry[0xf8] = M | EO;  // MOVDIR64B
    m.by_prefix[2].entry[0x66] = M | EO;  // ADOX
    m.by_prefix[2].entry[0xf2] = M | EO;  // INVPCID
    m.by_prefix[2].entry[0xf8] = M | EO;  // ENQCMDS
    m.by_prefix[3].entry[0xf8] = M | EO;  // ENQCMD
    m.by_prefix[2].entry[0xf0] = M | EO;  // INVEPT
    m.by_prefix[2].entry[0xf1] = M | EO;  // INVVPID
    return m;
}

// ---- EVEX maps 5 and 6: AVX512-FP16 ----
constexpr prefixed_map build_map5() {
    prefixed_map m{};
    constexpr u32 E = M | EO;
    opcode_table& none = m.by_prefix[0];
    opcode_table& p66 = m.by_prefix[1];
    opcode_table& pf3 = m.by_prefix[2];
    opcode_table& pf2 = m.by_prefix[3];
    set(pf3, 0x10, 0x11, E);  // VMOVSH
    none.entry[0x1d] = E;     // VCVTSS2SH
    p66.entry[0x1d] = E;      // VCVTPS2PHX
    pf3.entry[0x2a] = E;
    set(pf3, 0x2c, 0x2d, E);
    set(none, 0x2e, 0x2f, E);  // V(U)COMISH
    set(none, 0x51, 0x51, E);
    set(pf3, 0x51, 0x51, E);
    set(none, 0x58, 0x5f, E);  // arithmetic PH
    set(pf3, 0x58, 0x5f, E);   // arithmetic SH
    set(p66, 0x5a, 0x5b, E);
    pf2.entry[0x5a] = E;
    p66.entry[0x6e] = E;  // VMOVW
    set(none, 0x78, 0x79, E);
    set(p66, 0x78, 0x7d, E);
    set(pf3, 0x78, 0x79, E);
    pf2.entry[0x7a] = E;
    pf3.entry[0x7b] = E;
    set(none, 0x7c, 0x7d, E);
    pf3.entry[0x7d] = E;
    pf2.entry[0x7d] = E;
    p66.entry[0x7e] = E;  // VMOVW
    return m;
}

constexpr prefixed_map build_map6() {
    prefixed_map m{};
    constexpr u32 E = M | EO;
    opcode_table& none = m.by_prefix[0];
    opcode_table& p66 = m.by_prefix[1];
    none.entry[0x13] = E;  // VCVTSH2SS
    p66.entry[0x13] = E;   // VCVTPH2PSX
    set(p66, 0x2c, 0x2d, E);
    set(p66, 0x42, 0x43, E);
    set(p66, 0x4c, 0x4f, E);
    set(p66, 0x96, 0x9f, E);
    set(p66, 0xa6, 0xaf, E);
    set(p66, 0xb6, 0xbf, E);
    const int complex_ops[] = {0x56, 0x57, 0xd6, 0xd7};  // complex FMA/MUL, F3 and F2 forms
    for (int prefix = 2; prefix <= 3; prefix++)
        for (int k : complex_ops) m.by_prefix[prefix].entry[k] = E;
    return m;
}

// ---- VEX map 7: URDMSR/UWRMSR with a 32-bit immediate (F3 and F2 only) ----
constexpr prefixed_map build_map7() {
    prefixed_map m{};
    m.by_prefix[2].entry[0xf8] = M | ID | VO;
    m.by_prefix[3].entry[0xf8] = M | ID | VO;
    return m;
}

// ---- XOP maps 8, 9, 10 ----
constexpr opcode_table build_xop8() {
    opcode_table t{};
    constexpr u32 A = M | IB | V;
    const int xop8_ops[] = {0x85, 0x86, 0x87, 0x8e, 0x8f, 0x95, 0x96, 0x97, 0x9e, 0x9f, 0xa2, 0xa3, 0xa6, 0xb6};
    for (int k : xop8_ops) t.entry[k] = A;
    set(t, 0xc0, 0xc3, A);  // VPROT imm
    set(t, 0xcc, 0xcf, A);  // VPCOM
    set(t, 0xec, 0xef, A);  // VPCOMU
    return t;
}

constexpr opcode_table build_xop9() {
    opcode_table t{};
    t.entry[0x01] = M | V | group(28);
    t.entry[0x02] = M | V | group(29);
    t.entry[0x12] = M | V | group(30);
    set(t, 0x80, 0x83, M | V);  // VFRCZ
    set(t, 0x90, 0x9b, M | V);  // VPROT, VPSHL, VPSHA
    const int horizontal_ops[] = {0xc1, 0xc2, 0xc3, 0xc6, 0xc7, 0xcb, 0xd1, 0xd2, 0xd3, 0xd6, 0xd7, 0xdb, 0xe1, 0xe2, 0xe3};
    for (int k : horizontal_ops)
        t.entry[k] = M | V;  // horizontal add/subtract
    return t;
}

constexpr opcode_table build_xop10() {
    opcode_table t{};
    t.entry[0x10] = M | ID | V;              // BEXTR imm32
    t.entry[0x12] = M | ID | V | group(31);  // LWPINS, LWPVAL
    return t;
}

// ---- Groups (ModRM reg field) ----
constexpr group_table entries(u32 e0, u32 e1, u32 e2, u32 e3, u32 e4, u32 e5, u32 e6, u32 e7) {
    return group_table{{e0, e1, e2, e3, e4, e5, e6, e7}};
}

constexpr opcode_table primary_table = build_primary();
constexpr prefixed_map map_0f = build_0f();
constexpr prefixed_map map_0f38 = build_0f38();
constexpr prefixed_map map_0f3a = build_0f3a();
constexpr prefixed_map map_4 = build_map4();
constexpr prefixed_map map_5 = build_map5();
constexpr prefixed_map map_6 = build_map6();
constexpr prefixed_map map_7 = build_map7();
constexpr opcode_table xop_map_8 = build_xop8();
constexpr opcode_table xop_map_9 = build_xop9();
constexpr opcode_table xop_map_10 = build_xop10();

constexpr group_table empty_group{};
// MOV Eb,Ib / XABORT, MOV Ev,Iz / XBEGIN: the opcode carries the immediate.
constexpr group_table group_4 = empty_group;
constexpr group_table group_5 = empty_group;
constexpr group_table group_6 = entries(IB, IB, 0, 0, 0, 0, 0, 0);  // TEST Eb,Ib
constexpr group_table group_7 = entries(IZ, IZ, 0, 0, 0, 0, 0, 0);  // TEST Ev,Iz
constexpr group_table group_8 = empty_group;                        // INC, DEC
constexpr group_table group_9 = entries(0, 0, F64, 0, F64, 0, F64, 0);  // CALL, JMP, PUSH
constexpr group_table group_10 = entries(0, 0, 0, 0, 0, 0, VAR, 0);     // LKGS (F2)
constexpr group_table group_10_f2 = empty_group;
constexpr group_table group_11 = entries(0, 0, 0, VAR, 0, VAR, 0, VAR);  // VMGEXIT, shadow stack, RMPADJUST (F3)
constexpr group_table group_11_f3 = empty_group;
constexpr group_table group_13 = empty_group;  // prefetch hints
constexpr group_table group_14 = empty_group;  // CLDEMOTE
constexpr group_table group_15 = entries(0, VAR, 0, 0, 0, 0, 0, VAR);  // RDSSP, ENDBR (F3)
constexpr group_table group_15_f3 = empty_group;
constexpr group_table group_16 = entries(0, 0, VAR, 0, VAR, 0, VAR, 0);  // PSRLW, PSRAW, PSLLW imm
constexpr group_table group_16_66 = entries(0, 0, V, 0, V, 0, V, 0);
constexpr group_table group_17 = entries(VAR, VAR, VAR, 0, VAR, 0, VAR, 0);  // VPROR, VPROL, PSRLD, PSRAD, PSLLD
constexpr group_table group_17_66 = entries(V, V, V, 0, V, 0, V, 0);
constexpr group_table group_18 = entries(0, 0, VAR, VAR, 0, 0, VAR, VAR);  // PSRLQ, PSRLDQ, PSLLQ, PSLLDQ
constexpr group_table group_18_66 = entries(0, 0, V, V, 0, 0, V, V);
// FXSAVE .. CLFLUSH; VLDMXCSR/VSTMXCSR take VEX.
constexpr group_table group_21 = entries(VAR, VAR, VAR | V, VAR | V, VAR, VAR, VAR, VAR);
constexpr group_table group_21_66 = empty_group;  // CLWB, CLFLUSHOPT
constexpr group_table group_21_f3 = empty_group;  // RD/WR FS/GS base, PTWRITE, INCSSP, UMONITOR
constexpr group_table group_21_f2 = empty_group;  // UMWAIT
constexpr group_table group_24 = entries(0, 0, 0, 0, 0, 0, VAR, VAR);  // VMPTRLD/VMCLEAR/VMXON, VMPTRST/RDPID
constexpr group_table group_24_66 = empty_group;
constexpr group_table group_24_f3 = empty_group;
constexpr group_table group_25 = entries(0, VAR, VAR, 0, 0, VAR, VAR, 0);  // gather/scatter prefetches
constexpr group_table group_25_66 = entries(0, V, V, 0, 0, V, V, 0);
constexpr group_table group_26 = group_25;
constexpr group_table group_26_66 = group_25_66;
constexpr group_table group_27 = entries(0, V, V, V, 0, 0, 0, 0);    // BLSR, BLSMSK, BLSI
constexpr group_table group_28 = entries(0, V, V, V, V, V, V, V);    // TBM
constexpr group_table group_29 = entries(0, V, 0, 0, 0, 0, V, 0);    // BLCMSK, BLCI
constexpr group_table group_30 = entries(V, V, 0, 0, 0, 0, 0, 0);    // LLWPCB, SLWPCB
constexpr group_table group_31 = entries(V, V, 0, 0, 0, 0, 0, 0);    // LWPINS, LWPVAL

struct attribute_slots {
    const u32* xop[24];
    const u32* vex[32][4];
    const u32* group[32][4];
    const u32* escape[4][4];
};
static_assert(sizeof(attribute_slots) / sizeof(const u32*) == 296);

// Zero-fill data: every slot is NULL (no table) until the tables are set up.
attribute_slots attribute_table_slots;

}  // namespace

namespace {

// Every slot is set by code (RIP-relative addresses), never from a table of
// pointers: such a table would need load-time relocations.
void fill_prefixed(const u32** slots, const prefixed_map& map) {
    for (int prefix = 0; prefix < 4; prefix++) slots[prefix] = map.by_prefix[prefix].entry;
}

void fill_groups(attribute_slots& s) {
    s.group[4][0] = group_4.entry;
    s.group[5][0] = group_5.entry;
    s.group[6][0] = group_6.entry;
    s.group[7][0] = group_7.entry;
    s.group[8][0] = group_8.entry;
    s.group[9][0] = group_9.entry;
    s.group[10][0] = group_10.entry;
    s.group[10][3] = group_10_f2.entry;
    s.group[11][0] = group_11.entry;
    s.group[11][2] = group_11_f3.entry;
    s.group[13][0] = group_13.entry;
    s.group[14][0] = group_14.entry;
    s.group[15][0] = group_15.entry;
    s.group[15][2] = group_15_f3.entry;
    s.group[16][0] = group_16.entry;
    s.group[16][1] = group_16_66.entry;
    s.group[17][0] = group_17.entry;
    s.group[17][1] = group_17_66.entry;
    s.group[18][0] = group_18.entry;
    s.group[18][1] = group_18_66.entry;
    s.group[21][0] = group_21.entry;
    s.group[21][1] = group_21_66.entry;
    s.group[21][2] = group_21_f3.entry;
    s.group[21][3] = group_21_f2.entry;
    s.group[24][0] = group_24.entry;
    s.group[24][1] = group_24_66.entry;
    s.group[24][2] = group_24_f3.entry;
    s.group[25][0] = group_25.entry;
    s.group[25][1] = group_25_66.entry;
    s.group[26][0] = group_26.entry;
    s.group[26][1] = group_26_66.entry;
    s.group[27][0] = group_27.entry;
    s.group[28][0] = group_28.entry;
    s.group[29][0] = group_29.entry;
    s.group[30][0] = group_30.entry;
    s.group[31][0] = group_31.entry;
}

}  // namespace

void init_attribute_tables() {
    attribute_slots& s = attribute_table_slots;
    // VEX maps 1-3 are the escape maps 0F, 0F 38 and 0F 3A.
    fill_prefixed(s.escape[1], map_0f);
    fill_prefixed(s.escape[2], map_0f38);
    fill_prefixed(s.escape[3], map_0f3a);
    fill_prefixed(s.vex[1], map_0f);
    fill_prefixed(s.vex[2], map_0f38);
    fill_prefixed(s.vex[3], map_0f3a);
    fill_prefixed(s.vex[4], map_4);
    fill_prefixed(s.vex[5], map_5);
    fill_prefixed(s.vex[6], map_6);
    s.vex[7][0] = map_7.by_prefix[0].entry;
    s.vex[7][2] = map_7.by_prefix[2].entry;
    s.vex[7][3] = map_7.by_prefix[3].entry;
    s.xop[0] = xop_map_8.entry;
    s.xop[1] = xop_map_9.entry;
    s.xop[2] = xop_map_10.entry;
    fill_groups(s);
}

u32 opcode_attribute(u8 opcode) { return primary_table.entry[opcode]; }

u32 last_prefix_id(u8 prefix) {
    u32 kind = inat_prefix_class(opcode_attribute(prefix));
    return kind <= INAT_PFX_REPNE ? kind : 0;
}

u32 escape_attribute(u8 opcode, u32 last_prefix, u32 escape_attribute_word) {
    u32 e = inat_escape(escape_attribute_word);
    const u32* table = attribute_table_slots.escape[e][0];
    if (!table) return 0;
    u32 attribute = table[opcode];
    if ((attribute & INAT_VARIANT) && last_prefix) {
        const u32* variant = last_prefix <= 3 ? attribute_table_slots.escape[e][last_prefix] : nullptr;
        return variant ? variant[opcode] : 0;
    }
    return attribute;
}

u32 group_attribute(u8 modrm, u32 last_prefix, u32 group_attribute_word) {
    u32 id = inat_group(group_attribute_word);
    u32 base = group_attribute_word & ~INAT_GROUP_MASK;
    const u32* table = attribute_table_slots.group[id][0];
    if (!table) return base;
    u32 reg = (modrm >> 3) & 7;
    u32 attribute = table[reg];
    if ((attribute & INAT_VARIANT) && last_prefix) {
        const u32* variant = last_prefix <= 3 ? attribute_table_slots.group[id][last_prefix] : nullptr;
        return variant ? base | variant[reg] : base;
    }
    return base | attribute;
}

u32 vex_attribute(u8 opcode, u32 map, u32 pp) {
    if (map > 31 || pp > 3) return 0;
    const u32* table = attribute_table_slots.vex[map][0];
    if (!table) return 0;
    u32 attribute = table[opcode];
    if (inat_group(attribute) == 0 && pp != 0) {
        const u32* variant = attribute_table_slots.vex[map][pp];
        return variant ? variant[opcode] : 0;
    }
    return attribute;
}

u32 xop_attribute(u8 opcode, u32 map) {
    u32 index = map - 8;
    if (index >= 24 || !attribute_table_slots.xop[index]) return 0;
    return attribute_table_slots.xop[index][opcode];
}
