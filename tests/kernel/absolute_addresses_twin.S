# A position-independent twin whose data holds three absolute addresses side
# by side: the link leaves three relative relocations for a loader, as
# records (.rela.dyn) or packed into an address word and a bitmap word
# (.relr.dyn, with -z pack-relative-relocs).
    .text
    .globl _start
_start:
    hlt

    .data
    .balign 8
    .quad _start, _start, _start
