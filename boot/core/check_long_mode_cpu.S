// check_long_mode_cpu: the 32-bit head's silent test that the processor can
// run the kernel proper, made before long mode is entered.
//
// Contract: 32-bit protected mode, paging on or off, any flat segments;
// cdecl: no arguments, EAX = 0 (usable) or 1 (refused); EBX, ESI, EDI, EBP
// and EFLAGS are preserved (EFLAGS is 0 while the test runs). Position
// independent: no absolute address is used, so it runs wherever the image
// was loaded. It is linked into the 64-bit stub and, for its tests, into a
// 32-bit program.
#include "boot/core/cpu_features.h"

    .set MSR_MISC_ENABLE, 0x1a0
    // Bit 34 of the misc-enable MSR: execute-disable turned off. Firmware of
    // some Intel processors sets it; the kernel proper needs NX available.
    .set MISC_ENABLE_XD_DISABLE_HIGH_BIT, 34 - 32

    .section .text.head32, "ax"
    .code32
    .globl check_long_mode_cpu
    .hidden check_long_mode_cpu
    .type check_long_mode_cpu, @function
check_long_mode_cpu:
    pushfl
    pushl %ebx
    pushl %esi
    pushl $0
    popfl

    xorl %eax, %eax
    xorl %ecx, %ecx
    cpuid
    cmpl $1, %eax
    jb .Lrefuse

    // "GenuineIntel" in EBX, EDX, ECX.
    cmpl $0x756e6547, %ebx
    jne .Lfeatures
    cmpl $0x49656e69, %edx
    jne .Lfeatures
    cmpl $0x6c65746e, %ecx
    jne .Lfeatures
    movl $1, %eax
    xorl %ecx, %ecx
    cpuid
    movl %eax, %esi
    // Family with its extended family, then model with its extended model.
    andl $0x0ff00f00, %eax
    shrl $8, %eax
    cmpl $6, %eax
    ja .Lclear_xd_disable
    jb .Lfeatures
    movl %esi, %eax
    andl $0x000f00f0, %eax
    shrl $4, %eax
    cmpl $0x0d, %eax
    jb .Lfeatures
.Lclear_xd_disable:
    movl $MSR_MISC_ENABLE, %ecx
    rdmsr
    btrl $MISC_ENABLE_XD_DISABLE_HIGH_BIT, %edx
    jnc .Lfeatures
    wrmsr

.Lfeatures:
    movl $1, %eax
    xorl %ecx, %ecx
    cpuid
    andl $CPU_REQUIRED_LEAF1_EDX, %edx
    cmpl $CPU_REQUIRED_LEAF1_EDX, %edx
    jne .Lrefuse

    movl $0x80000000, %eax
    xorl %ecx, %ecx
    cpuid
    cmpl $0x80000001, %eax
    jb .Lrefuse
    movl $0x80000001, %eax
    xorl %ecx, %ecx
    cpuid
    andl $CPU_REQUIRED_EXTENDED_EDX, %edx
    cmpl $CPU_REQUIRED_EXTENDED_EDX, %edx
    jne .Lrefuse

    xorl %eax, %eax
    jmp .Ldone
.Lrefuse:
    movl $1, %eax
.Ldone:
    popl %esi
    popl %ebx
    popfl
    ret
    .size check_long_mode_cpu, . - check_long_mode_cpu

    .section .note.GNU-stack, "", @progbits
