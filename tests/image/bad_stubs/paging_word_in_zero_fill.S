// A global written before the self-copy but left in zero-fill data.
    .section .bss, "aw", @nobits
    .balign 4
    .globl five_level_paging
five_level_paging:
    .long 0

    .section .note.GNU-stack, "", @progbits
