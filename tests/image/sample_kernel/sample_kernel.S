// A minimal kernel proper for image tests: an executable text segment and a
// writable data segment at 16 MiB and 18 MiB. Entered, it stops.

    .section .text, "ax"
    .code64
    .globl kernel_entry
kernel_entry:
    cli
1:  hlt
    jmp 1b

    .section .rodata, "a"
    .ascii "sample kernel proper\0"

    .section .data, "aw"
    .quad 0x1122334455667788

    .section .bss, "aw", @nobits
    .space 0x3000

    .section .note.GNU-stack, "", @progbits
