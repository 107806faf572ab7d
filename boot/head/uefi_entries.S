// The image's UEFI entry points and the 32-bit call gate of mixed mode.
//
// handover_entry32: 32-bit protected mode as the firmware runs it (paging
//   as the firmware set it up, the firmware's flat segments). Stack: return
//   address, image handle, system table, boot record (32-bit stack
//   convention). Clears zero_fill_area and goes to mixed_mode_start with
//   the record. It returns only when the firmware's descriptor table cannot
//   take the 64-bit code descriptor: EAX = 0x80000003 (EFI_UNSUPPORTED),
//   EBX, ESI, EDI, EBP, ESP, the control registers, EFER and GDTR as found.
//
// pe_entry32 (named by the .compat record): UEFI IA-32 convention. Stack:
//   return address, image handle, system table. Returns 0x80000003 with
//   EBX, ESI, EDI, EBP and the machine state untouched when the processor
//   has no long mode or the descriptor table cannot grow; otherwise goes to
//   mixed_mode_start with no boot record and does not return.
//
// mixed_mode_start: copies the firmware's GDT below the stack with a 64-bit
//   code descriptor after it, records the firmware's machine state for the
//   gate, arms fw32_gate, builds a 4 GiB identity map, enters long mode and
//   calls efi_stub_entry(handle, system table, record) in 64-bit mode, each
//   argument zero-extended. The GDT copy stays on the stack for the rest of
//   the boot; the firmware never sees it: every firmware call runs with the
//   firmware's own GDTR, CR0, CR3, CR4 and EFER (see fw32_call_landing), so
//   an Exit from the stub resumes the firmware as it left us.
//
// call_fw32 (64-bit, psABI): u32 call_fw32(u64 function, u64 a1..a8).
//   Preserves RBX, RBP, R12-R15 and RSP like any 64-bit callee; returns
//   the firmware's 32-bit result zero-extended in RAX. Interrupts are off on
//   entry and on return; the firmware may turn them on while it runs.
//
// fw32_call_landing (32-bit, reached only by call_fw32's far call): EDI =
//   the firmware function, EBX = fw32_firmware_state; the stack holds the
//   far return address, then the eight argument slots.
//
// resume_long_mode32 (32-bit): paging off, CR3 at the long-mode tables.
//   Sets CR4.PAE, EFER.LME, clears IF and sets CR0.PG. Clobbers EAX, ECX,
//   EDX.
//
// pe_entry64 (the PE/COFF entry point): called by 64-bit firmware as
//   EFI_IMAGE_ENTRY_POINT under the UEFI x64 convention: RCX = image handle,
//   RDX = system table, RSP 8 bytes below a 16-byte boundary. The firmware's
//   PE loader has zero-filled the memory-only part of .data (zero_fill_area
//   included). Calls efi_stub_entry(handle, system table, 0).
//
// handover_entry64 (through the 5-byte jump 0x200 bytes after
//   handover_entry32, which loaders find through handover_entry_offset):
//   called or jumped to by a loader on 64-bit firmware with RDI = image
//   handle, RSI = system table, RDX = boot record (psABI convention);
//   the stack may have any 8-byte alignment. Nothing has cleared
//   zero_fill_area: the loader copied only file bytes. Clears it and calls
//   efi_stub_entry(handle, system table, record).
//
// Neither 64-bit entry preserves anything: efi_stub_entry leaves by Exit or
// by the jump to the kernel proper.

    .set EFI_UNSUPPORTED32, 0x80000003
    .set CR0_PG, 0x80000000
    .set CR4_PAE, 0x20
    .set MSR_EFER, 0xc0000080
    .set EFER_LME_BIT, 8
    .set EFER_LMA, 0x400
    .set CPUID_LONG_MODE_BIT, 29

    // The 64-bit code descriptor appended to the firmware's table: base 0,
    // limit 0xfffff in 4 KiB units, present, ring 0, execute/read, L set.
    .set CODE64_DESCRIPTOR_LOW, 0x0000ffff
    .set CODE64_DESCRIPTOR_HIGH, 0x00af9b00
    // The new descriptor's selector is the copy's size and the new limit
    // size + 7; both are 16-bit fields.
    .set GDT_COPY_MAX, 0xfff8

    // Mixed-mode identity map in mixed_mode_table_pages: four level-2
    // pages of 2 MiB leaves (present, writable, page size), then the
    // level-3 and level-4 pages (present, writable).
    .set PAGE, 0x1000
    .set LEAF_FLAGS, 0x83
    .set TABLE_FLAGS, 0x3
    .set LEVEL2_PAGES, 4
    .set LEAF_SPAN, 0x200000

    // fw32_firmware_state: the firmware's machine state, taken when
    // mixed_mode_start runs and again after every firmware call.
    .set FW_GDTR, 0      // limit (u16) and base (u32)
    .set FW_CR0, 8
    .set FW_CR3, 12
    .set FW_CR4, 16
    .set FW_EFER_LOW, 20
    .set FW_EFER_HIGH, 24
    .set FW_STATE_SIZE, 28

    .section .text.uefi_entries, "ax"

    .code32
    .balign 16
    .globl handover_entry32
    .hidden handover_entry32
    .type handover_entry32, @function
