// 32-bit protected-mode routines of the 32-bit entry for encrypted guests:
// the 32-bit interrupt table with its #VC gate, the #VC handler that serves
// CPUID through the GHCB MSR protocol, the encryption-bit position and its
// read-back proof.
//
// Contract of the callable routines (install_idt_32, set_idt_gate_32,
// encryption_bit_position, verify_encryption_bit_32): 32-bit protected mode,
// flat segments, paging off unless said; cdecl (arguments on the stack,
// result in EAX, EBX/ESI/EDI/EBP preserved). All code is position
// independent: addresses are taken relative to the running code, so it runs
// wherever the loader put the image.
//
// vc_handler_32 is reached only through gate 29 (see there).
//
// Builds that run this code as a user-mode test program define
// VMGEXIT_MARKER: VMGEXIT does not trap in user mode, so UD2 stands in for
// it there.

#ifdef VMGEXIT_MARKER
#define VMGEXIT ud2
#else
#define VMGEXIT .byte 0xf3, 0x0f, 0x01, 0xd9
#endif

MSR_GHCB = 0xc0010130
MSR_SEV_STATUS = 0xc0010131
GHCB_MSR_CPUID_REQUEST = 0x004
GHCB_MSR_CPUID_RESPONSE = 0x005
GHCB_MSR_TERMINATE_REQUEST = 0x100   // reason set 0, code 0
SVM_EXIT_CPUID = 0x72
CPUID_SEV_LEAF = 0x8000001f
VC_VECTOR = 29
IDT32_GATES = 32
CODE32_SELECTOR = 0x08
INTERRUPT_GATE_32 = 0x8e00   // present, privilege 0, 32-bit interrupt gate

    .section .text.head32, "ax"
    .code32

// install_idt_32(): writes gate 29 of stub_idt32 with vc_handler_32, puts
// the table's run-time address into stub_idt32_descriptor and loads it.
    .globl install_idt_32
    .hidden install_idt_32
    .type install_idt_32, @function
install_idt_32:
    pushl %ebx
    call 1f
1:  popl %ebx
    leal (stub_idt32 - 1b)(%ebx), %eax
    pushl %eax
    pushl $VC_VECTOR
    leal (vc_handler_32 - 1b)(%ebx), %eax
    pushl %eax
    call set_idt_gate_32
    addl $12, %esp
    leal (stub_idt32 - 1b)(%ebx), %eax
    movl %eax, (stub_idt32_descriptor + 2 - 1b)(%ebx)
    leal (stub_idt32_descriptor - 1b)(%ebx), %eax
    lidt (%eax)
    popl %ebx
    ret
    .size install_idt_32, . - install_idt_32

// set_idt_gate_32(handler, vector, table): a 32-bit interrupt gate for
// handler through the 32-bit code selector, in slot `vector` of table.
    .globl set_idt_gate_32
    .hidden set_idt_gate_32
    .type set_idt_gate_32, @function
set_idt_gate_32:
    movl 4(%esp), %eax
    movl 8(%esp), %ecx
    movl 12(%esp), %edx
    leal (%edx,%ecx,8), %edx
    movl %eax, %ecx
    andl $0x0000ffff, %eax
    orl $(CODE32_SELECTOR << 16), %eax
    movl %eax, (%edx)
    andl $0xffff0000, %ecx
    orl $INTERRUPT_GATE_32, %ecx
    movl %ecx, 4(%edx)
    ret
    .size set_idt_gate_32, . - set_idt_gate_32

// encryption_bit_position() -> 0-63: CPUID 0x8000001F EBX bits 5:0 when
// CPUID offers that leaf, reports SEV there and the SEV status MSR says SEV
// is enabled; 0 otherwise. In an SEV-ES guest every CPUID here raises #VC,
// which vc_handler_32 serves. The MSR is read only once CPUID has said the
// processor knows SEV, so a guest without it never meets a missing MSR.
    .globl encryption_bit_position
    .hidden encryption_bit_position
    .type encryption_bit_position, @function
encryption_bit_position:
    pushl %ebx
    movl $0x80000000, %eax
    cpuid
    cmpl $CPUID_SEV_LEAF, %eax
    jb 1f
    movl $CPUID_SEV_LEAF, %eax
    cpuid
    testl $(1 << 1), %eax
    jz 1f
    andl $0x3f, %ebx
    movl $MSR_SEV_STATUS, %ecx
    rdmsr
    testl $(1 << 0), %eax
    jz 1f
    movl %ebx, %eax
    popl %ebx
    ret
1:  xorl %eax, %eax
    popl %ebx
    ret
    .size encryption_bit_position, . - encryption_bit_position

// verify_encryption_bit_32(): with the 32-bit entry's tables in CR3, EFER.LME
// set and paging off, proves that the encryption bit in those tables is the
// right one: a random value written with paging off must read back the same
// through the tables. Returns when it does or when memory is not encrypted
// (low half of memory_encryption_status 0); halts for ever otherwise.
    .globl verify_encryption_bit_32
    .hidden verify_encryption_bit_32
    .type verify_encryption_bit_32, @function
verify_encryption_bit_32:
    pushl %ebx
    pushl %esi
    call 1f
1:  popl %ebx
    cmpl $0, (memory_encryption_status - 1b)(%ebx)
    je 4f
