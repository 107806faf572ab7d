// The same fault for a global inside a C++ namespace (boot::stub_idt).
    .section .bss, "aw", @nobits
    .balign 16
    .globl _ZN4boot8stub_idtE
_ZN4boot8stub_idtE:
    .space 512

    .section .note.GNU-stack, "", @progbits
