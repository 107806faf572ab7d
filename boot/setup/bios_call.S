// The setup's only way into the BIOS.
//
// bios_call(vector, in, out)   [regparm: EAX = vector, EDX = in, ECX = out]
//   In:  real mode, DS = ES = SS = CS = the setup's segment; in and out are
//        offsets of 44-byte bios_registers blocks (out may be 0).
//   Does: loads EDI ESI EBP EBX EDX ECX EAX, GS FS ES DS and EFLAGS from in,
//        issues INT vector, stores the same registers into out.
//   Out: every general register, FS, GS and EFLAGS as on entry (ESP too,
//        whose upper half is 0 in the setup); DS = ES = the setup's segment.
//
// The vector is the operand byte of the INT below, rewritten when it changes;
// the jump after the write makes the processor fetch the new byte.

    .code16
    .section .text.bios_call, "ax"

    .globl bios_call
    .type bios_call, @function
bios_call:
    cmpb %al, int_vector
    je 1f
    movb %al, int_vector
    jmp 1f
1:
    pushfl
    pushw %fs
    pushw %gs
    pushal

    // The input block onto the stack, then into the registers.
    subw $44, %sp
    movw %dx, %si
    movw %sp, %di
    movw $11, %cx
    rep movsl
    popal                       // EDI ESI EBP (ESP skipped) EBX EDX ECX EAX
    popw %gs
    popw %fs
    popw %es
    popw %ds
    popfl

    .byte 0xcd                  // INT imm8
int_vector:
    .byte 0

    // Some BIOSes return with the upper half of ESP changed. The setup's
    // stack lies in its segment and its code addresses the stack through
    // all of ESP, so that half must be 0 again, as it was on entry (MOVZX
    // leaves the flags as the BIOS returned them).
    movzwl %sp, %esp
    pushfl
    pushw %ds
    pushw %es
    pushw %fs
    pushw %gs
    pushal

    // The BIOS may have changed DS and ES and set DF.
    cld
    movw %ss, %ax
    movw %ax, %ds
    movw %ax, %es

    // out is the caller's ECX, saved 24 bytes into the first PUSHAL block,
    // which lies above the 44-byte result block.
    movw %sp, %si
    movl 44 + 24(%si), %edi
    testl %edi, %edi
    jz 2f
    movw $11, %cx
    rep movsl
2:
    addw $44, %sp
    popal
    popw %gs
    popw %fs
    popfl
    retl
    .size bios_call, . - bios_call

    .section .note.GNU-stack, "", @progbits
