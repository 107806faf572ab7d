// u32 call_fw32_with_marked_registers(u64 function, u64 argument)
//
// 64-bit, the x86-64 psABI convention. Calls call_fw32(function, argument, 0, ...) with marked
// values in RBX, RBP and R12-R15, whose upper halves are not zero, and
// returns a mask of what did not come back as a normal 64-bit callee must
// leave it: bits 0-5 RBX, RBP, R12, R13, R14, R15; bit 8 a result whose
// upper half is not zero. The caller's own registers are kept.

    .macro mark register, value
    movabsq $\value, %\register
    .endm

    .macro check register, value, bit
    movabsq $\value, %rdx
    cmpq %rdx, %\register
    je 1f
    orl $(1 << \bit), %ecx
1:
    .endm

    .set MARK_RBX, 0x1b1b1b1b2b2b2b2b
    .set MARK_RBP, 0x1d1d1d1d2d2d2d2d
    .set MARK_R12, 0x1c1c1c1c2c2c2c2c
    .set MARK_R13, 0x1e1e1e1e2e2e2e2e
    .set MARK_R14, 0x1f1f1f1f2f2f2f2f
    .set MARK_R15, 0x1a1a1a1a2a2a2a2a

    .text
    .globl call_fw32_with_marked_registers
    .hidden call_fw32_with_marked_registers
    .type call_fw32_with_marked_registers, @function
call_fw32_with_marked_registers:
    pushq %rbx
    pushq %rbp
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    // Three argument words on the stack, 16-byte aligned at the call.
    subq $40, %rsp
    movq $0, 0(%rsp)
    movq $0, 8(%rsp)
    movq $0, 16(%rsp)
    xorl %edx, %edx
    xorl %ecx, %ecx
    xorl %r8d, %r8d
    xorl %r9d, %r9d
    mark rbx, MARK_RBX
    mark rbp, MARK_RBP
    mark r12, MARK_R12
    mark r13, MARK_R13
    mark r14, MARK_R14
    mark r15, MARK_R15
    call call_fw32
    addq $40, %rsp
    xorl %ecx, %ecx
    check rbx, MARK_RBX, 0
    check rbp, MARK_RBP, 1
    check r12, MARK_R12, 2
    check r13, MARK_R13, 3
    check r14, MARK_R14, 4
    check r15, MARK_R15, 5
    shrq $32, %rax
    jz 2f
    orl $(1 << 8), %ecx
2:  movl %ecx, %eax
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbp
    popq %rbx
    ret
    .size call_fw32_with_marked_registers, . - call_fw32_with_marked_registers

    .section .note.GNU-stack, "", @progbits
