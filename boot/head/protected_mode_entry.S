// Entries of the protected-mode image. A boot loader jumps to image offset 0
// in 32-bit protected mode or to image offset 0x200 in 64-bit mode; the image
// link places this section first so both offsets hold.
//
// Until the entry paths are written both entries stop the processor.

    .section .head.text, "ax"

    .code32
    .globl protected_mode_entry
    .hidden protected_mode_entry
    .type protected_mode_entry, @function
protected_mode_entry:
    cli
1:  hlt
    jmp 1b
    .size protected_mode_entry, . - protected_mode_entry

    // The boot protocol puts the 64-bit entry 0x200 bytes into the image.
    .org 0x200
    .code64
    .globl long_mode_entry
    .hidden long_mode_entry
    .type long_mode_entry, @function
long_mode_entry:
    cli
    jmp halt_forever
    .size long_mode_entry, . - long_mode_entry

    .section .note.GNU-stack, "", @progbits
