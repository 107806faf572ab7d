// 32-bit routines of the 32-bit entry for a guest whose memory is not
// encrypted, until the real ones exist. Contract: cdecl, result in EAX,
// EBX/ESI/EDI/EBP preserved, position independent.

    .section .text.head32, "ax"
    .code32

    // No 32-bit #VC gate is needed outside an encrypted guest.
    .globl install_idt_32
    .hidden install_idt_32
    .type install_idt_32, @function
install_idt_32:
    ret
    .size install_idt_32, . - install_idt_32

    .globl encryption_bit_position
    .hidden encryption_bit_position
    .type encryption_bit_position, @function
encryption_bit_position:
    xorl %eax, %eax
    ret
    .size encryption_bit_position, . - encryption_bit_position

    .globl verify_encryption_bit_32
    .hidden verify_encryption_bit_32
    .type verify_encryption_bit_32, @function
verify_encryption_bit_32:
    ret
    .size verify_encryption_bit_32, . - verify_encryption_bit_32

    .section .note.GNU-stack, "", @progbits
