// launch_entry and launch_exit (see launch_entry.h): 32-bit protected mode
// as the firmware runs applications; cdecl with the C names' leading
// underscore of the IA-32 COFF convention. Not re-entrant: one launch at a
// time.

    .set PATTERN_EBX, 0xb8b8b8b8
    .set PATTERN_ESI, 0x5151e5e5
    .set PATTERN_EDI, 0xd1d1d1d1
    .set PATTERN_EBP, 0xb9b9b9b9

    .text
    .globl _launch_entry
_launch_entry:
    pushl %ebp
    movl %esp, %ebp
    pushl %ebx
    pushl %esi
    pushl %edi
    pushl %ebp
    pushl 20(%ebp)
    pushl 16(%ebp)
    pushl 12(%ebp)
    movl 8(%ebp), %eax
    // The stack pointer the callee must leave (cdecl: the caller pops).
    movl %esp, resume_stack
    movl $PATTERN_EBX, %ebx
    movl $PATTERN_ESI, %esi
    movl $PATTERN_EDI, %edi
    movl $PATTERN_EBP, %ebp
    call *%eax
    xorl %ecx, %ecx
    xorl %edx, %edx
resume:
    cmpl $PATTERN_EBX, %ebx
    je 1f
    orl $1, %ecx
1:  cmpl $PATTERN_ESI, %esi
    je 2f
    orl $2, %ecx
2:  cmpl $PATTERN_EDI, %edi
    je 3f
    orl $4, %ecx
3:  cmpl $PATTERN_EBP, %ebp
    je 4f
    orl $8, %ecx
4:  cmpl resume_stack, %esp
    je 5f
    orl $16, %ecx
5:  movl resume_stack, %esp
    addl $12, %esp
    popl %ebp
    movl 24(%ebp), %ebx
    movl %ecx, (%ebx)
    movl 28(%ebp), %ebx
    movl %edx, (%ebx)
    popl %edi
    popl %esi
    popl %ebx
    popl %ebp
    ret

    .globl _launch_exit
_launch_exit:
    movl 4(%esp), %eax
    movl resume_stack, %esp
    movl $PATTERN_EBX, %ebx
    movl $PATTERN_ESI, %esi
    movl $PATTERN_EDI, %edi
    movl $PATTERN_EBP, %ebp
    xorl %ecx, %ecx
    movl $1, %edx
    jmp resume

    .data
    .balign 4
resume_stack:
    .long 0