handover_entry32:
    pushl %ebp
    movl %esp, %ebp
    pushl %ebx
    pushl %esi
    pushl %edi
    cld
    call 1f
1:  popl %ebx
    leal (zero_fill_area - 1b)(%ebx), %edi
    leal (zero_fill_area_end - 1b)(%ebx), %ecx
    subl %edi, %ecx
    shrl $2, %ecx
    xorl %eax, %eax
    rep stosl
    pushl 16(%ebp)
    pushl 12(%ebp)
    pushl 8(%ebp)
    call mixed_mode_start
    addl $12, %esp
    popl %edi
    popl %esi
    popl %ebx
    popl %ebp
    ret
    .size handover_entry32, . - handover_entry32

    .globl pe_entry32
    .hidden pe_entry32
    .type pe_entry32, @function
pe_entry32:
    pushl %ebp
    movl %esp, %ebp
    pushl %ebx
    pushl %esi
    pushl %edi
    // A processor that lacks the extended leaf answers it with some other
    // leaf's data, so the leaf's presence is checked first.
    movl $0x80000000, %eax
    cpuid
    cmpl $0x80000001, %eax
    jb 2f
    movl $0x80000001, %eax
    cpuid
    btl $CPUID_LONG_MODE_BIT, %edx
    jnc 2f
    pushl $0
    pushl 12(%ebp)
    pushl 8(%ebp)
    call mixed_mode_start
    addl $12, %esp
    jmp 3f
2:  movl $EFI_UNSUPPORTED32, %eax
3:  popl %edi
    popl %esi
    popl %ebx
    popl %ebp
    ret
    .size pe_entry32, . - pe_entry32

    // Loaders call the 64-bit handover entry at handover_entry32 + 0x200
    // (handover_entry32 starts this section). It is a 5-byte near jump, so
    // the assembler must not shorten it.
    .org 0x200, 0xcc
    .code64
    .globl handover_entry64_jump
    .hidden handover_entry64_jump
handover_entry64_jump:
    .byte 0xe9
    .long handover_entry64 - (. + 4)

    .globl handover_entry64
    .hidden handover_entry64
    .type handover_entry64, @function
handover_entry64:
    cld
    // The C code's stack frames want a 16-byte boundary before each call;
    // some loaders jump here with RSP already on one.
    andq $-16, %rsp
    movq %rdi, %r12
    movq %rsi, %r13
    movq %rdx, %r14
    // Every zero-initialised global must read 0 before any C code runs: the
    // loader copied only the file's bytes.
    leaq zero_fill_area(%rip), %rdi
    leaq zero_fill_area_end(%rip), %rcx
    subq %rdi, %rcx
    xorl %eax, %eax
    rep stosb
    movq %r12, %rdi
    movq %r13, %rsi
    movq %r14, %rdx
    call efi_stub_entry
    jmp halt_forever
    .size handover_entry64, . - handover_entry64

    .globl pe_entry64
    .hidden pe_entry64
    .type pe_entry64, @function
pe_entry64:
    cld
    andq $-16, %rsp
    movq %rcx, %rdi
    movq %rdx, %rsi
    xorl %edx, %edx
    call efi_stub_entry
    jmp halt_forever
    .size pe_entry64, . - pe_entry64

    // u32 mixed_mode_start(handle, system table, record): 32-bit cdecl,
    // interrupts as the firmware left them. Returns EFI_UNSUPPORTED32,
    // having changed nothing, when the descriptor table cannot grow;
    // otherwise it does not return. EBX, ESI and EDI are not preserved
    // (the entries keep them).
    .code32
    .type mixed_mode_start, @function
mixed_mode_start:
    pushl %ebp
    movl %esp, %ebp
    cld
    call 1f
1:  popl %ebx

    // EDX = size: the firmware's limit + 1, rounded down to whole
    // descriptors. A table that cannot take one more descriptor within a
    // 16-bit limit (or has none at all) gives no usable selector.
    subl $8, %esp
    sgdt (%esp)
    movzwl (%esp), %edx
    incl %edx
    andl $~7, %edx
    jz 2f
    cmpl $GDT_COPY_MAX, %edx
    jbe 3f
2:  movl $EFI_UNSUPPORTED32, %eax
    leave
    ret

    // Every firmware call restores this state; interrupts stay off in
    // 64-bit code.
