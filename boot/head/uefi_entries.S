// The image's UEFI entry points: pe_entry64 (the PE/COFF entry point),
// pe_entry32 (named by the .compat record), handover_entry32, and the 64-bit
// handover entry 0x200 bytes after it, which loaders find through
// handover_entry_offset.
//
// Until the UEFI entry paths are written every entry stops the processor.
//
// call_fw32 with fw32_gate is the 32-bit call gate of mixed mode; it is
// never reached while fw_native64 is 1, which only the 32-bit entries
// change.

    .section .text.uefi_entries, "ax"

    .code32
    .balign 16
    .globl handover_entry32
    .hidden handover_entry32
    .type handover_entry32, @function
handover_entry32:
    cli
1:  hlt
    jmp 1b
    .size handover_entry32, . - handover_entry32

    .globl pe_entry32
    .hidden pe_entry32
    .type pe_entry32, @function
pe_entry32:
    cli
1:  hlt
    jmp 1b
    .size pe_entry32, . - pe_entry32

    // Loaders call the 64-bit handover entry at handover_entry32 + 0x200
    // (handover_entry32 starts this section). It is a 5-byte near jump, so
    // the assembler must not shorten it.
    .org 0x200, 0xcc
    .code64
    .globl handover_entry64_jump
    .hidden handover_entry64_jump
handover_entry64_jump:
    .byte 0xe9
    .long handover_entry64 - (. + 4)

    .globl handover_entry64
    .hidden handover_entry64
    .type handover_entry64, @function
handover_entry64:
    jmp halt_forever
    .size handover_entry64, . - handover_entry64

    .globl pe_entry64
    .hidden pe_entry64
    .type pe_entry64, @function
pe_entry64:
    jmp halt_forever
    .size pe_entry64, . - pe_entry64

    // u32 call_fw32(u64 function, u64 a1, ..., u64 a8)
    .globl call_fw32
    .hidden call_fw32
    .type call_fw32, @function
call_fw32:
    jmp halt_forever
    .size call_fw32, . - call_fw32

    // Far pointer (u32 offset, u16 selector) into the 32-bit call landing;
    // the 32-bit entries make it absolute. Initialised data, so that it
    // lies in the file-backed image.
    .section .data.preserved, "aw"
    .globl fw32_gate
    .hidden fw32_gate
    .type fw32_gate, @object
fw32_gate:
    .long 0
    .word 0
    .size fw32_gate, . - fw32_gate

    .section .note.GNU-stack, "", @progbits
