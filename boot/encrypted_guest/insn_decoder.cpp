// x86 instruction decoder: the decoding steps. The attribute tables that
// drive it are in insn_attribute_tables.cpp.
#include "boot/encrypted_guest/insn_decoder.h"

namespace {

// The two five-byte signatures by which hypervisors mark an instruction they
// want emulated: UD2 followed by three letters.
constexpr u8 EMULATION_PREFIX_XEN[5] = {0x0f, 0x0b, 'x', 'e', 'n'};
constexpr u8 EMULATION_PREFIX_KVM[5] = {0x0f, 0x0b, 'h', 'q', 'x'};
constexpr int EMULATION_PREFIX_LENGTH = 5;

// Bytes left between next_byte and the end of the buffer.
int bytes_left(const decoded_instruction* insn) { return int(insn->buffer_end - insn->next_byte); }
// Every read from the buffer must be preceded by this check, made here or by the caller, because
// next_byte carries no limit of its own.
bool have(const decoded_instruction* insn, int count) { return bytes_left(insn) >= count; }

// A signature matches only when all five bytes are inside the buffer: a
// cut-off signature is no prefix, so nothing is skipped past the end.
bool signature_at(const decoded_instruction* insn, const u8* signature) {
    // The length test has to come first, since the loop reads five bytes without further checks.
    if (!have(insn, EMULATION_PREFIX_LENGTH)) return false;
    for (int i = 0; i < EMULATION_PREFIX_LENGTH; i++)
        if (insn->next_byte[i] != signature[i]) return false;
    return true;
}

// Reads `size` (1, 2 or 4) little-endian bytes, sign-extended to 32 bits.
bool take_signed(decoded_instruction* insn, int size, s32* value) {
    if (!have(insn, size)) return false;
    // Nothing is consumed or written until the size check has passed, so a failed read leaves
    // next_byte and *value as they were. Sign extension turns the single byte FE into -2 and the
    // pair 00 80 into -32768.
    const u8* p = insn->next_byte;
    switch (size) {
    case 1:
        *value = s8(p[0]);
        break;
    case 2:
        *value = s16(u16(p[0] | (p[1] << 8)));
        break;
    // Each byte is widened to u32 before shifting: as a promoted int, a fourth byte of 80 or more
    // would be shifted into the sign bit.
    default:
        *value = s32(u32(p[0]) | (u32(p[1]) << 8) | (u32(p[2]) << 16) | (u32(p[3]) << 24));
        break;
    }
    insn->next_byte += size;
    return true;
}

// Reads an operand into a field with its byte count. It doesn't set got: the calling step does
// that once the whole field, which may span two reads, is settled.
bool take_into(decoded_instruction* insn, decoded_field* field, int size) {
    s32 value;
    if (!take_signed(insn, size, &value)) return false;
    field->value = value;
    field->count = u8(size);
    return true;
}

// Also true for EVEX and XOP. The test on the whole value works because byte 0 holds the prefix
// byte itself (C4, C5, 62 or 8F), which is never zero.
bool has_vex(const decoded_instruction* insn) { return insn->vex_bytes.value != 0; }

// Derives the prefix class again from the stored first byte, so it is meaningful only when has_vex
// is true.
u32 vex_kind(const decoded_instruction* insn) { return inat_prefix_class(opcode_attribute(insn->vex_bytes.bytes[0])); }

// Depends on decode_legacy_prefixes having put the last prefix in slot 3; the slot is zero when
// the instruction has no legacy prefix.
u32 recorded_last_prefix(const decoded_instruction* insn) { return last_prefix_id(insn->prefix_bytes.bytes[3]); }

// Consumes bytes while they are legacy prefixes, storing each distinct one once and adjusting the
// operand and address sizes on the way. The caller must have checked that one byte is available,
// as the loop reads before it tests.
int decode_legacy_prefixes(decoded_instruction* insn) {
    decoded_field* prefixes = &insn->prefix_bytes;
    int distinct = 0;
    u8 last = 0;
    for (;;) {
        u8 byte = *insn->next_byte;
        u32 kind = inat_prefix_class(opcode_attribute(byte));
        // The range test relies on the numbering of the prefix classes: 0 is no prefix, and REX,
        // VEX, EVEX, REX2 and XOP all lie above the last legacy class, so they end the loop too.
        if (kind < INAT_PFX_OPNDSZ || kind > INAT_LAST_LEGACY_PREFIX) break;
        bool seen = false;
        for (int i = 0; i < distinct; i++)
            if (prefixes->bytes[i] == byte) seen = true;
        // A repeated prefix must not switch a size a second time: 66 66 leaves the operand size at
        // 2 rather than turning it back to 4.
        if (!seen) {
            // A fifth distinct prefix is left to be read as the opcode.
            if (distinct == 4) break;
            prefixes->bytes[distinct++] = byte;
            if (kind == INAT_PFX_ADDRSZ) {
                // The override selects the other size of the mode: 8 becomes 4 in 64-bit mode, 4
                // becomes 2 in 32-bit mode.
                if (insn->long_mode) insn->address_size = insn->address_size == 8 ? 4 : 8;
                else insn->address_size = insn->address_size == 4 ? 2 : 4;
            } else if (kind == INAT_PFX_OPNDSZ) {
                insn->operand_size = insn->operand_size == 4 ? 2 : 4;
            }
        }
        // Counts bytes, repeats included, while distinct counts stored values: 66 66 gives a count
        // of 2 with one slot filled.
        prefixes->count++;
        last = byte;
        insn->next_byte++;
        // Prefixes alone are no instruction. This check also covers the read at the top of the
        // next round.
        if (!have(insn, 1)) return INSN_ERR_TRUNCATED;
    }
    // Slot 3 always holds the last legacy prefix: the one that selects among
    // an opcode's mandatory-prefix variants.
    if (prefixes->count != 0 && prefixes->bytes[3] != last) {
        // With four distinct prefixes slot 3 is occupied, so its value trades places with the last
        // one. For 66 67 2E F3 66 the slots start as 66 67 2E F3 and end as F3 67 2E 66, with no
        // prefix lost.
        u8 displaced = prefixes->bytes[3];
        if (displaced != 0) {
            for (int i = 0; i < 3; i++)
                if (prefixes->bytes[i] == last) prefixes->bytes[i] = displaced;
        }
        // With fewer than four distinct prefixes slot 3 was empty and receives a copy: 66 F2 gives
        // 66 F2 00 F2.
        prefixes->bytes[3] = last;
    }
    return INSN_OK;
}

// REX or REX2 (64-bit mode only). Either one ends the prefixes.
int decode_rex(decoded_instruction* insn, bool* ends_prefixes) {
    u8 byte = insn->next_byte[0];
    u32 kind = inat_prefix_class(opcode_attribute(byte));
    if (kind == INAT_PFX_REX) {
        insn->rex_bytes.bytes[0] = byte;
        insn->rex_bytes.count = 1;
        // Bit 3 is W. It is applied after the legacy prefixes, so it wins over 66: the bytes 66 48
        // end with operand size 8.
        if (byte & 0x08) insn->operand_size = 8;
        insn->next_byte++;
        if (!have(insn, 1)) return INSN_ERR_TRUNCATED;
        *ends_prefixes = true;
    } else if (kind == INAT_PFX_REX2) {
        if (!have(insn, 2)) return INSN_ERR_TRUNCATED;
        // The payload's bit 3 is W as in REX; its bit 7 is read later, by decode_opcode, to choose
        // the opcode map.
        u8 payload = insn->next_byte[1];
        insn->rex_bytes.bytes[0] = byte;
        insn->rex_bytes.bytes[1] = payload;
        insn->rex_bytes.count = 2;
        if (payload & 0x08) insn->operand_size = 8;
        insn->next_byte += 2;
        *ends_prefixes = true;
    }
    return INSN_OK;
}

// VEX (C5, C4), EVEX (62) and XOP (8F).
int decode_vex(decoded_instruction* insn) {
    // Needs one available byte from the caller. Returning INSN_OK with next_byte unmoved and
    // vex_bytes empty means the byte is an ordinary opcode, which decode_opcode then reads.
    const u8* p = insn->next_byte;
    u32 kind = inat_prefix_class(opcode_attribute(p[0]));
    decoded_field* vex = &insn->vex_bytes;
    if (kind == INAT_PFX_VEX2 || kind == INAT_PFX_VEX3 || kind == INAT_PFX_EVEX) {
        if (!have(insn, 2)) return INSN_ERR_TRUNCATED;
        // Outside 64-bit mode these bytes are LES, LDS and BOUND unless the
        // next byte has the register form (mod = 11).
        if (!insn->long_mode && (p[1] & 0xc0) != 0xc0) return INSN_OK;
        vex->bytes[0] = p[0];
        vex->bytes[1] = p[1];
        if (kind == INAT_PFX_EVEX) {
            if (!have(insn, 4)) return INSN_ERR_TRUNCATED;
            vex->bytes[2] = p[2];
            vex->bytes[3] = p[3];
            vex->count = 4;
            // W widens the operand size only in 64-bit mode; elsewhere the bit is stored but the
            // size stays as it was.
            if (insn->long_mode && (p[2] & 0x80)) insn->operand_size = 8;
            insn->next_byte += 4;
        } else if (kind == INAT_PFX_VEX3) {
            if (!have(insn, 3)) return INSN_ERR_TRUNCATED;
            vex->bytes[2] = p[2];
            vex->count = 3;
            if (insn->long_mode && (p[2] & 0x80)) insn->operand_size = 8;
            insn->next_byte += 3;
        } else {
            // Byte 2 imitates the last byte of the three-byte form, whose lower seven bits have
            // the same layout. Bit 7 is cleared because it is R here but W there.
            vex->bytes[2] = p[1] & 0x7f;
            vex->count = 2;
            insn->next_byte += 2;
        }
    } else if (kind == INAT_PFX_XOP) {
        if (!have(insn, 2)) return INSN_ERR_TRUNCATED;
        // 8F with reg field 0 is POP Ev.
        if ((p[1] & 0x38) == 0) return INSN_OK;
        if (!insn->long_mode && (p[1] & 0xc0) != 0xc0) return INSN_OK;
        if (!have(insn, 3)) return INSN_ERR_TRUNCATED;
        // Stored only after every test has passed, so a byte that turns out to be POP leaves
        // has_vex false.
        vex->bytes[0] = p[0];
        vex->bytes[1] = p[1];
        vex->bytes[2] = p[2];
        vex->count = 3;
        if (insn->long_mode && (p[2] & 0x80)) insn->operand_size = 8;
        insn->next_byte += 3;
    }
    return INSN_OK;
}

// Clears the attribute word along with reporting the error, so that flags set by an earlier step,
// such as a group entry from decode_opcode, don't outlast the rejection.
int invalid(decoded_instruction* insn) {
    insn->attribute = 0;
    return INSN_ERR_INVALID;
}

// The prefix itself names the opcode map, so one opcode byte is enough and no escape bytes are
// followed. XOP has its own tables; VEX and EVEX share a lookup by map and pp.
int decode_vex_opcode(decoded_instruction* insn, u8 opcode) {
    const decoded_field* vex = &insn->vex_bytes;
    u32 attribute;
    if (vex_kind(insn) == INAT_PFX_XOP) {
        if (vex->count < 3) return invalid(insn);
        attribute = xop_attribute(opcode, vex->bytes[1] & 0x1f);
        if (!(attribute & INAT_VEXOK)) return invalid(insn);
        insn->attribute = attribute;
        return INSN_OK;
    }
    u32 map, pp;
    // The two-byte form has no map field and implies map 1, the 0F map. The three-byte form has a
    // five-bit field, EVEX a three-bit one.
    if (vex->count == 2) {
        map = 1;
        pp = vex->bytes[1] & 3;
    } else if (vex->count == 3) {
        map = vex->bytes[1] & 0x1f;
        pp = vex->bytes[2] & 3;
    } else {
        map = vex->bytes[1] & 7;
        pp = vex->bytes[2] & 3;
    }
    attribute = vex_attribute(opcode, map, pp);
    bool w = vex->count >= 3 && (vex->bytes[2] & 0x80);
    // pp = 1 stands for the 66 prefix, so with W clear these opcodes get 16-bit operands. The
    // two-byte form has no W and counts as clear.
    if ((attribute & INAT_OSZ16_66_W0) && pp == 1 && !w) insn->operand_size = 2;
    // An entry without INAT_VEXOK is still let through if it names a group, because only the ModRM
    // byte can pick the member; decode_modrm then checks the flag on that member.
    bool evex = vex_kind(insn) == INAT_PFX_EVEX;
    if (((attribute & INAT_EVEXONLY) && !evex) || (!(attribute & INAT_VEXOK) && inat_group(attribute) == 0))
        return invalid(insn);
    insn->attribute = attribute;
    return INSN_OK;
}

}  // namespace

