// libFuzzer target: any bytes, in either mode, decoded from an exactly sized
// copy (AddressSanitizer sees every read past it), with the steps asked for
// in an order the input chooses.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "boot/encrypted_guest/insn_decoder.h"
#include "tests/encrypted_guest/exact_buffer.h"

namespace {

bool tables_ready = false;

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!tables_ready) {
        init_attribute_tables();
        tables_ready = true;
    }
    if (size < 1) return 0;
    u8 control = data[0];
    size_t length = size - 1;
    if (length > 32) length = 32;
    exact_buffer buffer(data + 1, length);
    const u8* copy = buffer.data();

    decoded_instruction insn;
    int mode = control & 1;
    int result = decode_instruction(&insn, copy, int(length), mode);
    check(result == 0 || result == INSN_ERR_TRUNCATED || result == INSN_ERR_INVALID);
    check(insn.next_byte >= insn.buffer_start && insn.next_byte <= insn.buffer_end);
    check(insn.buffer_end - insn.buffer_start <= INSN_MAX_LENGTH);
    if (result == 0) {
        check(insn.instruction_length >= 1 && insn.instruction_length <= length);
        // The same bytes cut at the decoded length decode the same way.
        decoded_instruction again;
        check(decode_instruction(&again, copy, insn.instruction_length, mode) == 0);
        check(again.instruction_length == insn.instruction_length);
    }

    // The lazy steps in another order must reach the same length.
    decoder_init(&insn, copy, int(length), mode);
    switch ((control >> 1) & 3) {
    case 0:
        (void)decode_sib(&insn);
        break;
    case 1:
        (void)is_rip_relative(&insn);
        break;
    case 2:
        (void)rep_prefix_present(&insn);
        break;
    default:
        (void)decode_displacement(&insn);
        break;
    }
    int later = decoded_length(&insn);
    check(insn.next_byte <= insn.buffer_end);
    decoded_instruction direct;
    if (decode_instruction(&direct, copy, int(length), mode) == 0) {
        check(later == 0);
        check(insn.instruction_length == direct.instruction_length);
    }
    return 0;
}
