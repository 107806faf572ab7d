// Entry of the 16-bit setup program, reached through setup_jump at 0x200.
//
// Until the setup program is written it stops the processor.

    .code16
    .section .entry16, "ax"

    .globl setup_entry16
    .type setup_entry16, @function
setup_entry16:
    cli
1:  hlt
    jmp 1b
    .size setup_entry16, . - setup_entry16

    .section .note.GNU-stack, "", @progbits
