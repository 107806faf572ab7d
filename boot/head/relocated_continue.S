// First code after the payload: the continuation that runs in the relocated
// copy of the image, and the halt every path ends in when it cannot go on.

    .section .text.relocated, "ax"
    .code64

    .globl relocated_continue
    .hidden relocated_continue
    .type relocated_continue, @function
relocated_continue:
    jmp halt_forever
    .size relocated_continue, . - relocated_continue

    // HLT returns after an NMI or any other wake-up, so halt again.
    .globl halt_forever
    .hidden halt_forever
    .type halt_forever, @function
halt_forever:
    cli
1:  hlt
    jmp 1b
    .size halt_forever, . - halt_forever

    .section .note.GNU-stack, "", @progbits
