// The two protected-mode entries of the image and the self-copy.
//
// protected_mode_entry (image offset 0): 32-bit protected mode, paging off,
//   any flat code segment, interrupts may be on. ESI = boot_record (below
//   4 GiB); no other register is read. The whole memory image is writable at
//   the load address, which may be anywhere below 4 GiB; the record's
//   scratch_word is used as a one-slot stack to find it. Builds a 4 GiB
//   identity map of 2 MiB pages at the copy's page_table_area, enables long
//   mode and continues at long_mode_entry. Halts in halt_forever, silently,
//   on a processor without long mode, an unpack area that would not end
//   below 4 GiB or an encryption bit the early tables cannot carry.
//
// long_mode_entry (image offset 0x200): 64-bit mode, paging on, the loader's
//   tables identity-mapping the image, the unpack area, the record, the
//   command line and the first MiB. RSI = boot_record; no other register is
//   read. Computes the output and copy addresses, loads stub_gdt and the
//   first boot interrupt table, lets the encrypted-guest code detect the
//   guest, switches the paging level, copies the image to the top of the
//   unpack area and jumps to relocated_continue in the copy with R15 =
//   record, RBP = output, RBX = copy address, R12 = load address. It does
//   not return.
//
// Output: the load address rounded up to the record's placement_alignment
// (the image's own 2 MiB when the record's is below a page or not a power of
// two), at least 16 MiB. Copy: output + the unpack area - the memory image,
// where the unpack area is the larger of the record's unpack_area_size,
// rounded down to whole pages, and the image's own: a loader that did not
// copy the header, or copied a smaller value, must not make the decoder
// overwrite payload it has not read, and both entries must agree on the copy
// address. The copy's page tables, its CR3 and its table pool need page
// alignment, so the output and the copy are always page aligned, and the
// rounding down keeps the copy inside the area the loader gave.
#include "boot/core/boot_record_offsets.h"

    .set KERNEL_LOAD_BASE, 0x1000000
    .set PLACEMENT_ALIGN, 0x200000
    .set SELECTOR_CODE32, 0x08
    .set SELECTOR_CODE64, 0x10
    .set SELECTOR_DATA, 0x18
    .set SELECTOR_TSS, 0x20
    .set CR4_PAE, 0x20
    // Paging, alignment mask, write protect, numeric error, extension type,
    // monitor coprocessor, protection.
    .set CR0_LONG_MODE, 0x80050033
    .set MSR_EFER, 0xc0000080
    .set EFER_LME_BIT, 8
    .set PAGE, 0x1000

// ECX = the record's placement_alignment, or the image's own 2 MiB when it
// is below a page (0 included) or not a power of two: the mask arithmetic
// needs a power of two, and the copy a page-aligned output. EAX changes.
// The same bytes serve both entries; record is %esi or %rsi.
    .macro load_placement_alignment record
    movl BOOT_RECORD_PLACEMENT_ALIGNMENT(\record), %ecx
    leal -1(%ecx), %eax
    cmpl $PAGE, %ecx
    jb 901f
    testl %eax, %ecx
    jz 902f
901:
    movl $PLACEMENT_ALIGN, %ecx
902:
    .endm

// EAX = the larger of the record's unpack_area_size in whole pages and the
// image's own (own_area: the operand that reads image_unpack_area_size,
// itself whole pages). ECX changes.
    .macro load_unpack_area record, own_area
    movl BOOT_RECORD_UNPACK_AREA_SIZE(\record), %eax
    andl $-PAGE, %eax
    movl \own_area, %ecx
    cmpl %ecx, %eax
    jae 903f
    movl %ecx, %eax
903:
    .endm

    .section .head.text, "ax"

    .globl _head
    .hidden _head
_head:

    .code32
    .globl protected_mode_entry
    .hidden protected_mode_entry
    .type protected_mode_entry, @function
protected_mode_entry:
    cld
    cli

    // EBP = load address: the CALL stores its return address in the
    // record's scratch_word (record + 0x1e4).
    leal (BOOT_RECORD_SCRATCH_WORD + 4)(%esi), %esp
    call 1f
1:  popl %ebp
    subl $(1b - _head), %ebp

    // stub_gdt's first six bytes are the GDTR image; its base is ours.
    leal (stub_gdt - _head)(%ebp), %eax
    movl %eax, 2(%eax)
    lgdt (%eax)
    movl $SELECTOR_DATA, %eax
    movl %eax, %ds
    movl %eax, %es
    movl %eax, %fs
    movl %eax, %gs
    movl %eax, %ss
    leal (head_stack_top - _head)(%ebp), %esp
    pushl $SELECTOR_CODE32
    leal (2f - _head)(%ebp), %eax
    pushl %eax
    lret
2:
    call install_idt_32
    call check_long_mode_cpu
    testl %eax, %eax
    jnz halt_forever

    // ECX = alignment, EBX = output.
    load_placement_alignment %esi
    leal -1(%ecx), %eax
    movl %ebp, %ebx
    addl %eax, %ebx
    jc halt_forever
    notl %eax
    andl %eax, %ebx
    cmpl $KERNEL_LOAD_BASE, %ebx
    jae 5f
    movl $KERNEL_LOAD_BASE, %ebx

    // EBX = copy address; the unpack area must end at or below 4 GiB.