3:  cli
    leal (fw32_firmware_state - 1b)(%ebx), %esi
    pushl %edx
    call save_firmware_state
    popl %edx

    // The copy goes below the stack, 16-byte aligned; then the GDTR image
    // {new limit, copy} with the selector after it.
    movl FW_GDTR + 2(%esi), %esi
    movl %esp, %edi
    subl %edx, %edi
    andl $~15, %edi
    movl %edi, %esp
    pushw %dx
    pushl %edi
    leal 7(%edx), %eax
    pushw %ax
    movl $CODE64_DESCRIPTOR_LOW, (%edi, %edx)
    movl $CODE64_DESCRIPTOR_HIGH, 4(%edi, %edx)
    movl %edx, %ecx
    shrl $2, %ecx
    rep movsl
    lgdt (%esp)

    movb $0, (fw_native64 - 1b)(%ebx)
    leal (fw32_call_landing - 1b)(%ebx), %eax
    movl %eax, (fw32_gate - 1b)(%ebx)
    movw %cs, (fw32_gate + 4 - 1b)(%ebx)

    // Paging off, then the identity map: pages 0-3 level 2, page 4 level 3,
    // page 5 level 4. The high halves stay as the zero-fill left them.
    movl %cr0, %eax
    andl $~CR0_PG, %eax
    movl %eax, %cr0
    leal (mixed_mode_table_pages - 1b)(%ebx), %edi
    movl $LEAF_FLAGS, %eax
    xorl %ecx, %ecx
4:  movl %eax, (%edi, %ecx, 8)
    addl $LEAF_SPAN, %eax
    incl %ecx
    cmpl $(LEVEL2_PAGES * 512), %ecx
    jb 4b
    leal TABLE_FLAGS(%edi), %eax
    xorl %ecx, %ecx
5:  movl %eax, LEVEL2_PAGES * PAGE(%edi, %ecx, 8)
    addl $PAGE, %eax
    incl %ecx
    cmpl $LEVEL2_PAGES, %ecx
    jb 5b
    leal (LEVEL2_PAGES * PAGE + TABLE_FLAGS)(%edi), %eax
    movl %eax, (LEVEL2_PAGES + 1) * PAGE(%edi)
    leal (LEVEL2_PAGES + 1) * PAGE(%edi), %eax
    movl %eax, %cr3

    call resume_long_mode32

    // The GDTR image becomes the far pointer {mixed_mode_enter64, size}.
    leal (mixed_mode_enter64 - 1b)(%ebx), %eax
    movl %eax, 2(%esp)
    movl 8(%ebp), %edi
    movl 12(%ebp), %esi
    movl 16(%ebp), %edx
    ljmpl *2(%esp)
    .size mixed_mode_start, . - mixed_mode_start

    // Stores GDTR, CR0, CR3, CR4 and EFER at ESI. Clobbers EAX, ECX, EDX.
    .type save_firmware_state, @function
save_firmware_state:
    sgdt FW_GDTR(%esi)
    movl %cr0, %eax
    movl %eax, FW_CR0(%esi)
    movl %cr3, %eax
    movl %eax, FW_CR3(%esi)
    movl %cr4, %eax
    movl %eax, FW_CR4(%esi)
    movl $MSR_EFER, %ecx
    rdmsr
    movl %eax, FW_EFER_LOW(%esi)
    movl %edx, FW_EFER_HIGH(%esi)
    ret
    .size save_firmware_state, . - save_firmware_state

    .globl resume_long_mode32
    .hidden resume_long_mode32
    .type resume_long_mode32, @function
resume_long_mode32:
    movl %cr4, %eax
    orl $CR4_PAE, %eax
    movl %eax, %cr4
    movl $MSR_EFER, %ecx
    rdmsr
    btsl $EFER_LME_BIT, %eax
    wrmsr
    cli
    movl %cr0, %eax
    orl $CR0_PG, %eax
    movl %eax, %cr0
    ret
    .size resume_long_mode32, . - resume_long_mode32

    // Leaving long mode: the far call arrived in the firmware's 32-bit code
    // segment (compatibility mode); clearing CR0.PG from identity-mapped
    // code drops to protected mode. The firmware then runs with its own
    // state, and ours comes back before paging and long mode do.
    .globl fw32_call_landing
    .hidden fw32_call_landing
    .type fw32_call_landing, @function