// Resets all state and must run before any decoding step. The structure keeps pointers into the
// caller's buffer, and because later fields are read on demand, the buffer must stay valid until
// the last of them has been decoded.
void decoder_init(decoded_instruction* insn, const void* buffer, int length, int long_mode) {
    *insn = decoded_instruction{};
    // A negative length leaves nothing to read; no pointer before the buffer
    // is ever formed.
    if (length < 0) length = 0;
    // Clamping here enforces the architectural limit for all later steps: an instruction that
    // would need a sixteenth byte runs out of buffer and is reported as truncated.
    if (length > INSN_MAX_LENGTH) length = INSN_MAX_LENGTH;
    insn->buffer_start = static_cast<const u8*>(buffer);
    insn->next_byte = insn->buffer_start;
    insn->buffer_end = insn->buffer_start + length;
    insn->operand_size = 4;
    insn->address_size = long_mode ? 8 : 4;
    insn->long_mode = long_mode ? 1 : 0;
}

int decode_prefixes(decoded_instruction* insn) {
    if (insn->prefix_bytes.got) return INSN_OK;
    // Tested only at the start and skipped at most once. The five bytes still count towards the
    // 15-byte limit and the final length, since buffer_start doesn't move.
    if (signature_at(insn, EMULATION_PREFIX_XEN) || signature_at(insn, EMULATION_PREFIX_KVM)) {
        insn->next_byte += EMULATION_PREFIX_LENGTH;
        insn->emulation_prefix_length = EMULATION_PREFIX_LENGTH;
    }
    if (!have(insn, 1)) return INSN_ERR_TRUNCATED;
    int result = decode_legacy_prefixes(insn);
    if (result != INSN_OK) return result;
    bool rex_ends_prefixes = false;
    if (insn->long_mode) {
        if (!have(insn, 1)) return INSN_ERR_TRUNCATED;
        result = decode_rex(insn, &rex_ends_prefixes);
        if (result != INSN_OK) return result;
    }
    if (!rex_ends_prefixes) {
        if (!have(insn, 1)) return INSN_ERR_TRUNCATED;
        result = decode_vex(insn);
        if (result != INSN_OK) return result;
    }
    // The three fields are settled together, even when REX or VEX is absent: got means the
    // question has been answered, and count tells whether bytes were found.
    insn->prefix_bytes.got = 1;
    insn->rex_bytes.got = 1;
    insn->vex_bytes.got = 1;
    return INSN_OK;
}

