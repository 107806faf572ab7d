// Descriptor-table loads, the loader's real-mode hook and the jump into
// 32-bit protected mode. Functions take their arguments by regparm (EAX,
// EDX, ECX) and return with RETL, as the setup's C++ calls them.
//
// load_idt_register(table_register*), load_gdt_register(table_register*)
//   In: real mode, EAX = offset of a 6-byte limit/base image. Out: IDTR or
//   GDTR loaded; no other register changed.
//
// call_real_mode_hook(hook)
//   In: real mode, EAX = the loader's far pointer (offset in the low word,
//   segment in the high word). Does: far call; the hook returns with a far
//   return. Out: general registers, DS and ES as on entry.
//
// pm_far_jump(entry, record)
//   In: real mode, interrupts off, A20 on, GDTR holding boot_gdt; EAX = the
//   32-bit entry's address, EDX = linear address of the boot record; CS = SS
//   = the setup's segment.
//   Does: CR0.PE on, far jump to selector 0x10 at pm32_landing, which loads
//   the data selectors, makes ESP linear, loads TR (0x20) and LDTR (0).
//   Out: jumps to EAX with ESI = record, EBX = ECX = EDX = EBP = EDI = 0,
//   ESP = linear address of the setup's stack. Never returns.
#include "boot/setup/setup_layout.h"

    .code16
    .section .text.pm_jump, "ax"

    .globl load_idt_register
    .type load_idt_register, @function
load_idt_register:
    lidtl (%eax)
    retl
    .size load_idt_register, . - load_idt_register

    .globl load_gdt_register
    .type load_gdt_register, @function
load_gdt_register:
    lgdtl (%eax)
    retl
    .size load_gdt_register, . - load_gdt_register

    .globl call_real_mode_hook
    .type call_real_mode_hook, @function
call_real_mode_hook:
    pushal
    pushw %ds
    pushw %es
    pushl %eax
    movw %sp, %bx
    lcallw *(%bx)               // SS = DS: the pointer just pushed
    popl %eax
    popw %es
    popw %ds
    popal
    retl
    .size call_real_mode_hook, . - call_real_mode_hook

    .globl pm_far_jump
    .type pm_far_jump, @function
pm_far_jump:
    movl %edx, %esi
    xorl %ebx, %ebx
    movw %cs, %bx
    shll $4, %ebx
    // The far jump's offset becomes the linear address of pm32_landing.
    addl %ebx, landing_offset
    jmp 1f
1:
    movw $SETUP_DATA_SELECTOR, %cx
    movw $SETUP_TSS_SELECTOR, %di
    movl %cr0, %edx
    orb $1, %dl                 // protection on, paging stays off
    movl %edx, %cr0
    .byte 0x66, 0xea            // far jump, 32-bit offset
landing_offset:
    .long pm32_landing
    .word SETUP_CODE_SELECTOR
    .size pm_far_jump, . - pm_far_jump

    .code32
    .type pm32_landing, @function
pm32_landing:
    movl %ecx, %ds
    movl %ecx, %es
    movl %ecx, %fs
    movl %ecx, %gs
    movl %ecx, %ss
    addl %ebx, %esp
    ltr %di
    xorl %ecx, %ecx
    xorl %edx, %edx
    xorl %ebx, %ebx
    xorl %ebp, %ebp
    xorl %edi, %edi
    lldt %cx
    jmpl *%eax
    .size pm32_landing, . - pm32_landing

    .section .note.GNU-stack, "", @progbits
