// Entry stubs of the boot interrupt table (boot_idt.h).
//
// Reached only through stub_idt in 64-bit mode, on the interrupted code's
// stack (no IST, no stack switch), with the processor's interrupt frame and,
// for #PF and #VC, its error code pushed. Each stub pushes the fifteen
// general registers so that they and the frame form a boot_register_frame
// (r15 lowest), clears the direction flag (the interrupted code may have set
// it; C code assumes it clear), calls its handler body with RDI = the frame
// and RSI = the error code on a 16-byte aligned stack, restores every
// register from the frame (a handler may have changed them), drops the error
// code and returns with IRETQ. RFLAGS, DF included, comes back from the frame.

    .section .text.boot_idt, "ax"
    .code64

    .macro ENTRY_STUB name, handler, push_error_code
    .globl \name
    .hidden \name
    .type \name, @function
\name:
    .if \push_error_code
    pushq $0
    .endif
    pushq %rdi
    pushq %rsi
    pushq %rdx
    pushq %rcx
    pushq %rax
    pushq %r8
    pushq %r9
    pushq %r10
    pushq %r11
    pushq %rbx
    pushq %rbp
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    cld
    movq %rsp, %rdi
    movq 15*8(%rsp), %rsi
    // RBX is callee-saved: it keeps the frame's address over the call.
    movq %rsp, %rbx
    andq $-16, %rsp
    call \handler
    movq %rbx, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbp
    popq %rbx
    popq %r11
    popq %r10
    popq %r9
    popq %r8
    popq %rax
    popq %rcx
    popq %rdx
    popq %rsi
    popq %rdi
    addq $8, %rsp
    iretq
    .size \name, . - \name
    .endm

    ENTRY_STUB page_fault_entry_stub, on_demand_page_fault, 0
    ENTRY_STUB nmi_entry_stub, count_early_nmi, 1
    ENTRY_STUB vc_entry_stub_first, vc_handler_without_ghcb, 0
    ENTRY_STUB vc_entry_stub_second, vc_handler_with_ghcb, 0

    .section .note.GNU-stack, "", @progbits
