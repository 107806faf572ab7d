/*
 * Test loader for bootimage: the mode switches around the C++ loader.
 *
 * loader_start: QEMU's multiboot (version 1) loader enters here in 32-bit
 *   protected mode, paging off, EAX = 0x2BADB002, EBX = the multiboot
 *   information. The image is a flat binary whose header carries its load
 *   addresses. Builds an 8 GiB identity map of 2 MiB pages (the loader puts
 *   some of its structures above 4 GiB), enters long mode and calls
 *   loader_main(magic, information) on the loader's own stack.
 *
 * enter_long_mode_entry(entry, record, cr3, five_level): 64-bit; never
 *   returns. Switches the paging level when five_level differs from the
 *   current one (through 32-bit code with paging off, on the bootstrap map,
 *   whose tables lie below 1 MiB), loads cr3 (any address) and jumps to
 *   entry with RSI = record, interrupts off.
 *
 * enter_protected_mode_entry(entry, record, cr4): 64-bit; never returns.
 *   Leaves long mode for 32-bit protected mode with paging off, flat
 *   segments (code 0x08, data 0x18), EFER.LME clear, CR3 = 0 and CR4 = cr4,
 *   and jumps to entry with ESI = record, interrupts off.
 */
        .set    BOOT_PML4, boot_tables
        .set    BOOT_PDPT, boot_tables + 0x1000
        .set    BOOT_PD0, boot_tables + 0x2000      /* eight directories */
        .set    BOOT_PML5, boot_tables + 0xa000     /* entry 0 -> BOOT_PML4 */
        .set    BOOT_DIRECTORIES, 8
        .set    MSR_EFER, 0xc0000080
        .set    CR4_PAE, 0x20
        .set    CR4_LA57, 0x1000

        .section .multiboot, "a"
        .balign 4
multiboot_header:
        .long   0x1badb002                      /* magic */
        .long   0x00010002                      /* memory map; load addresses here */
        .long   -(0x1badb002 + 0x00010002)      /* checksum */
        .long   multiboot_header
        .long   image_start
        .long   image_load_end
        .long   image_bss_end
        .long   loader_start

        .text
        .code32
        .globl  loader_start
loader_start:
        cli
        cld
        movl    %eax, %ebp
        movl    %ebx, %esi
        movl    $image_bss_start, %edi
        movl    $image_bss_end, %ecx
        subl    %edi, %ecx
        xorl    %eax, %eax
        rep stosb
        movl    $loader_stack_top, %esp

        movl    $(BOOT_PDPT + 0x3), BOOT_PML4
        movl    $(BOOT_PML4 + 0x3), BOOT_PML5
        xorl    %ecx, %ecx
        movl    $(BOOT_PD0 + 0x3), %eax
1:      movl    %eax, BOOT_PDPT(, %ecx, 8)
        addl    $0x1000, %eax
        incl    %ecx
        cmpl    $BOOT_DIRECTORIES, %ecx
        jb      1b
        xorl    %ecx, %ecx
2:      movl    %ecx, %eax
        shll    $21, %eax
        orl     $0x83, %eax                     /* present, writable, 2 MiB */
        movl    %eax, BOOT_PD0(, %ecx, 8)
        movl    %ecx, %eax
        shrl    $11, %eax                       /* bits 32 and up of the address */
        movl    %eax, BOOT_PD0 + 4(, %ecx, 8)
        incl    %ecx
        cmpl    $(BOOT_DIRECTORIES * 512), %ecx
        jb      2b

        movl    $CR4_PAE, %eax
        movl    %eax, %cr4
        movl    $BOOT_PML4, %eax
        movl    %eax, %cr3
        movl    $MSR_EFER, %ecx
        rdmsr
        orl     $0x100, %eax
        wrmsr
        lgdt    loader_gdt_register
        movl    %cr0, %eax
        orl     $0x80000001, %eax
        movl    %eax, %cr0
        ljmp    $0x10, $3f

        .code64
3:      movl    $0x18, %eax
        movl    %eax, %ds
        movl    %eax, %es
        movl    %eax, %ss
        movl    %eax, %fs
        movl    %eax, %gs
        movl    %ebp, %edi
        /* ESI still holds the information address. */
        call    loader_main
4:      hlt
        jmp     4b

        .globl  enter_long_mode_entry
enter_long_mode_entry:
        cli
        movq    %rdi, handoff_entry(%rip)
        movq    %rsi, handoff_record(%rip)
        movq    %rdx, handoff_cr3(%rip)
        movq    %cr4, %rax
        shrq    $12, %rax
        andl    $1, %eax
        cmpq    %rax, %rcx
        je      6f
        /* The other paging level: through compatibility mode to paging off. */
        movl    %ecx, handoff_five_level(%rip)
        pushq   $0x08
        leaq    5f(%rip), %rax
        pushq   %rax
        lretq
        .code32
5:      movl    %cr0, %eax
        andl    $0x7fffffff, %eax
        movl    %eax, %cr0
        movl    %cr4, %eax
        xorl    $CR4_LA57, %eax
        movl    %eax, %cr4
        movl    $BOOT_PML4, %eax
        cmpl    $0, handoff_five_level
        je      7f
        movl    $BOOT_PML5, %eax
7:      movl    %eax, %cr3
        movl    %cr0, %eax
        orl     $0x80000000, %eax
        movl    %eax, %cr0
        ljmp    $0x10, $6f
        .code64
6:      movq    handoff_cr3(%rip), %rax
        movq    %rax, %cr3
        movq    handoff_record(%rip), %rsi
        movq    handoff_entry(%rip), %rax
        jmp     *%rax

        .globl  enter_protected_mode_entry
enter_protected_mode_entry:
        cli
        movl    %edi, handoff_entry(%rip)
        movl    %esi, handoff_record(%rip)
        movl    %edx, handoff_cr4(%rip)
        pushq   $0x08
        leaq    8f(%rip), %rax
        pushq   %rax
        lretq
        .code32
8:      movl    $0x18, %eax
        movl    %eax, %ds
        movl    %eax, %es
        movl    %eax, %ss
        movl    %eax, %fs
        movl    %eax, %gs
        movl    %cr0, %eax
        andl    $0x7fffffff, %eax
        movl    %eax, %cr0
        movl    $MSR_EFER, %ecx
        rdmsr
        andl    $~0x100, %eax
        wrmsr
        xorl    %eax, %eax
        movl    %eax, %cr3
        movl    handoff_cr4, %eax
        movl    %eax, %cr4
        movl    handoff_record, %esi
        jmp     *handoff_entry

        .section .rodata
        .balign 8
loader_gdt:
        .quad   0
        .quad   0x00cf9a000000ffff              /* 0x08: 32-bit code */
        .quad   0x00af9a000000ffff              /* 0x10: 64-bit code */
        .quad   0x00cf92000000ffff              /* 0x18: data */
loader_gdt_register:
        .word   loader_gdt_register - loader_gdt - 1
        .quad   loader_gdt

        .section .bss
        .balign 4096
        .globl  boot_tables
boot_tables:
        .zero   11 * 4096
        .balign 16
        .zero   32768
loader_stack_top:
        .balign 8
handoff_entry:
        .quad   0
handoff_record:
        .quad   0
handoff_cr3:
        .quad   0
handoff_cr4:
        .long   0
handoff_five_level:
        .long   0

        .section .note.GNU-stack, "", @progbits