int decode_opcode(decoded_instruction* insn) {
    if (insn->opcode_bytes.got) return INSN_OK;
    int result = decode_prefixes(insn);
    if (result != INSN_OK) return result;
    if (!have(insn, 1)) return INSN_ERR_TRUNCATED;
    decoded_field* opcode = &insn->opcode_bytes;
    u8 byte = *insn->next_byte++;
    opcode->bytes[0] = byte;
    opcode->count = 1;

    // From here the opcode is looked up in one of three ways: by the map in a VEX-type prefix, by
    // the REX2 payload, or by following escape bytes.
    if (has_vex(insn)) {
        result = decode_vex_opcode(insn, byte);
        if (result != INSN_OK) return result;
    } else if (insn->rex_bytes.count == 2) {
        // REX2: payload bit 7 (M0) puts the opcode in the 0F map without
        // an escape byte.
        if (insn->rex_bytes.bytes[1] & 0x80)
            insn->attribute = escape_attribute(byte, recorded_last_prefix(insn), 1u << INAT_ESCAPE_SHIFT);
        else
            insn->attribute = opcode_attribute(byte);
    } else {
        u32 attribute = opcode_attribute(byte);
        if (insn->long_mode && (attribute & INAT_INV64)) {
            // Invalid in 64-bit mode: the opcode byte is all there is.
            insn->attribute = INAT_INV64;
            opcode->got = 1;
            return INSN_OK;
        }
        // Each escape byte selects the table for the next one. For 0F 38 F0 the loop runs twice
        // and leaves three opcode bytes. The last legacy prefix goes into each lookup because it
        // can select a different instruction.
        while (inat_escape(attribute)) {
            if (!have(insn, 1)) return INSN_ERR_TRUNCATED;
            byte = *insn->next_byte++;
            opcode->bytes[opcode->count++] = byte;
            attribute = escape_attribute(byte, recorded_last_prefix(insn), attribute);
        }
        // Entries that exist only in VEX or EVEX form are rejected here, as this branch is reached
        // without such a prefix.
        if (attribute & (INAT_VEXONLY | INAT_EVEXONLY)) return invalid(insn);
        insn->attribute = attribute;
    }
    opcode->got = 1;
    return INSN_OK;
}

