// The #VC handler's record for one exception.
#pragma once

#include "boot/core/types.h"
#include "boot/encrypted_guest/insn_decoder.h"

struct boot_register_frame;

struct vc_context {
    boot_register_frame* frame;
    decoded_instruction insn;
    // Written by a page-based hypervisor call that asks to forward an
    // exception to the guest.
    u64 exception_vector;
    u64 exception_error_code;
};
