/*
 * Bulk of the realistic stand-in kernel: machine-code-like bytes full of
 * relative calls and jumps (where the x86 branch filter earns its keep),
 * incompressible bytes, explicit zeros and zero fill. The generated files
 * come from standin_filler_generator at build time.
 */
        .section .text.filler, "ax"
        .balign 64
        .globl kernel_code_filler
kernel_code_filler:
        .incbin "standin_code_filler.bin"

        .section .rodata.filler, "a"
        .balign 64
        .globl kernel_random_filler
kernel_random_filler:
        .incbin "standin_random_filler.bin"

        .section .data.filler, "aw"
        .balign 64
        .globl kernel_zero_filler
kernel_zero_filler:
        .zero   FILLER_ZERO_BYTES

        .section .bss.filler, "aw", @nobits
        .balign 4096
        .globl kernel_bss_filler
kernel_bss_filler:
        .zero   FILLER_BSS_BYTES

        .section .note.GNU-stack, "", @progbits