2:  rdrand %eax
    jnc 2b
3:  rdrand %edx
    jnc 3b
    movl %eax, (cbit_check_scratch - 1b)(%ebx)
    movl %edx, (cbit_check_scratch + 4 - 1b)(%ebx)
    movl %cr0, %esi
    movl $0x80000001, %ecx   // protection and paging, nothing else
    movl %ecx, %cr0
    // From here until CR0 is restored every access goes through the tables;
    // the comparison uses registers only besides the scratch word.
    cmpl %eax, (cbit_check_scratch - 1b)(%ebx)
    jne 5f
    cmpl %edx, (cbit_check_scratch + 4 - 1b)(%ebx)
    jne 5f
    movl %esi, %cr0
4:  popl %esi
    popl %ebx
    ret
5:  hlt
    jmp 5b
    .size verify_encryption_bit_32, . - verify_encryption_bit_32

// One register of the leaf held in EBX: msr_protocol_cpuid_32(index, leaf),
// whose value replaces the saved register at `slot` of vc_handler_32's frame.
.macro cpuid_register_32 index, slot
    pushl %ebx
    pushl $\index
    call msr_protocol_cpuid_32
    addl $8, %esp
    testl %eax, %eax
    jnz vc_terminate_32
    movl %edx, \slot(%esp)
.endm

// vc_handler_32: the #VC handler of the 32-bit table. Entered through an
// interrupt gate with the stack holding the exit code, EIP, CS and EFLAGS.
// Serves CPUID (exit 0x72) by asking the hypervisor for each register of
// the leaf in EAX through the MSR protocol; the subleaf in ECX is neither
// sent nor tested. Steps over the two-byte CPUID and returns with IRETD.
// Any other exit, a failed exchange or an answer that denies SEV ends the
// guest.
    .globl vc_handler_32
    .hidden vc_handler_32
    .type vc_handler_32, @function
vc_handler_32:
    pushl %eax
    pushl %ebx
    pushl %ecx
    pushl %edx
    // 0 EDX, 4 ECX, 8 EBX, 12 EAX, 16 exit code, 20 EIP, 24 CS, 28 EFLAGS
    cmpl $SVM_EXIT_CPUID, 16(%esp)
    jne vc_terminate_32
    movl 12(%esp), %ebx
    cpuid_register_32 0, 12
    cpuid_register_32 1, 8
    cpuid_register_32 2, 4
    cpuid_register_32 3, 0
    cmpl $0x80000000, %ebx
    jne 1f
    cmpl $CPUID_SEV_LEAF, 12(%esp)
    jb vc_terminate_32
1:  cmpl $CPUID_SEV_LEAF, %ebx
    jne 2f
    testl $(1 << 1), 12(%esp)
    jz vc_terminate_32
2:  popl %edx
    popl %ecx
    popl %ebx
    popl %eax
    addl $4, %esp
    addl $2, (%esp)
    iretl
    .size vc_handler_32, . - vc_handler_32

// Ends the guest with reason (0, 0): the request is sent again whenever the
// processor wakes from HLT.
vc_terminate_32:
    movl $MSR_GHCB, %ecx
    movl $GHCB_MSR_TERMINATE_REQUEST, %eax
    xorl %edx, %edx
    wrmsr
    VMGEXIT
    hlt
    jmp vc_terminate_32

// msr_protocol_cpuid_32(register index 0-3, leaf) -> EAX 0 and the value in
// EDX, or EAX -1. One GHCB MSR CPUID exchange; the response must carry code
// 0x005, zeros in bits 29:12 and the register index asked for in bits 31:30,
// or its value would land in the wrong register.
    .globl msr_protocol_cpuid_32
    .hidden msr_protocol_cpuid_32
    .type msr_protocol_cpuid_32, @function
msr_protocol_cpuid_32:
    movl 4(%esp), %eax
    andl $3, %eax
    shll $30, %eax
    leal GHCB_MSR_CPUID_RESPONSE(%eax), %ecx
    pushl %ecx
    orl $GHCB_MSR_CPUID_REQUEST, %eax
    movl 12(%esp), %edx
    movl $MSR_GHCB, %ecx
    wrmsr
    VMGEXIT
    movl $MSR_GHCB, %ecx
    rdmsr
    popl %ecx
    cmpl %ecx, %eax
    jne 1f
    xorl %eax, %eax
    ret
1:  movl $-1, %eax
    ret
    .size msr_protocol_cpuid_32, . - msr_protocol_cpuid_32

    .section .data.preserved, "aw"
    .balign 8
// The 32-bit interrupt table: 32 gates of 8 bytes, only gate 29 ever
// written. Written before the image copies itself, so in initialised data.
    .globl stub_idt32
    .hidden stub_idt32
stub_idt32:
    .fill IDT32_GATES, 8, 0
    .size stub_idt32, . - stub_idt32
// IDTR image: 16-bit limit, 32-bit base set at run time.
    .globl stub_idt32_descriptor
    .hidden stub_idt32_descriptor
stub_idt32_descriptor:
    .word IDT32_GATES * 8 - 1
    .long 0
    .size stub_idt32_descriptor, . - stub_idt32_descriptor

    .section .note.GNU-stack, "", @progbits