fw32_call_landing:
    subl $8, %esp
    sgdt (%esp)
    movl %cr4, %eax
    pushl %eax
    movl %cr3, %eax
    pushl %eax
    movl $MSR_EFER, %ecx
    rdmsr
    pushl %edx
    pushl %eax
    // ESI: [0] EFER, [8] CR3, [12] CR4, [16] GDTR, [24] far return,
    // [32] the eight slots.
    movl %esp, %esi

    movl %cr0, %eax
    andl $~CR0_PG, %eax
    movl %eax, %cr0
    movl FW_EFER_LOW(%ebx), %eax
    movl FW_EFER_HIGH(%ebx), %edx
    movl $MSR_EFER, %ecx
    wrmsr
    movl FW_CR4(%ebx), %eax
    movl %eax, %cr4
    movl FW_CR3(%ebx), %eax
    movl %eax, %cr3
    lgdt FW_GDTR(%ebx)
    movl FW_CR0(%ebx), %eax
    movl %eax, %cr0
    // Leaving IA-32e mode for paged protected mode: the MOV to CR0 that
    // turns paging back on must be followed by a branch.
    jmp 6f
6:

    // Slot 1 at the lowest address; the call finds the stack 16-aligned.
    andl $~15, %esp
    pushl 60(%esi)
    pushl 56(%esi)
    pushl 52(%esi)
    pushl 48(%esi)
    pushl 44(%esi)
    pushl 40(%esi)
    pushl 36(%esi)
    pushl 32(%esi)
    call *%edi

    // EBX, ESI and EDI survive the call (IA-32 convention). An interrupt
    // taken before the CLI still finds the firmware's own state.
    cli
    movl %esi, %esp
    pushl %eax
    movl %esi, %edi
    movl %ebx, %esi
    call save_firmware_state
    movl %edi, %esi

    movl %cr0, %eax
    andl $~CR0_PG, %eax
    movl %eax, %cr0
    lgdt 16(%esi)
    movl 12(%esi), %eax
    movl %eax, %cr4
    movl 8(%esi), %eax
    movl %eax, %cr3
    movl 0(%esi), %eax
    movl 4(%esi), %edx
    andl $~EFER_LMA, %eax
    movl $MSR_EFER, %ecx
    wrmsr
    call resume_long_mode32
    popl %eax
    addl $24, %esp
    lret
    .size fw32_call_landing, . - fw32_call_landing

    // First 64-bit code of mixed mode. The upper halves of the registers
    // are undefined after the mode switch, so the stack pointer and the
    // three arguments are zero-extended here.
    .code64
    .type mixed_mode_enter64, @function
mixed_mode_enter64:
    movl %esp, %esp
    movl %edi, %edi
    movl %esi, %esi
    movl %edx, %edx
    andq $-16, %rsp
    xorl %ebp, %ebp
    call efi_stub_entry
    jmp halt_forever
    .size mixed_mode_enter64, . - mixed_mode_enter64

    // u32 call_fw32(u64 function, u64 a1, ..., u64 a8). The 32-bit side
    // leaves only the low halves of the legacy registers defined and none
    // of R8-R15, so every callee-saved register lives on the stack across
    // the call.
    .globl call_fw32
    .hidden call_fw32
    .type call_fw32, @function
call_fw32:
    pushq %rbp
    movq %rsp, %rbp
    pushq %rbx
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    // The eight slots, slot 1 lowest, right above the far return address.
    subq $40, %rsp
    movl %esi, 0(%rsp)
    movl %edx, 4(%rsp)
    movl %ecx, 8(%rsp)
    movl %r8d, 12(%rsp)
    movl %r9d, 16(%rsp)
    movl 16(%rbp), %eax
    movl %eax, 20(%rsp)
    movl 24(%rbp), %eax
    movl %eax, 24(%rsp)
    movl 32(%rbp), %eax
    movl %eax, 28(%rsp)
    leaq fw32_firmware_state(%rip), %rbx
    lcall *fw32_gate(%rip)
    movl %esp, %esp
    movl %eax, %eax
    addq $40, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
    ret
    .size call_fw32, . - call_fw32

    // Initialised data, so that it lies in the file-backed image.
    .section .data.preserved, "aw"

    // 1 on 64-bit firmware (the image's value); mixed_mode_start clears it
    // before the first firmware call, and the dispatcher tests it at every
    // call (firmware_call.h).
    .globl fw_native64
    .hidden fw_native64
    .type fw_native64, @object
fw_native64:
    .byte 1
    .size fw_native64, . - fw_native64

    // Far pointer (u32 offset, u16 selector) through which call_fw32
    // enters fw32_call_landing. The image holds the landing's distance from
    // the gate; mixed_mode_start stores its address and the firmware's code
    // selector.
    .globl fw32_gate
    .hidden fw32_gate
    .type fw32_gate, @object
fw32_gate:
    .long fw32_call_landing - fw32_gate
    .word 0
    .size fw32_gate, . - fw32_gate

    .balign 8
    .globl fw32_firmware_state
    .hidden fw32_firmware_state
    .type fw32_firmware_state, @object
fw32_firmware_state:
    .skip FW_STATE_SIZE
    .size fw32_firmware_state, . - fw32_firmware_state

    .section .note.GNU-stack, "", @progbits
