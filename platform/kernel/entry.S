/*
 * Entry of the stand-in kernel proper.
 *
 * Reached in 64-bit mode with RSI = boot_record, somewhere in memory (the
 * kernel is position independent: everything below is RIP-relative). The
 * state on entry is captured into entry_state before anything is changed,
 * then the kernel clears its own zero-fill data, switches to its own stack
 * and continues in kernel_main.
 */
        .section .text.entry, "ax"
        .code64
        .globl kernel_entry
        .type kernel_entry, @function
kernel_entry:
        /* One slot of the incoming stack for RFLAGS; nothing else uses it. */
        pushfq
        popq    %r8
        cli
        cld
        movq    %rsi, %r9
        movq    %rsp, %r10
        movq    %cr0, %r11
        movq    %cr3, %r12
        movq    %cr4, %r13
        movl    $0xc0000080, %ecx       /* EFER */
        rdmsr
        shlq    $32, %rdx
        orq     %rax, %rdx
        movq    %rdx, %r14
        /* Selectors: cs | ds << 16 | es << 32 | fs << 48 in r15, gs | ss << 16 in rbp. */
        xorl    %r15d, %r15d
        movw    %fs, %r15w
        shlq    $16, %r15
        movw    %es, %r15w
        shlq    $16, %r15
        movw    %ds, %r15w
        shlq    $16, %r15
        movw    %cs, %r15w
        xorl    %ebp, %ebp
        movw    %ss, %bp
        shll    $16, %ebp
        movw    %gs, %bp

        /* The firmware may have made parts of this image read-only in its
         * own page tables; supervisor writes ignore that with CR0.WP clear.
         * kernel_main restores CR0 once its own tables are live. */
        movq    %r11, %rax
        andq    $~0x10000, %rax
        movq    %rax, %cr0

        /* Zero-fill data is not cleared by the loader. */
        leaq    __bss_start(%rip), %rdi
        leaq    __bss_end(%rip), %rcx
        subq    %rdi, %rcx
        shrq    $3, %rcx
        xorl    %eax, %eax
        rep stosq

        leaq    kernel_stack_top(%rip), %rsp
        leaq    kernel_entry_state(%rip), %rdi
        movq    %r8, 0x00(%rdi)
        movq    %r9, 0x08(%rdi)
        movq    %r10, 0x10(%rdi)
        movq    %r11, 0x18(%rdi)
        movq    %r12, 0x20(%rdi)
        movq    %r13, 0x28(%rdi)
        movq    %r14, 0x30(%rdi)
        movq    %r15, 0x38(%rdi)
        movl    %ebp, 0x40(%rdi)
        sidt    0x48(%rdi)
        xorl    %ebp, %ebp
        call    kernel_main
1:      cli
        hlt
        jmp     1b
        .size kernel_entry, . - kernel_entry

/*
 * Exception entries 0-31, 16 bytes apart (kernel_main computes each gate's
 * address from the first). Each pushes a zero where the processor pushes no
 * error code, then its vector, and goes to the common path, which hands the
 * frame {vector, error, rip, cs, rflags, rsp, ss} to kernel_exception.
 */
        .text
        .balign 16
        .globl exception_entries
exception_entries:
        .irp vector, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
        .balign 16
        .if (\vector == 8) || ((\vector >= 10) && (\vector <= 14)) || (\vector == 17) || (\vector == 21) || (\vector == 29) || (\vector == 30)
        .else
        pushq   $0
        .endif
        pushq   $\vector
        jmp     exception_common
        .endr

exception_common:
        cld
        movq    %rsp, %rdi
        andq    $~0xf, %rsp
        call    kernel_exception
2:      cli
        hlt
        jmp     2b

/* The kernel's own stack, in zero-fill data. */
        .section .bss.kernel_stack, "aw", @nobits
        .balign 16
kernel_stack:
        .zero   64 * 1024
kernel_stack_top:

/* The seal, filled in after linking by kernel_seal. */
        .section .kernel_manifest, "a"
        .balign 8
        .globl kernel_manifest_block
kernel_manifest_block:
        .ascii  "STDKSEAL"
        .zero   8 + 24 * 8
        .size kernel_manifest_block, . - kernel_manifest_block

        .section .note.GNU-stack, "", @progbits
