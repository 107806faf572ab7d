// Entry of the 16-bit setup program, reached through setup_jump at 0x200.
//
// setup_entry16
//   In:  real mode, DS = the setup's segment (the header sector at offset 0),
//        CS:IP anywhere that addresses this code (a loader may enter at
//        segment + 0x20 : 0), SS:SP the loader's stack, interrupts as the
//        loader left them.
//   Does: ES = DS, direction flag clear; stack on the setup's segment (the
//        loader's SP when SS = DS, else 1 KiB above the heap end), never
//        topped below 1 KiB above the zero-initialised data; interrupts on;
//        CS = DS; checks the setup signature; clears the zero-initialised
//        data; calls setup_main16.
//   Out: never returns. A missing signature ends in setup_signature_missing.
#include "boot/setup/setup_layout.h"

    .code16
    .section .entry16, "ax"

    .globl setup_entry16
    .type setup_entry16, @function
setup_entry16:
    movw %ds, %ax
    movw %ax, %es
    cld

    // Only relative jumps until CS is reloaded: CS may not be DS yet.
    movw %ss, %dx
    cmpw %ax, %dx
    movw %sp, %dx
    je 2f

    // The loader's stack lies elsewhere: make ours 1 KiB above the heap end,
    // the loader's when it allows a heap, else the end of our data.
    movw $setup_bss_end, %dx
    testb $SETUP_LOADER_FLAG_HEAP_VALID, SETUP_HEADER_LOADER_FLAGS
    jz 1f
    movw SETUP_HEADER_HEAP_END_OFFSET, %dx
1:  addw $SETUP_STACK_BYTES, %dx
    jnc 2f
    xorw %dx, %dx               // past the segment's end: its very top

2:  andw $~3, %dx
    jnz 3f
    movw $0xfffc, %dx
    // Never a stack that grows into our own data: a top below 1 KiB above
    // its end (a heap end the loader left inside the data, or its own SP
    // there) is raised to that.
3:  cmpw $setup_bss_end + SETUP_STACK_BYTES, %dx
    jae 4f
    movw $setup_bss_end + SETUP_STACK_BYTES, %dx
4:  movw %ax, %ss               // SS and SP in consecutive instructions:
    movzwl %dx, %esp            // no interrupt comes between them
    sti

    // Code and data offsets coincide from here on.
    pushw %ds
    pushw $5f
    lretw
5:
    cmpl $SETUP_SIGNATURE_VALUE, setup_signature
    jne 6f

    movw $setup_bss_start, %di
    movw $setup_bss_end, %cx
    subw %di, %cx
    shrw $2, %cx
    xorl %eax, %eax
    rep stosl

    calll setup_main16
6:  calll setup_signature_missing
    .size setup_entry16, . - setup_entry16

    .section .note.GNU-stack, "", @progbits
