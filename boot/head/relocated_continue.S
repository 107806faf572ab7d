// First code after the payload: the continuation that runs in the relocated
// copy of the image, and the halt every path ends in when it cannot go on.
//
// relocated_continue: reached by a jump from long_mode_entry only, running
//   in the copy, on the copy's head_stack (empty), interrupts off, CS =
//   selector 0x10 of the copy's stub_gdt. R15 = boot_record, RBP = output,
//   RBX = copy address, R12 = load address (the image left behind). Clears
//   the copy's zero-fill data, installs the second boot interrupt table
//   (taking over the NMIs the first one counted), builds the boot identity
//   map, unpacks the kernel proper and jumps to its entry with RSI =
//   boot_record (interrupts off, direction flag clear, null data selectors,
//   no interrupt table).
//
// halt_forever: any mode; never returns.

    .section .text.relocated, "ax"
    .code64

    .globl relocated_continue
    .hidden relocated_continue
    .type relocated_continue, @function
relocated_continue:
    // The stack lies in the zero-fill area, but nothing is on it yet.
    leaq zero_fill_area(%rip), %rdi
    leaq zero_fill_area_end(%rip), %rcx
    subq %rdi, %rcx
    shrq $3, %rcx
    xorl %eax, %eax
    rep stosq

    // Until the second table is loaded, NMIs are counted in the image left
    // behind, also after the self-copy took its snapshot of the count. The
    // copy counts from 0 under its own table and then adds the final count
    // of the first table.
    movl $0, ignored_nmi_count(%rip)
    call install_second_idt
    leaq ignored_nmi_count(%rip), %rax
    subq %rbx, %rax
    movl (%r12, %rax), %eax
    addl %eax, ignored_nmi_count(%rip)

    movq %r15, %rdi
    call build_boot_identity_map
    movq %r15, %rdi
    movq %rbp, %rsi
    call boot_unpack_main
    movq %r15, %rsi
    jmp *%rax
    .size relocated_continue, . - relocated_continue

    // HLT returns after an NMI or any other wake-up, so halt again. The
    // bytes (fa f4 eb fd) mean the same in 32-bit code, where the 32-bit
    // entry jumps here too.
    .globl halt_forever
    .hidden halt_forever
    .type halt_forever, @function
halt_forever:
    cli
1:  hlt
    jmp 1b
    .size halt_forever, . - halt_forever

    .section .note.GNU-stack, "", @progbits