int decode_modrm(decoded_instruction* insn) {
    if (insn->modrm_byte.got) return INSN_OK;
    int result = decode_opcode(insn);
    if (result != INSN_OK) return result;
    u32 attribute = insn->attribute;
    if (attribute & INAT_MODRM) {
        if (!have(insn, 1)) return INSN_ERR_TRUNCATED;
        insn->modrm_byte.bytes[0] = *insn->next_byte++;
        insn->modrm_byte.count = 1;
    }
    // A group entry is only a placeholder: the ModRM byte picks the actual instruction. The result
    // must be stored before the immediate is read, since members can differ there: F6 /0 (TEST)
    // has an immediate byte, F6 /3 (NEG) has none.
    if (inat_group(attribute)) {
        u32 last_prefix;
        if (has_vex(insn)) {
            const decoded_field* vex = &insn->vex_bytes;
            // The pp values 1, 2 and 3 mean 66, F3 and F2, the same numbers as the first three
            // prefix classes, so they can be used directly as a last-prefix id.
            if (vex_kind(insn) == INAT_PFX_XOP) last_prefix = vex->bytes[2] & 3;
            else if (vex->count == 2) last_prefix = vex->bytes[1] & 3;
            else last_prefix = vex->bytes[2] & 3;
        } else {
            last_prefix = recorded_last_prefix(insn);
        }
        attribute = group_attribute(insn->modrm_byte.bytes[0], last_prefix, attribute);
        if (has_vex(insn) && !(attribute & INAT_VEXOK)) return invalid(insn);
        insn->attribute = attribute;
    }
    // Runs after the group lookup so that a member's own flag counts. It overrides a 66 prefix and
    // needs no REX.W.
    if (insn->long_mode && (attribute & INAT_FORCE64)) insn->operand_size = 8;
    insn->modrm_byte.got = 1;
    return INSN_OK;
}

