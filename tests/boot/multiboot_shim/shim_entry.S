/*
 * Multiboot (version 1) entry of the test shim that starts the stand-in
 * kernel proper without the boot image: QEMU's own multiboot loader enters
 * here in 32-bit protected mode, paging off, EAX = 0x2BADB002, EBX = the
 * multiboot information.
 */
        .section .multiboot, "a"
        .balign 4
multiboot_header:
        .long   0x1badb002                      /* magic */
        .long   0x00000003                      /* page-aligned modules, memory map */
        .long   -(0x1badb002 + 0x00000003)      /* checksum */

        .text
        .code32
        .globl shim_start
shim_start:
        cli
        cld
        movl    $shim_stack_top, %esp
        movl    %ebx, %edx                      /* information block */
        /* shim_main(magic, info) with regparm(3): EAX, EDX. */
        call    shim_main
1:      hlt
        jmp     1b

/*
 * enter_kernel(entry, record, root, cr4_bits) -- regparm(3): EAX = entry
 * address, EDX = boot_record, ECX = top-level page table; cr4_bits on the
 * stack (PAE and global pages: 0xa0, with 5-level paging 0x10a0). Switches to 64-bit
 * mode on the shim's identity map and jumps to the kernel with RSI = record,
 * interrupts off.
 */
        .globl enter_kernel
enter_kernel:
        movl    %eax, %edi
        movl    %edx, %esi
        movl    4(%esp), %eax
        movl    %eax, %cr4                      /* PAE (and LA57) while paging is off */
        movl    %ecx, %cr3
        movl    $0xc0000080, %ecx               /* EFER.LME */
        rdmsr
        orl     $0x100, %eax
        wrmsr
        lgdt    shim_gdt_register
        movl    %cr0, %eax
        orl     $0x80000001, %eax
        movl    %eax, %cr0
        ljmp    $0x08, $long_mode

        .code64
long_mode:
        movl    $0x10, %eax
        movl    %eax, %ds
        movl    %eax, %es
        movl    %eax, %ss
        xorl    %eax, %eax
        movl    %eax, %fs
        movl    %eax, %gs
        movl    %edi, %edi                      /* zero-extend the entry address */
        movl    %esi, %esi
        jmp     *%rdi

/*
 * enter_protected_mode(entry, record) -- regparm(3): EAX = entry, EDX =
 * boot_record. Jumps to entry in 32-bit protected mode, paging off, with
 * ESI = record and interrupts off (the state the multiboot loader left).
 */
        .code32
        .globl enter_protected_mode
enter_protected_mode:
        movl    %edx, %esi
        jmp     *%eax

        .section .rodata
        .balign 8
shim_gdt:
        .quad   0
        .quad   0x00af9a000000ffff              /* 64-bit code */
        .quad   0x00cf92000000ffff              /* data */
shim_gdt_register:
        .word   shim_gdt_register - shim_gdt - 1
        .long   shim_gdt

        .section .bss
        .balign 16
        .zero   16384
shim_stack_top:

        .section .note.GNU-stack, "", @progbits
