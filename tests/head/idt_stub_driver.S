// Enters a boot interrupt entry stub as the processor does, in a user-mode
// test program: an interrupt frame (SS, RSP, RFLAGS, CS, RIP) and, where the
// processor pushes one, the error code on the stack, every general register
// loaded from a boot_register_frame, then a jump to the stub. The stub's
// IRETQ comes back at stub_resume (or wherever the handler moved the frame's
// RIP), where the registers are stored as the stub left them.

    .text
    .code64

// enter_through_stub(stub, const boot_register_frame* in,
//                    boot_register_frame* out, u64 error_code,
//                    int processor_pushes_error_code)
// out gets the fifteen registers, and in its rsp and rflags slots the stack
// pointer and flags at the resume point.
    .globl enter_through_stub
enter_through_stub:
    pushq %rbx
    pushq %rbp
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    movq %rdx, driver_out(%rip)
    movq %rdi, driver_stub(%rip)
    movq %rsp, %rax
    movq %ss, %r9
    pushq %r9
    pushq %rax
    pushfq
    movq %cs, %r9
    pushq %r9
    leaq stub_resume(%rip), %r9
    pushq %r9
    testl %r8d, %r8d
    jz 1f
    pushq %rcx
1:  movq 0(%rsi), %r15
    movq 8(%rsi), %r14
    movq 16(%rsi), %r13
    movq 24(%rsi), %r12
    movq 32(%rsi), %rbp
    movq 40(%rsi), %rbx
    movq 48(%rsi), %r11
    movq 56(%rsi), %r10
    movq 64(%rsi), %r9
    movq 72(%rsi), %r8
    movq 80(%rsi), %rax
    movq 88(%rsi), %rcx
    movq 96(%rsi), %rdx
    movq 112(%rsi), %rdi
    movq 104(%rsi), %rsi
    // The interrupted code may run with the direction flag set; the frame
    // holds it clear.
    std
    jmp *driver_stub(%rip)

// Where a handler may send the stub instead: notes it, then as above.
    .globl stub_resume_moved
stub_resume_moved:
    movl $1, resumed_moved(%rip)
    .globl stub_resume
stub_resume:
    movq %rax, driver_rax(%rip)
    movq driver_out(%rip), %rax
    movq %r15, 0(%rax)
    movq %r14, 8(%rax)
    movq %r13, 16(%rax)
    movq %r12, 24(%rax)
    movq %rbp, 32(%rax)
    movq %rbx, 40(%rax)
    movq %r11, 48(%rax)
    movq %r10, 56(%rax)
    movq %r9, 64(%rax)
    movq %r8, 72(%rax)
    movq %rcx, 88(%rax)
    movq %rdx, 96(%rax)
    movq %rsi, 104(%rax)
    movq %rdi, 112(%rax)
    movq driver_rax(%rip), %rcx
    movq %rcx, 80(%rax)
    movq %rsp, 152(%rax)
    pushfq
    popq %rcx
    movq %rcx, 144(%rax)
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbp
    popq %rbx
    ret

    .data
    .balign 8
driver_out: .quad 0
driver_stub: .quad 0
driver_rax: .quad 0
    .globl resumed_moved
resumed_moved: .long 0

    .section .note.GNU-stack, "", @progbits