int decode_sib(decoded_instruction* insn) {
    if (insn->sib_byte.got) return INSN_OK;
    int result = decode_modrm(insn);
    if (result != INSN_OK) return result;
    // 16-bit addressing has no SIB byte. Otherwise rm = 4 calls for one unless mod = 3 names a
    // register: ModRM 44 (mod 1, rm 4) is followed by a SIB byte, C4 is not.
    if (insn->modrm_byte.count && insn->address_size != 2) {
        u8 modrm = insn->modrm_byte.bytes[0];
        if ((modrm >> 6) != 3 && (modrm & 7) == 4) {
            if (!have(insn, 1)) return INSN_ERR_TRUNCATED;
            insn->sib_byte.bytes[0] = *insn->next_byte++;
            insn->sib_byte.count = 1;
        }
    }
    insn->sib_byte.got = 1;
    return INSN_OK;
}

int decode_displacement(decoded_instruction* insn) {
    if (insn->displacement.got) return INSN_OK;
    int result = decode_sib(insn);
    if (result != INSN_OK) return result;
    if (insn->modrm_byte.count) {
        u8 modrm = insn->modrm_byte.bytes[0];
        u8 mod = modrm >> 6, rm = modrm & 7;
        int size = 0;
        // The order of the tests matters: with mod 1 and mod 3 handled first, the SIB test below
        // needs no check of mod.
        if (mod == 1) {
            size = 1;
        } else if (mod == 3) {
            size = 0;
        } else if (insn->address_size == 2) {
            // In 16-bit addressing mod 0 with rm 6 is a bare 16-bit address, the counterpart of rm
            // 5 in the wider modes.
            if (mod == 2 || (mod == 0 && rm == 6)) size = 2;
        } else if ((insn->sib_byte.count && (insn->sib_byte.bytes[0] & 7) == 5) || mod == 2 ||
                   (mod == 0 && rm == 5)) {
            // Mod 2, a bare address (mod 0, rm 5) and a SIB byte without a base register (mod 0,
            // base 5) all take four bytes, also with 64-bit addresses, where the value is
            // sign-extended.
            size = 4;
        }
        if (size && !take_into(insn, &insn->displacement, size)) return INSN_ERR_TRUNCATED;
    }
    insn->displacement.got = 1;
    return INSN_OK;
}

