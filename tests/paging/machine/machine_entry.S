/*
 * Multiboot (version 1) entry of the paging-switch machine test. The image
 * is a flat binary, so the header carries its load addresses. QEMU's loader
 * enters in 32-bit protected mode with paging off.
 *
 * Like a boot loader that keeps its page tables in low memory, the entry
 * builds a 4-level identity map of the first 4 GiB (2 MiB pages) at
 * 0x99000-0x9efff, just below the top of conventional memory where the
 * switch borrows its area. Level-4 entry 1 names the same level-3 table as
 * entry 0, so virtual 512 GiB + x reaches physical x: a stack above 4 GiB.
 */
        .set    PML4, 0x9e000
        .set    PDPT, 0x9d000
        .set    PD0, 0x99000            /* four directories, 0x99000-0x9cfff */
        .set    LOW_STACK_TOP, 0x94f00  /* machine_main.cpp: low_stack_top */

        .section .multiboot, "a"
        .balign 4
multiboot_header:
        .long   0x1badb002                      /* magic */
        .long   0x00010000                      /* load addresses in the header */
        .long   -(0x1badb002 + 0x00010000)      /* checksum */
        .long   multiboot_header
        .long   image_start
        .long   image_load_end
        .long   image_bss_end
        .long   machine_start

        .text
        .code32
        .globl  machine_start
machine_start:
        cli
        cld
        movl    $LOW_STACK_TOP, %esp
        movl    $image_bss_start, %edi
        movl    $image_bss_end, %ecx
        subl    %edi, %ecx
        xorl    %eax, %eax
        rep stosb
        movl    $PD0, %edi
        movl    $(PML4 + 0x1000 - PD0), %ecx
        rep stosb
        movl    $(PDPT | 0x3), PML4
        movl    $(PDPT | 0x3), PML4 + 8
        xorl    %ecx, %ecx
        movl    $(PD0 | 0x3), %eax              /* present, writable */
1:      movl    %eax, PDPT(, %ecx, 8)
        addl    $0x1000, %eax
        incl    %ecx
        cmpl    $4, %ecx
        jb      1b
        xorl    %ecx, %ecx
2:      movl    %ecx, %eax
        shll    $21, %eax
        orl     $0x83, %eax                     /* present, writable, 2 MiB page */
        movl    %eax, PD0(, %ecx, 8)
        incl    %ecx
        cmpl    $2048, %ecx
        jb      2b
        movl    $0x20, %eax                     /* CR4.PAE */
        movl    %eax, %cr4
        movl    $PML4, %eax
        movl    %eax, %cr3
        movl    $0xc0000080, %ecx               /* EFER.LME */
        rdmsr
        orl     $0x100, %eax
        wrmsr
        lgdt    machine_gdt_register
        movl    %cr0, %eax
        orl     $0x80000001, %eax
        movl    %eax, %cr0
        ljmp    $0x10, $long_mode

        .code64
long_mode:
        movl    $0x18, %eax
        movl    %eax, %ds
        movl    %eax, %es
        movl    %eax, %ss
        movl    %eax, %fs
        movl    %eax, %gs
        movl    $LOW_STACK_TOP, %esp
        call    machine_main
3:      hlt
        jmp     3b

/* run_on_stack(fn, stack_top): calls fn() with RSP = stack_top. */
        .globl  run_on_stack
run_on_stack:
        pushq   %rbp
        movq    %rsp, %rbp
        movq    %rsi, %rsp
        call    *%rdi
        movq    %rbp, %rsp
        popq    %rbp
        ret

/*
 * call_trampoline_checked(code, table): calls the trampoline copy at code
 * with RDI = table, the callee-saved registers holding known values. The
 * result has bit n set when the n-th of RBX, RBP, R12, R13, R14, R15, RSP
 * came back changed.
 */
        .globl  call_trampoline_checked
call_trampoline_checked:
        pushq   %rbx
        pushq   %rbp
        pushq   %r12
        pushq   %r13
        pushq   %r14
        pushq   %r15
        movq    %rdi, %rax
        movq    %rsi, %rdi
        movabsq $0x1b1b1b1b1b1b1b1b, %rbx
        movabsq $0xb9b9b9b9b9b9b9b9, %rbp
        movabsq $0x1212121212121212, %r12
        movabsq $0x1313131313131313, %r13
        movabsq $0x1414141414141414, %r14
        movabsq $0x1515151515151515, %r15
        movq    %rsp, saved_rsp(%rip)
        call    *%rax
        xorl    %eax, %eax
        movabsq $0x1b1b1b1b1b1b1b1b, %rcx
        cmpq    %rcx, %rbx
        setne   %al
        movabsq $0xb9b9b9b9b9b9b9b9, %rcx
        cmpq    %rcx, %rbp
        setne   %dl
        shlb    $1, %dl
        orb     %dl, %al
        movabsq $0x1212121212121212, %rcx
        cmpq    %rcx, %r12
        setne   %dl
        shlb    $2, %dl
        orb     %dl, %al
        movabsq $0x1313131313131313, %rcx
        cmpq    %rcx, %r13
        setne   %dl
        shlb    $3, %dl
        orb     %dl, %al
        movabsq $0x1414141414141414, %rcx
        cmpq    %rcx, %r14
        setne   %dl
        shlb    $4, %dl
        orb     %dl, %al
        movabsq $0x1515151515151515, %rcx
        cmpq    %rcx, %r15
        setne   %dl
        shlb    $5, %dl
        orb     %dl, %al
        cmpq    saved_rsp(%rip), %rsp
        setne   %dl
        shlb    $6, %dl
        orb     %dl, %al
        popq    %r15
        popq    %r14
        popq    %r13
        popq    %r12
        popq    %rbp
        popq    %rbx
        ret

        .section .rodata
        .balign 8
/* The trampoline's selectors: 0x08 flat 32-bit code, 0x10 64-bit code. */
machine_gdt:
        .quad   0
        .quad   0x00cf9a000000ffff
        .quad   0x00af9a000000ffff
        .quad   0x00cf92000000ffff
machine_gdt_register:
        .word   machine_gdt_register - machine_gdt - 1
        .long   machine_gdt

        .section .bss
        .balign 8
saved_rsp:
        .quad   0

        .section .note.GNU-stack, "", @progbits
