// The image's UEFI entry points: pe_entry64 (the PE/COFF entry point),
// pe_entry32 (named by the .compat record), handover_entry32, and the 64-bit
// handover entry 0x200 bytes after it, which loaders find through
// handover_entry_offset.
//
// Until the UEFI entry paths are written every entry stops the processor.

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

    .section .note.GNU-stack, "", @progbits