namespace {

// The size of a direct memory offset follows the address size, not the operand size, so a 67
// prefix shortens it from 8 bytes to 4 in 64-bit mode.
int take_memory_offset(decoded_instruction* insn) {
    switch (insn->address_size) {
    case 2:
        if (!take_into(insn, &insn->immediate_1, 2)) return INSN_ERR_TRUNCATED;
        break;
    case 4:
        if (!take_into(insn, &insn->immediate_1, 4)) return INSN_ERR_TRUNCATED;
        break;
    case 8:
        // An 8-byte offset is stored low half first. Both halves are signed 32-bit values, so the
        // low one must be taken as unsigned when they are joined.
        if (!take_into(insn, &insn->immediate_1, 4)) return INSN_ERR_TRUNCATED;
        if (!take_into(insn, &insn->immediate_2, 4)) return INSN_ERR_TRUNCATED;
        break;
    default:
        return INSN_ERR_TRUNCATED;
    }
    insn->immediate_2.got = 1;
    return INSN_OK;
}

int take_immediate_kind(decoded_instruction* insn) {
    decoded_field* first = &insn->immediate_1;
    decoded_field* second = &insn->immediate_2;
    switch (inat_immediate_kind(insn->attribute)) {
    case 0:
        return INSN_OK;
    case INAT_IMM_BYTE:
        return take_into(insn, first, 1) ? INSN_OK : INSN_ERR_TRUNCATED;
    case INAT_IMM_WORD:
        return take_into(insn, first, 2) ? INSN_OK : INSN_ERR_TRUNCATED;
    case INAT_IMM_DWORD:
        return take_into(insn, first, 4) ? INSN_OK : INSN_ERR_TRUNCATED;
    case INAT_IMM_QWORD:
        if (!take_into(insn, first, 4) || !take_into(insn, second, 4)) return INSN_ERR_TRUNCATED;
        return INSN_OK;
    case INAT_IMM_PTR:
        // A far pointer is an offset of operand size followed by a 16-bit selector: six bytes with
        // operand size 4, four with operand size 2.
        if (insn->operand_size != 2 && insn->operand_size != 4) return INSN_ERR_TRUNCATED;
        if (!take_into(insn, first, insn->operand_size)) return INSN_ERR_TRUNCATED;
        if (!take_into(insn, second, 2)) return INSN_ERR_TRUNCATED;
        second->got = 1;
        return INSN_OK;
    case INAT_IMM_VWORD32:
        if (insn->operand_size == 2) return take_into(insn, first, 2) ? INSN_OK : INSN_ERR_TRUNCATED;
        // This kind stops at four bytes: a 64-bit operand still has a 32-bit immediate, while
        // INAT_IMM_VWORD below reads all eight.
        if (insn->operand_size == 4 || insn->operand_size == 8)
            return take_into(insn, first, 4) ? INSN_OK : INSN_ERR_TRUNCATED;
        return INSN_ERR_TRUNCATED;
    case INAT_IMM_VWORD:
        // The second immediate is settled for every operand size: the high
        // half of a quadword, or nothing at all.
        if (insn->operand_size == 2 || insn->operand_size == 4) {
            if (!take_into(insn, first, insn->operand_size)) return INSN_ERR_TRUNCATED;
        } else if (insn->operand_size == 8) {
            if (!take_into(insn, first, 4) || !take_into(insn, second, 4)) return INSN_ERR_TRUNCATED;
        } else {
            return INSN_ERR_TRUNCATED;
        }
        second->got = 1;
        return INSN_OK;
    default:
        return INSN_ERR_TRUNCATED;
    }
}

}  // namespace

