// Empty stand-ins for what the entries call and read, so that test stubs
// made of the head code and the boot-record objects alone still link. No
// image built with them is ever run.
    .text
    .irp name, install_idt_32, check_long_mode_cpu, encryption_bit_position, verify_encryption_bit_32, prepare_self_copy, install_second_idt, build_boot_identity_map, boot_unpack_main, efi_stub_entry
    .globl \name
    .hidden \name
\name:
    ret
    .endr

    .data
    .balign 8
    .globl memory_encryption_status
    .hidden memory_encryption_status
memory_encryption_status:
    .quad 0
    .globl ignored_nmi_count
    .hidden ignored_nmi_count
ignored_nmi_count:
    .long 0

    .section .note.GNU-stack, "", @progbits
