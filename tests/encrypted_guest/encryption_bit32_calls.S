// Call helpers of the 32-bit routines' test program (32-bit user mode).

    .text
    .code32

// call_with_marked_registers(fn, arg0, arg1) -> fn(arg0, arg1) in EAX.
// Afterwards last_edx holds the EDX fn returned, and registers_kept is 1 when
// EBX, ESI, EDI and EBP came back as they went in (cdecl's callee-saved
// registers).
    .globl call_with_marked_registers
call_with_marked_registers:
    pushl %ebp
    pushl %ebx
    pushl %esi
    pushl %edi
    movl 20(%esp), %eax
    movl 24(%esp), %edx
    movl 28(%esp), %ecx
    movl $0xb0b0b0b0, %ebx
    movl $0x51515151, %esi
    movl $0xd1d1d1d1, %edi
    movl $0xbebebebe, %ebp
    pushl %ecx
    pushl %edx
    call *%eax
    addl $8, %esp
    movl %edx, last_edx
    xorl %ecx, %ecx
    cmpl $0xb0b0b0b0, %ebx
    jne 1f
    cmpl $0x51515151, %esi
    jne 1f
    cmpl $0xd1d1d1d1, %edi
    jne 1f
    cmpl $0xbebebebe, %ebp
    jne 1f
    movl $1, %ecx
1:  movl %ecx, registers_kept
    popl %edi
    popl %esi
    popl %ebx
    popl %ebp
    ret

// run_vc_vehicle(u32 regs[7]): loads EAX, EBX, ECX, EDX, ESI, EDI from
// regs[0..5] and EBP with 0xbebebebe, executes the two-byte RDMSR at
// vc_vehicle_instruction (which the test's machine may deliver as a #VC),
// then stores the seven registers back into regs[0..6].
    .globl run_vc_vehicle
    .globl vc_vehicle_instruction
run_vc_vehicle:
    pushl %ebp
    pushl %ebx
    pushl %esi
    pushl %edi
    movl 20(%esp), %ebp
    pushl %ebp
    movl 0(%ebp), %eax
    movl 4(%ebp), %ebx
    movl 8(%ebp), %ecx
    movl 12(%ebp), %edx
    movl 16(%ebp), %esi
    movl 20(%ebp), %edi
    movl $0xbebebebe, %ebp
vc_vehicle_instruction:
    rdmsr
    xchgl (%esp), %ebp
    movl %eax, 0(%ebp)
    movl %ebx, 4(%ebp)
    movl %ecx, 8(%ebp)
    movl %edx, 12(%ebp)
    movl %esi, 16(%ebp)
    movl %edi, 20(%ebp)
    popl %eax
    movl %eax, 24(%ebp)
    popl %edi
    popl %esi
    popl %ebx
    popl %ebp
    ret

// The image's halt_forever, where the early tables stop: HLT for ever (the
// test's machine ends the run after a few wake-ups).
    .globl halt_forever
halt_forever:
    hlt
    jmp halt_forever

    .section .note.GNU-stack, "", @progbits