int decode_immediates(decoded_instruction* insn) {
    if (insn->immediate_1.got) return INSN_OK;
    int result = decode_displacement(insn);
    if (result != INSN_OK) return result;
    // A memory offset takes the place of an ordinary immediate, so the immediate kind isn't
    // consulted for such opcodes.
    if (insn->attribute & INAT_MOFFSET) {
        result = take_memory_offset(insn);
    } else {
        result = take_immediate_kind(insn);
        // The extra byte follows the first immediate, as in ENTER, which has a 16-bit and then an
        // 8-bit operand.
        if (result == INSN_OK && (insn->attribute & INAT_SCNDIMM) &&
            !take_into(insn, &insn->immediate_2, 1))
            result = INSN_ERR_TRUNCATED;
    }
    if (result != INSN_OK) return result;
    // Set even if the instruction has no immediate; a count of 0 shows that case.
    insn->immediate_1.got = 1;
    return INSN_OK;
}

int decoded_length(decoded_instruction* insn) {
    // Zero can stand for "not yet known" because a successful decode has consumed at least an
    // opcode byte.
    if (insn->instruction_length) return INSN_OK;
    int result = decode_immediates(insn);
    if (result != INSN_OK) return result;
    // The clamp in decoder_init keeps this at 15 or less, so it fits in a byte. For 48 8B 44 24 08
    // it is 5: REX, opcode, ModRM, SIB and a one-byte displacement.
    insn->instruction_length = u8(insn->next_byte - insn->buffer_start);
    return INSN_OK;
}

int decode_instruction(decoded_instruction* insn, const void* buffer, int length, int mode) {
    bool long_mode = mode == INSN_MODE_64 || mode == INSN_MODE_STUB;
    decoder_init(insn, buffer, length, long_mode);
    // Checked after decoder_init, so even a rejected call leaves the structure initialised.
    if (length < 0 || (mode != INSN_MODE_32 && !long_mode)) return INSN_ERR_INVALID;
    int result = decoded_length(insn);
    if (result != INSN_OK) return result;
    // immediate_2 isn't tested, because a plain one-byte immediate, for example, leaves its flag
    // unset.
    if (!insn->opcode_bytes.got || !insn->modrm_byte.got || !insn->sib_byte.got || !insn->displacement.got ||
        !insn->immediate_1.got)
        return INSN_ERR_INVALID;
    return INSN_OK;
}

bool rep_prefix_present(decoded_instruction* insn) {
    (void)decode_prefixes(insn);
    // Slots fill from 0, so the first zero ends the list; a copy in slot 3 beyond it repeats a
    // prefix already seen. Only the byte value is tested, so an F3 that merely selects an opcode
    // variant, as in F3 0F 10, counts too.
    for (int i = 0; i < 4; i++) {
        u8 byte = insn->prefix_bytes.bytes[i];
        if (byte == 0) break;
        if (byte == 0xf2 || byte == 0xf3) return true;
    }
    return false;
}

bool is_rip_relative(decoded_instruction* insn) {
    if (!insn->long_mode) return false;
    if (decode_modrm(insn) != INSN_OK || !insn->modrm_byte.count) return false;
    // The mask keeps mod and rm and drops the reg field: 0D & C7 is 05 and matches, whereas 45
    // (mod 1) stays 45 and doesn't.
    return (insn->modrm_byte.bytes[0] & 0xc7) == 0x05;
}
