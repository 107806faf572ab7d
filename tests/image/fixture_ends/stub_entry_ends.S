// For image fixtures that link the head code without the rest of the stub:
// the C entry the head code calls, stopping the processor.

    .text
    .code64
    .globl efi_stub_entry
    .hidden efi_stub_entry
    .type efi_stub_entry, @function
efi_stub_entry:
    jmp halt_forever
    .size efi_stub_entry, . - efi_stub_entry

    .section .note.GNU-stack, "", @progbits
