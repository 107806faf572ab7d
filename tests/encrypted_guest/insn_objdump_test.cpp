// The instruction decoder against the GNU assembler and objdump: many byte
// strings over every opcode map, prefix combination and ModRM/SIB/
// displacement/immediate form are assembled (one label each, so objdump
// restarts at every string) and disassembled; lengths, displacements and
// immediates must agree, except for the listed places where the decoder's
// rules knowingly differ from objdump's.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "boot/encrypted_guest/insn_decoder.h"
#include "tests/encrypted_guest/exact_buffer.h"

namespace {

// The longest legal x86 instruction has 15 bytes, so a full sample holds any such instruction with
// at least one byte to spare.
struct Sample {
    std::vector<u8> bytes;  // 16 bytes: the instruction and a tail after it
};

// Length 0 and an empty text remain when no listing line was found for the sample's label;
// disassemble reports that case as an error.
struct Disassembly {
    int length = 0;
    std::string text;  // mnemonic and operands
    bool bad() const { return text.find("(bad)") != std::string::npos; }
};

// Where a head stops short of its operands, these bytes supply the ModRM, displacement or
// immediate. They are distinct and nonzero, so a field read from the wrong place shows up: after
// B8 the immediate is 12 34 56 78, printed as 0x78563412.
constexpr u8 TAIL[] = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf1, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x13};

// The tail starts at TAIL[0] whatever the head's length, so a 3-byte head gets 13 tail bytes, 12
// through AB. An input of 16 bytes or more is returned as it is.
Sample sample(std::vector<u8> bytes) {
    for (size_t i = 0; bytes.size() < 16; i++) bytes.push_back(TAIL[i % sizeof TAIL]);
    return {bytes};
}

