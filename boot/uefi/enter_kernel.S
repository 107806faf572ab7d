// enter_kernel(entry, record): the jump to the kernel proper.
//
// In: RDI = the kernel's entry address, RSI = the boot record (already where
// the kernel's entry contract wants it), interrupts off. A jump, not a call:
// nothing is pushed, and nothing comes back.

    .text
    .code64
    .globl enter_kernel
    .hidden enter_kernel
    .type enter_kernel, @function
enter_kernel:
    jmp *%rdi
    .size enter_kernel, . - enter_kernel

    .section .note.GNU-stack, "", @progbits
