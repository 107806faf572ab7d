// Start of the 16-bit setup area (file offset 0x200, which is also the offset
// within the setup segment): the jump over the boot-protocol header to the
// setup code, and room for the rest of loader_header, which starts at 0x1f1
// in the header sector. The image builder fills every header field.

    .code16
    .section .header, "ax"

    .globl setup_jump
setup_jump:
    // A two-byte short jump; the assembler must not widen it.
    .byte 0xeb
    .byte setup_entry16 - (setup_jump + 2)

    // header_magic .. info_block_offset (file offsets 0x202-0x26b).
    .globl loader_header_tail
loader_header_tail:
    .space 0x26c - 0x202

// Room for the .compat record at file offset 0x4000; the setup program does
// not use these bytes, and the image builder fills them.
    .section .compat, "a"
    .globl compat_area
compat_area:
    .space 0x20

// The setup program's signature; the setup checks it to know that all of its
// sectors were loaded.
    .section .signature, "a"
    .balign 4
    .globl setup_signature
setup_signature:
    .long 0x5a5aaa55

    .section .note.GNU-stack, "", @progbits
