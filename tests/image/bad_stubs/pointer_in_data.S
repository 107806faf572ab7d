// An absolute code address stored in data: a position-independent link can
// only satisfy it with a dynamic relocation.
    .section .data, "aw"
    .balign 8
    .globl handler_table
handler_table:
    .quad halt_forever

    .section .note.GNU-stack, "", @progbits