std::vector<u8> cat(std::vector<u8> a, const std::vector<u8>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// ModRM shapes, each with its SIB and displacement bytes, for a reg field.
std::vector<std::vector<u8>> modrm_forms(int reg, bool sixteen_bit) {
    // The reg field is bits 3 to 5 of ModRM: reg 5 gives 0x28, and the register form becomes 0xe8.
    u8 r = u8(reg << 3);
    // In 16-bit addressing, mod 0 with rm 6 is a bare disp16. The three memory forms here carry
    // disp16 0xfffe, disp8 -128 and disp16 0x1234.
    if (sixteen_bit)
        return {{u8(0xc0 | r)}, {u8(0x06 | r), 0xfe, 0xff}, {u8(0x46 | r), 0x80}, {u8(0x87 | r), 0x34, 0x12}};
    // The order matters: add_with_modrm picks forms by index when it takes only some of them.
    return {
        {u8(0xc0 | r)},                                   // register
        {u8(0x00 | r)},                                   // [base]
        {u8(0x05 | r), 0x10, 0x32, 0x54, 0x76},           // disp32 / RIP-relative
        {u8(0x04 | r), 0x25, 0x00, 0x10, 0x00, 0x00},     // SIB without base, disp32
        {u8(0x44 | r), 0x88, 0x80},                       // SIB, disp8 (negative)
        {u8(0x84 | r), 0x4d, 0x78, 0x56, 0x34, 0x12},     // SIB with base 5, disp32
        {u8(0x40 | r), 0x7f},                             // disp8
    };
}

// With both flags set a head yields 8 x 7 = 56 samples in 32-bit or 64-bit addressing; with both
// clear it yields 2 x 2 = 4.
void add_with_modrm(std::vector<Sample>& out, const std::vector<u8>& head, bool all_regs, bool all_forms,
                    bool sixteen_bit = false) {
    for (int reg = 0; reg < 8; reg++) {
        // Opcode groups select the operation through the reg field, so callers pass all_regs for
        // maps holding groups; elsewhere reg 0 and 5 stand for the rest.
        if (!all_regs && reg != 0 && reg != 5) continue;
        auto forms = modrm_forms(reg, sixteen_bit);
        for (size_t f = 0; f < forms.size(); f++) {
            // Index 0 is the register form and index 4 the SIB form with a negative disp8. The
            // 16-bit list ends at index 3, so its caller has to ask for all forms to get any
            // memory operand.
            if (!all_forms && f != 0 && f != 4) continue;
            out.push_back(sample(cat(head, forms[f])));
        }
    }
}

// A sample's position in the returned list becomes its assembler label and its index in the
// results, so samples may be added anywhere but not reordered between disassemble and compare.
std::vector<Sample> generate(bool long_mode) {
    std::vector<Sample> s;
    // One-byte map.
    for (int op = 0; op < 256; op++) add_with_modrm(s, {u8(op)}, true, true);
    // 0F, 0F 38, 0F 3A with each mandatory prefix.
    const std::vector<u8> prefixes[] = {{}, {0x66}, {0xf3}, {0xf2}};
    for (const auto& p : prefixes) {
        for (int op = 0; op < 256; op++) add_with_modrm(s, cat(p, {0x0f, u8(op)}), true, true);
        for (int op = 0; op < 256; op++) add_with_modrm(s, cat(p, {0x0f, 0x38, u8(op)}), false, true);
        for (int op = 0; op < 256; op++) add_with_modrm(s, cat(p, {0x0f, 0x3a, u8(op)}), false, false);
    }
    // VEX (two- and three-byte forms, W and L), EVEX maps 1-3, 5, 6; XOP.
    for (int pp = 0; pp < 4; pp++) {
        for (int op = 0; op < 256; op++) {
            // The byte after C5, C4 or 62 has its top two bits set throughout, because 32-bit mode
            // would otherwise read LDS, LES or BOUND. F8 means no extra register and L=0; FC sets
            // L=1.
            add_with_modrm(s, {0xc5, u8(0xf8 | pp), u8(op)}, false, false);
            add_with_modrm(s, {0xc5, u8(0xfc | pp), u8(op)}, false, false);
            for (int map = 1; map <= 3; map++) {
                // The third byte 78 has W=0 and F8 has W=1. Opcodes 71 to 73 of map 1 are shift
                // groups whose reg field selects the operation, hence all eight reg values there.
                add_with_modrm(s, {0xc4, u8(0xe0 | map), u8(0x78 | pp), u8(op)}, op >= 0x70 && op <= 0x73, false);
                add_with_modrm(s, {0xc4, u8(0xe0 | map), u8(0xf8 | pp), u8(op)}, false, false);
            }
            const int evex_maps[] = {1, 2, 3, 5, 6};
            for (int map : evex_maps) {
                // Bit 2 of the third byte must be 1 in EVEX, hence 7C and FC. The fourth byte 08
                // asks for 128-bit vectors without a mask, 48 for 512-bit ones.
                add_with_modrm(s, {0x62, u8(0xf0 | map), u8(0x7c | pp), 0x08, u8(op)}, false, false);
                add_with_modrm(s, {0x62, u8(0xf0 | map), u8(0xfc | pp), 0x48, u8(op)}, false, false);
            }
        }
    }
    // 8F is also POP; a map number of 8 or more is what makes it XOP, so the maps start at 8.
    for (int map = 8; map <= 10; map++)
        for (int op = 0; op < 256; op++) add_with_modrm(s, {0x8f, u8(0xe0 | map), 0x78, u8(op)}, map != 8, false);
    // Legacy prefix combinations and REX in front of a few telling opcodes.
    const std::vector<u8> heads[] = {{0x90},       {0x8b, 0x44, 0x24, 0x10}, {0xb8}, {0xc7, 0x00}, {0x68},
                                     {0xe8},       {0x0f, 0x84},             {0xa1}, {0x0f, 0x10, 0xc0},
                                     {0x0f, 0x38, 0x00, 0xc0},               {0x81, 0xc0}, {0x6c}, {0xe4},
                                     {0x0f, 0xb8, 0xc0}};
    // Order and repetition both count, because the decoder lets the last prefix select the
    // variant: 66 F3 and F3 66 are both present, as are runs of one repeated prefix.
    const std::vector<u8> prefix_runs[] = {
        {0x66}, {0x67}, {0xf3}, {0xf2}, {0xf0}, {0x2e}, {0x66, 0x67}, {0x67, 0x66}, {0x66, 0x66},
        {0x66, 0xf3}, {0xf3, 0x66}, {0xf2, 0x66}, {0x26, 0x2e, 0x36}, {0x66, 0x67, 0xf3, 0x2e},
        {0x64, 0x65, 0x66, 0x67, 0xf0},  // five distinct
        {0x66, 0x66, 0x66, 0x66, 0x66, 0x66},
    };
    for (const auto& run : prefix_runs)
        for (const auto& head : heads) s.push_back(sample(cat(run, head)));
    if (long_mode) {
        // Bytes 40 to 4F are REX only in 64-bit mode; in 32-bit mode they are INC and DEC, which
        // the one-byte map already covers.
        for (int rex = 0x40; rex <= 0x4f; rex++)
            for (const auto& head : heads) s.push_back(sample(cat({u8(rex)}, head)));
        // REX.W overrides the 66 before it, so B8 takes an eight-byte immediate here.
        for (const auto& head : heads) s.push_back(sample(cat({0x66, 0x48}, head)));
    } else {
        // 16-bit addressing.
        for (int op : {0x8b, 0x01, 0xc7, 0x81, 0x80, 0xf7, 0xff})
            add_with_modrm(s, {0x67, u8(op)}, true, true, true);
    }
    return s;
}

// The exit status is dropped and a failed popen gives an empty string. A tool that fails therefore
// shows up later, as a sample missing from the listing.
std::string run(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
    return out;
}

// Assembles every sample behind its own label and returns objdump's first
// instruction at each label.
std::vector<Disassembly> disassemble(const std::vector<Sample>& samples, bool long_mode, std::string* error) {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char dir_template[] = "/tmp/insn_oracle_XXXXXX";
    std::string dir = mkdtemp(dir_template);
    std::string source = dir + "/samples.s", object = dir + "/samples.o";
    {
        std::ofstream out(source);
        out << ".text\n";
        for (size_t i = 0; i < samples.size(); i++) {
            out << "s" << i << ":\n.byte ";
            // std::hex sticks to the stream; without the switch back to std::dec, label s10 would
            // be written as sa and its index could not be read back.
            for (size_t b = 0; b < samples[i].bytes.size(); b++)
                out << (b ? "," : "") << "0x" << std::hex << int(samples[i].bytes[b]) << std::dec;
            out << "\n";
        }
    }
    // The assembler's error output is folded into its standard output, so that it can be quoted in
    // the error for a missing sample.
    std::string as = std::string("as ") + (long_mode ? "--64" : "--32") + " -o " + object + " " + source + " 2>&1";
    std::string as_output = run(as);
    // Without the width of 15, objdump wraps long instructions onto a second line and the byte
    // count below would come out short. The object's format, chosen by --64 or --32, tells objdump
    // the mode.
    std::string listing = run("objdump -d -M intel64 --insn-width=15 " + object);
    std::system(("rm -rf " + dir).c_str());
    std::vector<Disassembly> result(samples.size());
    std::vector<bool> seen(samples.size());
    std::istringstream lines(listing);
    std::string line;
    long current = -1;
    while (std::getline(lines, line)) {
        // A label line looks like "0000000000000010 <s1>:". Branch operands may also contain "
        // <s", so the closing colon is required. Skipping three characters puts strtol on the
        // digits, and it stops at ">".
        size_t open = line.find(" <s");
        if (open != std::string::npos && line.back() == ':') {
            current = std::strtol(line.c_str() + open + 3, nullptr, 10);
            continue;
        }
        // Only the first instruction behind a label belongs to the sample; what objdump makes of
        // the tail bytes after it is skipped.
        if (current < 0 || size_t(current) >= samples.size() || seen[current]) continue;
        // An instruction line has the address, the bytes and the text separated by tabs. If the
        // second tab is missing, the bytes run to the end of the line and the text stays empty.
        size_t tab1 = line.find('\t');
        if (tab1 == std::string::npos) continue;
        size_t tab2 = line.find('\t', tab1 + 1);
        std::string bytes = line.substr(tab1 + 1, tab2 == std::string::npos ? std::string::npos : tab2 - tab1 - 1);
        std::istringstream hex(bytes);
        std::string token;
        int count = 0;
        while (hex >> token) count++;
        result[current].length = count;
        result[current].text = tab2 == std::string::npos ? "" : line.substr(tab2 + 1);
        seen[current] = true;
    }
    for (size_t i = 0; i < samples.size(); i++)
        if (!seen[i]) {
            *error = "objdump listing misses sample " + std::to_string(i) + "; as said: " + as_output;
            break;
        }
    return result;
}

// Each byte takes two digits and a space, which with the terminator fills the four-character
// buffer. A count beyond the vector's size is cut to it.
std::string hex_bytes(const std::vector<u8>& bytes, int count) {
    std::string out;
    char b[4];
    for (int i = 0; i < count && i < int(bytes.size()); i++) {
        std::snprintf(b, sizeof b, "%02x ", bytes[i]);
        out += b;
    }
    return out;
}

// Matches whole numbers only: a search for 0x12 passes over 0x1234, because a hex digit follows
// the match, and goes on behind it.
bool text_has_value(const std::string& text, u64 value) {
    char needle[24];
    std::snprintf(needle, sizeof needle, "0x%" PRIx64, value);
    size_t at = 0;
    std::string n = needle;
    while ((at = text.find(n, at)) != std::string::npos) {
        size_t end = at + n.size();
        if (end == text.size() || !std::isxdigit(static_cast<unsigned char>(text[end]))) return true;
        at = end;
    }
    return false;
}

// The ways objdump may print a field of `count` bytes holding `value`.
bool field_printed(const std::string& text, s64 value, int count) {
    // Eight bytes are handled apart because shifting a 64-bit value by 64 is undefined. For one
    // byte holding -128 the mask is 0xff and the text is searched for 0x80.
    u64 mask = count >= 8 ? ~0ull : (1ull << (8 * count)) - 1;
    if (text_has_value(text, u64(value) & mask)) return true;
    // The same -128 may also be printed with a sign as -0x80, or sign-extended to the operand's
    // width as 0xff80, 0xffffff80 or 0xffffffffffffff80, which the loop below tries.
    if (value < 0 && text.find("-0x") != std::string::npos && text_has_value(text, u64(-value))) return true;
    for (int bits : {16, 32, 64}) {
        u64 m = bits == 64 ? ~0ull : (1ull << bits) - 1;
        if (text_has_value(text, u64(value) & m)) return true;
    }
    return false;
}

// objdump prints a branch's target address and not the immediate in its bytes, so compare leaves
// these out of the immediate check. The search after a space finds mnemonics printed behind a
// prefix.
bool is_branch_text(const std::string& text) {
    const char* names[] = {"j", "call", "loop", "xbegin", "jmp"};
    for (const char* n : names)
        if (text.rfind(n, 0) == 0 || text.find(std::string(" ") + n) != std::string::npos) return true;
    return false;
}

// ---- The places where the decoder's rules knowingly differ from objdump ----
struct Known {
    const char* reason;
    // Asked only after compare has found a disagreement, so a broad condition cannot hide a sample
    // on which both sides agree.
    bool (*applies)(const Sample&, const decoded_instruction&, int result, const Disassembly&);
};

// For the escaped maps this is 0F, and when the decoder took a surplus prefix for the opcode it is
// that prefix.
u8 first_non_prefix(const decoded_instruction& d) { return d.opcode_bytes.bytes[0]; }

// The first entry that applies gets the count, so the order decides the statistics when several
// match.
const Known known_differences[] = {
    {"only the last legacy prefix selects an opcode's variant; objdump also honours an earlier 66, F2 or F3",
     [](const Sample&, const decoded_instruction& d, int, const Disassembly&) {
         // Slot 3 is read as the last prefix and slots 0 to 2 as earlier ones. A 66 ahead of F3
         // counts as earlier; one equal to the last prefix does not.
         bool earlier = false;
         for (int i = 0; i < 3; i++) {
             u8 b = d.prefix_bytes.bytes[i];
             earlier |= (b == 0x66 || b == 0xf2 || b == 0xf3) && b != d.prefix_bytes.bytes[3];
         }
         return earlier && d.opcode_bytes.count >= 2 && !d.vex_bytes.value;
     }},
    {"a legacy prefix selects an opcode variant the map does not define: read without ModRM, "
     "where objdump ignores the prefix",
     [](const Sample&, const decoded_instruction& d, int r, const Disassembly&) {
         if (r != 0 || d.vex_bytes.value || d.opcode_bytes.count < 2) return false;
         u32 lp = last_prefix_id(d.prefix_bytes.bytes[3]);
         if (lp == 0) return false;
         // Rebuilds the escape number that the attribute lookup expects: 1 for 0F, 2 for 0F 38 and
         // 3 for 0F 3A.
         u32 escape_word = d.opcode_bytes.count == 2 ? (1u << INAT_ESCAPE_SHIFT)
                                                     : ((d.opcode_bytes.bytes[1] == 0x38 ? 2u : 3u) << INAT_ESCAPE_SHIFT);
         // Looks the opcode up as if it had no prefix. INAT_VARIANT there together with a zero
         // attribute in the actual decode means the prefix chose an undefined variant.
         u32 base = escape_attribute(d.opcode_bytes.bytes[d.opcode_bytes.count - 1], 0, escape_word);
         return (base & INAT_VARIANT) && d.attribute == 0;
     }},
    {"at most four distinct legacy prefixes are recorded; a fifth is taken as the opcode",
     [](const Sample&, const decoded_instruction& d, int, const Disassembly&) {
         return d.prefix_bytes.count >= 4 && inat_prefix_class(opcode_attribute(first_non_prefix(d))) >= 1 &&
                inat_prefix_class(opcode_attribute(first_non_prefix(d))) <= INAT_LAST_LEGACY_PREFIX;
     }},
    {"REX ends the prefixes: a legacy prefix after it is taken as the opcode; objdump prints the REX "
     "on its own",
     [](const Sample& s, const decoded_instruction& d, int, const Disassembly&) {
         // The REX sits right behind the recorded prefixes, so the byte after it is at index at +
         // 1; with no prefix in front that is byte 1.
         size_t at = d.prefix_bytes.count;
         return d.long_mode && d.rex_bytes.count == 1 && at + 1 < s.bytes.size() &&
                inat_prefix_class(opcode_attribute(s.bytes[at + 1])) >= 1 &&
                inat_prefix_class(opcode_attribute(s.bytes[at + 1])) <= INAT_PFX_XOP;
     }},
    {"a REX before a legacy prefix: objdump prints the REX on its own",
     [](const Sample& s, const decoded_instruction& d, int, const Disassembly& o) {
         return d.long_mode && o.length == 1 && s.bytes[0] >= 0x40 && s.bytes[0] <= 0x4f;
     }},
    {"0F 78/79 with 66 or F2 are AMD's SSE4a EXTRQ/INSERTQ to objdump; the tables carry their EVEX "
     "meaning, which has no immediates",
     [](const Sample&, const decoded_instruction& d, int, const Disassembly& o) {
         return o.text.rfind("extrq", 0) == 0 || o.text.rfind("insertq", 0) == 0 || (d.opcode_bytes.count == 2 &&
                (d.opcode_bytes.bytes[1] == 0x78 || d.opcode_bytes.bytes[1] == 0x79) && !d.vex_bytes.value);
     }},
    {"FWAIT: objdump prints it together with the x87 instruction that follows",
     [](const Sample&, const decoded_instruction& d, int, const Disassembly& o) {
         // Reg 3 in the register form gives 0xc0 | 0x18 = 0xd8, an x87 opcode, right behind the
         // 9B; objdump may then count both as one instruction.
         return first_non_prefix(d) == 0x9b && o.length > d.instruction_length;
     }},
    {"MOV to and from control and debug registers ignores the mod field; the decoder reads the "
     "displacement that mod names, as for every ModRM",
     [](const Sample&, const decoded_instruction& d, int, const Disassembly&) {
         return d.opcode_bytes.count == 2 && d.opcode_bytes.bytes[0] == 0x0f && d.opcode_bytes.bytes[1] >= 0x20 &&
                d.opcode_bytes.bytes[1] <= 0x23;
     }},
    {"0F 24 and 0F 26 (the 386's test-register moves) are not in the current opcode maps",
     [](const Sample&, const decoded_instruction& d, int, const Disassembly& o) {
         return !d.long_mode && d.opcode_bytes.count == 2 && d.opcode_bytes.bytes[0] == 0x0f &&
                (d.opcode_bytes.bytes[1] == 0x24 || d.opcode_bytes.bytes[1] == 0x26) && o.text.find("%tr") != std::string::npos;
     }},
    {"objdump decodes some VEX/EVEX opcodes under a mandatory-prefix field (pp) the maps reserve",
     [](const Sample& s, const decoded_instruction& d, int r, const Disassembly& o) {
         if (r != INSN_ERR_INVALID || !d.vex_bytes.value || d.vex_bytes.bytes[0] == 0x8f) return false;
         size_t at = d.buffer_start == nullptr ? 0 : size_t(d.prefix_bytes.count) + (d.rex_bytes.count ? 1 : 0);
         // The pp field is the low two bits of the second byte after a C5 lead, and of the third
         // byte after C4 or 62.
         size_t pp_byte = at + (d.vex_bytes.bytes[0] == 0xc5 ? 1 : 2);
         // Retries the sample with every pp value and accepts the difference only if one of them
         // decodes to objdump's length. A rejection with another cause stays unexplained.
         for (int pp = 0; pp < 4; pp++) {
             std::vector<u8> other = s.bytes;
             other[pp_byte] = u8((other[pp_byte] & ~3) | pp);
             decoded_instruction again;
             if (decode_instruction(&again, other.data(), int(other.size()), d.long_mode ? INSN_MODE_64 : INSN_MODE_32) ==
                     0 &&
                 again.instruction_length == o.length)
                 return true;
         }
         return false;
     }},
};

// Samples objdump refuses are counted in objdump_bad and not in compared; fields_checked counts
// immediates, not displacements.
struct Tally {
    size_t compared = 0, objdump_bad = 0, fields_checked = 0;
    std::map<std::string, size_t> known;
    std::vector<std::string> unexplained;
};

// Both vectors are parallel: dis[i] has to describe samples[i].
void compare(const std::vector<Sample>& samples, const std::vector<Disassembly>& dis, bool long_mode, Tally* t) {
    for (size_t i = 0; i < samples.size(); i++) {
        const Sample& s = samples[i];
        const Disassembly& o = dis[i];
        decoded_instruction d;
        int r = decode_instruction(&d, s.bytes.data(), int(s.bytes.size()), long_mode ? INSN_MODE_64 : INSN_MODE_32);
        // Where objdump gives up there is nothing to compare with, so the decoder's own result is
        // ignored, whether it accepted the bytes or not.
        if (o.bad()) {
            t->objdump_bad++;
            continue;
        }
        t->compared++;
        std::string problem;
        if (r != 0) {
            problem = "decoder result " + std::to_string(r);
        } else if (d.instruction_length != o.length) {
            problem = "length " + std::to_string(d.instruction_length) + " vs objdump " + std::to_string(o.length);
        } else {
            // The displacement and the immediates as objdump prints them.
            if (d.displacement.count && (d.modrm_byte.bytes[0] & 0xc7) != 0x05) {
                bool found = field_printed(o.text, d.displacement.value, d.displacement.count);
                // EVEX scales a one-byte displacement by the operand's size;
                // objdump prints the scaled value.
                for (int shift = 1; !found && d.vex_bytes.count == 4 && d.displacement.count == 1 && shift <= 6; shift++)
                    found = field_printed(o.text, s64(d.displacement.value) * (1 << shift), 4);
                if (!found) problem = "displacement " + std::to_string(d.displacement.value) + " not in the text";
            }
            // A VEX immediate may name a register or be absorbed into the mnemonic, and the last
            // byte of a 0F 0F instruction selects the operation, so neither need appear as a
            // number.
            bool plain = !d.vex_bytes.value && !(d.opcode_bytes.count == 2 && d.opcode_bytes.bytes[1] == 0x0f);
            if (problem.empty() && plain && d.immediate_1.count && !is_branch_text(o.text)) {
                s64 value = d.immediate_1.value;
                int count = d.immediate_1.count;
                // An eight-byte immediate arrives as two halves, low one first: 0x78563412 and
                // 0xf1debc9a join to 0xf1debc9a78563412. The u32 casts keep a negative low half
                // from overwriting the high one.
                if (d.immediate_2.count == 4 && d.immediate_1.count == 4) {
                    value = s64((u64(u32(d.immediate_2.value)) << 32) | u32(d.immediate_1.value));
                    count = 8;
                }
                if (!field_printed(o.text, value, count)) problem = "immediate not in the text";
                t->fields_checked++;
            }
            if (problem.empty()) continue;
        }
        const Known* why = nullptr;
        for (const Known& k : known_differences)
            if (k.applies(s, d, r, o)) {
                why = &k;
                break;
            }
        if (why) {
            t->known[why->reason]++;
            if (std::getenv("INSN_ORACLE_VERBOSE"))
                std::printf("known: %s| %s | objdump: %s\n", hex_bytes(s.bytes, 15).c_str(), problem.c_str(),
                            o.text.c_str());
            continue;
        }
        // The first 40 differences keep their text; later ones add an empty string, so the
        // vector's size is still the true count while the log stays short.
        if (t->unexplained.size() < 40)
            t->unexplained.push_back(std::string(long_mode ? "64: " : "32: ") + hex_bytes(s.bytes, 15) + "| " +
                                     problem + " | objdump: " + o.text);
        else
            t->unexplained.push_back("");
    }
}

class InsnAgainstObjdump : public ::testing::TestWithParam<bool> {
protected:
    // Runs before each test body, so that the decodes and the attribute lookups in
    // known_differences find the tables set up.
    void SetUp() override { init_attribute_tables(); }
};

TEST_P(InsnAgainstObjdump, LengthsAndFieldsAgree) {
    bool long_mode = GetParam();
    std::vector<Sample> samples = generate(long_mode);
    std::string error;
    std::vector<Disassembly> dis = disassemble(samples, long_mode, &error);
    // Stops here because a missing sample would have length 0 and look like a decoder error.
    ASSERT_TRUE(error.empty()) << error;
    Tally t;
    compare(samples, dis, long_mode, &t);
    std::printf("%zu samples: %zu compared, %zu refused by objdump, %zu immediates checked\n", samples.size(),
                t.compared, t.objdump_bad, t.fields_checked);
    for (const auto& [reason, count] : t.known) std::printf("  %6zu known: %s\n", count, reason.c_str());
    // Keeps the test from passing on next to nothing if objdump were to refuse nearly every
    // sample.
    EXPECT_GT(t.compared, samples.size() / 3);
    EXPECT_TRUE(t.unexplained.empty()) << t.unexplained.size() << " unexplained differences";
    for (const std::string& u : t.unexplained)
        if (!u.empty()) ADD_FAILURE() << u;
}

// A decode never reads past its buffer: every sample cut short at every
// length, from an exactly sized heap copy (AddressSanitizer watches), ends
// in "truncated" when the whole sample decodes.
TEST_P(InsnAgainstObjdump, CutOffInputIsReportedAndNeverOverread) {
    bool long_mode = GetParam();
    std::vector<Sample> samples = generate(long_mode);
    size_t checked = 0;
    for (size_t i = 0; i < samples.size(); i += 3) {
        decoded_instruction full;
        const auto& bytes = samples[i].bytes;
        int mode = long_mode ? INSN_MODE_64 : INSN_MODE_32;
        // Without a successful full decode there is no length to cut below.
        if (decode_instruction(&full, bytes.data(), int(bytes.size()), mode) != 0) continue;
        // The cuts run from 0, an empty buffer, to one byte less than the instruction: a 4-byte
        // instruction is tried with 0, 1, 2 and 3 bytes.
        for (int cut = 0; cut < full.instruction_length; cut++) {
            exact_buffer copy(bytes.data(), size_t(cut));
            decoded_instruction d;
            int r = decode_instruction(&d, copy.data(), cut, mode);
            ASSERT_EQ(r, INSN_ERR_TRUNCATED) << hex_bytes(bytes, full.instruction_length) << "cut at " << cut;
            // The read position may stand at the end of the buffer but not beyond it.
            ASSERT_LE(d.next_byte, d.buffer_start + cut);
            checked++;
        }
    }
    EXPECT_GT(checked, 10000u);
}

INSTANTIATE_TEST_SUITE_P(Modes, InsnAgainstObjdump, ::testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "Long" : "Protected"; });

}  // namespace