5:  load_unpack_area %esi, (image_unpack_area_size - _head)(%ebp)
    addl %eax, %ebx
    jnc 7f
    jnz halt_forever
7:  subl $(image_end - _head), %ebx

    // Exactly PAE: a 5-level bit left by the loader would make the
    // processor walk the 4-level tables below as five levels.
    movl $CR4_PAE, %eax
    movl %eax, %cr4

    // The early 4 GiB map at the copy's page_table_area, carrying the
    // encryption bit; a position it cannot carry stops here.
    leal (page_table_area - _head)(%ebx), %eax
    pushl %eax
    call early_identity_map_32
    addl $4, %esp
    movl %eax, %cr3

    movl $MSR_EFER, %ecx
    rdmsr
    btsl $EFER_LME_BIT, %eax
    wrmsr

    // Some processors refuse to enter long mode without a task register.
    xorl %eax, %eax
    lldt %ax
    movl $SELECTOR_TSS, %eax
    ltr %ax

    call verify_encryption_bit_32

    // Paging on makes long mode active; the far return enters 64-bit code
    // at long_mode_entry with ESI (RSI) still the record.
    pushl $SELECTOR_CODE64
    leal (long_mode_entry - _head)(%ebp), %eax
    pushl %eax
    movl $CR0_LONG_MODE, %eax
    movl %eax, %cr0
    lret
    .size protected_mode_entry, . - protected_mode_entry

    // The boot protocol puts the 64-bit entry 0x200 bytes into the image.
    .org 0x200
    .code64
    .globl long_mode_entry
    .hidden long_mode_entry
    .type long_mode_entry, @function
long_mode_entry:
    cld
    cli
    xorl %eax, %eax
    movl %eax, %ds
    movl %eax, %es
    movl %eax, %ss
    movl %eax, %fs
    movl %eax, %gs

    // R12 = load address; RCX = alignment; RBP = output.
    leaq _head(%rip), %r12
    load_placement_alignment %rsi
    leaq -1(%rcx), %rax
    movq %r12, %rbp
    addq %rax, %rbp
    jc halt_forever
    notq %rax
    andq %rax, %rbp
    movl $KERNEL_LOAD_BASE, %eax
    cmpq %rax, %rbp
    jae 3f
    movq %rax, %rbp

    // RBX = copy address; from here on the stack is the copy's head_stack,
    // which the self-copy does not reach.
3:  load_unpack_area %rsi, image_unpack_area_size(%rip)
    leaq (%rbp, %rax), %rbx
    subq $(image_end - _head), %rbx
    leaq (head_stack_top - _head)(%rbx), %rsp

    // stub_gdt of the loaded image, then CS = its 64-bit code segment.
    leaq stub_gdt(%rip), %rax
    movq %rax, stub_gdt_descriptor + 2(%rip)
    lgdt stub_gdt_descriptor(%rip)
    pushq $SELECTOR_CODE64
    leaq 5f(%rip), %rax
    pushq %rax
    lretq
5:
    // The first interrupt table, the encrypted-guest detection, CR4 and the
    // paging level, with the copy's spare page as the new top-level table.
    movq %rsi, %r15
    movq %rsi, %rdi
    leaq (spare_top_level_page - _head)(%rbx), %rsi
    call prepare_self_copy

    pushq $0
    popfq

    // The self-copy: everything below zero_fill_area, 8 bytes at a time from
    // the top down, because the copy lies above the source and may overlap it.
    leaq (zero_fill_area - _head - 8)(%r12), %rsi
    leaq (zero_fill_area - _head - 8)(%rbx), %rdi
    movl $(zero_fill_area - _head), %ecx
    shrl $3, %ecx
    std
    rep movsq
    cld

    // The copy's GDT; CS keeps selector 0x10.
    leaq (stub_gdt - _head)(%rbx), %rax
    movq %rax, (stub_gdt_descriptor + 2 - _head)(%rbx)
    lgdt (stub_gdt_descriptor - _head)(%rbx)
    leaq (relocated_continue - _head)(%rbx), %rax
    jmp *%rax
    .size long_mode_entry, . - long_mode_entry

// The descriptor table of the whole boot-loader path, in initialised data so
// that the copy carries it. stub_gdt_descriptor is the 64-bit GDTR image,
// 16 bytes before stub_gdt; its base is set before each load.
    .section .data.preserved.stub_gdt, "aw"
    .balign 16
    .globl stub_gdt_descriptor
    .hidden stub_gdt_descriptor
stub_gdt_descriptor:
    .word stub_gdt_end - stub_gdt - 1
    .quad stub_gdt - stub_gdt_descriptor
    .balign 16
    .globl stub_gdt
    .hidden stub_gdt
stub_gdt:
    // Selector 0 is never used: its first six bytes serve the 32-bit entry
    // as its GDTR image (limit, then the base written at run time).
    .word stub_gdt_end - stub_gdt - 1
    .long 0
    .word 0
    .quad 0x00cf9a000000ffff    // 0x08: 32-bit code, flat 4 GiB
    .quad 0x00af9a000000ffff    // 0x10: 64-bit code
    .quad 0x00cf92000000ffff    // 0x18: data, flat 4 GiB
    .quad 0x0080890000000000    // 0x20: available 64-bit TSS, base 0 (16 bytes)
    .quad 0
stub_gdt_end:

    .section .note.GNU-stack, "", @progbits
