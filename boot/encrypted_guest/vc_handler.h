// Pieces of the #VC handling shared by the stage-2 handler's files.
#pragma once

#include "boot/core/types.h"
#include "boot/encrypted_guest/ghcb.h"
#include "boot/encrypted_guest/vc_context.h"

// What the handler does after an emulation step.
enum class vc_outcome {
    advance,  // done: step over the instruction
    repeat,   // a repeated string instruction has more to do: run it again
    refuse,   // end the guest
};

// Copies up to 15 bytes from the saved RIP into `bytes` and decodes them as
// 64-bit code into context->insn; VC_DONE or VC_DECODE_FAILED.
int vc_decode_faulting_instruction(vc_context* context, u8 (&bytes)[15]);

// Port I/O (exit 0x7B): IN, OUT, INS, OUTS, with or without REP.
vc_outcome vc_emulate_port_io(ghcb* page, vc_context* context);
