/*
 * Real-mode test loader: the mode switches around the C++ loader.
 *
 * rm_loader_start: QEMU's multiboot (version 1) loader enters here in 32-bit
 *   protected mode, paging off, EAX = 0x2BADB002, EBX = the multiboot
 *   information. Calls rm_loader_main(magic, information) on the loader's
 *   own stack.
 *
 * enter_setup(segment, ss, sp): 32-bit, regparm (EAX, EDX, ECX); never
 *   returns. Through 16-bit protected mode back to real mode with the BIOS's
 *   interrupt vector table, then DS = ES = FS = GS = segment, SS:SP = ss:sp,
 *   interrupts off, and a far jump to segment + 0x20 : 0, the setup's first
 *   instruction (offset 0x200 of its segment), as a boot loader does.
 *
 * rm_int10: installed in front of the BIOS's INT 10h handler before the
 *   setup is entered when int10_options asks for it. With INT10_ECHO it
 *   copies AL of every teletype call (AH = 0Eh) to COM1 and continues in the
 *   BIOS's handler with every register as it came. With INT10_ESP_HIGH it
 *   calls the BIOS's handler and returns the BIOS's registers and flags, but
 *   with the upper half of ESP changed, as some BIOSes leave it.
 *
 * rm_hook: a loader's real-mode hook (real mode, far call, far return):
 *   switches interrupts and NMI off, as the setup would have, and says so on
 *   COM1. Preserves every register.
 */
        /* The loader lies below 64 KiB, so its 16-bit code runs with CS = 0
         * and its labels are its offsets. */

        .section .multiboot, "a"
        .balign 4
multiboot_header:
        .long   0x1badb002                      /* magic */
        .long   0x00010000                      /* load addresses here */
        .long   -(0x1badb002 + 0x00010000)      /* checksum */
        .long   multiboot_header
        .long   image_start
        .long   image_load_end
        .long   image_bss_end
        .long   rm_loader_start

        .text
        .code32
        .globl  rm_loader_start
rm_loader_start:
        cli
        cld
        movl    $loader_stack_top, %esp
        movl    %ebx, %edx
        call    rm_loader_main                  /* (magic, information) */
1:      hlt
        jmp     1b

        .globl  enter_setup
enter_setup:
        movw    %ax, setup_segment
        movw    %dx, setup_ss
        movw    %cx, setup_sp
        lgdt    rm_gdt_register
        ljmp    $0x08, $(pm16)

        .code16
pm16:
        movw    $0x10, %ax
        movw    %ax, %ds
        movw    %ax, %es
        movw    %ax, %fs
        movw    %ax, %gs
        movw    %ax, %ss
        movl    %cr0, %eax
        andl    $~1, %eax                       /* protection off */
        movl    %eax, %cr0
        ljmp    $0, $real16
real16:
        movw    %cs, %ax
        movw    %ax, %ds
        lidt    rm_ivt_register
        cmpb    $0, int10_options
        je      1f
        movl    0x10 * 4, %eax                  /* the BIOS's INT 10h */
        movl    %eax, bios_int10
        movw    $rm_int10, 0x10 * 4
        movw    %cs, 0x10 * 4 + 2
1:
        movw    setup_ss, %dx
        movw    setup_sp, %cx
        movw    setup_segment, %ax
        movw    %dx, %ss
        movw    %cx, %sp
        movw    %ax, %ds
        movw    %ax, %es
        movw    %ax, %fs
        movw    %ax, %gs
        addw    $0x20, %ax
        pushw   %ax
        pushw   $0
        lretw

        INT10_ECHO = 1
        INT10_ESP_HIGH = 2
rm_int10:
        testb   $INT10_ECHO, %cs:int10_options
        jz      4f
        cmpb    $0x0e, %ah
        jne     4f
        pushw   %dx
        movw    $0x3f8, %dx
        outb    %al, %dx
        popw    %dx
4:      testb   $INT10_ESP_HIGH, %cs:int10_options
        jnz     5f
        ljmpw   *%cs:bios_int10
5:      pushfw                                  /* an INT of the BIOS's handler */
        lcallw  *%cs:bios_int10
        pushfw                                  /* its flags, kept over the OR */
        orl     $0x5a5a0000, %esp
        popfw
        lretw   $2                              /* the flags stay the BIOS's */

        .globl  rm_hook
rm_hook:
        cli
        pushw   %ax
        pushw   %dx
        pushw   %si
        movb    $0x80, %al                      /* NMI off */
        outb    %al, $0x70
        movw    $0x3f8, %dx
        movw    $(hook_message), %si
2:      movb    %cs:(%si), %al
        testb   %al, %al
        jz      3f
        outb    %al, %dx
        incw    %si
        jmp     2b
3:      popw    %si
        popw    %dx
        popw    %ax
        lretw
hook_message:
        .asciz  "loader: real-mode hook called\r\n"

        .section .rodata
        .balign 8
rm_gdt:
        .quad   0
        .quad   0x00009a000000ffff              /* 16-bit code, base 0 */
        .quad   0x000092000000ffff              /* 16-bit data, base 0 */
rm_gdt_register:
        .word   rm_gdt_register - rm_gdt - 1
        .long   rm_gdt
rm_ivt_register:
        .word   0x3ff                           /* the BIOS's vectors at 0 */
        .long   0

        .data
setup_segment:  .word 0
setup_ss:       .word 0
setup_sp:       .word 0
bios_int10:     .long 0
        .globl  int10_options
int10_options:  .byte 0

        .section .note.GNU-stack, "", @progbits
