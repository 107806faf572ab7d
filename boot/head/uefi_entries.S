// The image's UEFI entry points: pe_entry64 (the PE/COFF entry point),
// pe_entry32 (named by the .compat record), handover_entry32, and the 64-bit
// handover entry 0x200 bytes after it, which loaders find through
// handover_entry_offset. The 64-bit entries end in efi_stub_entry(image
// handle, system table, boot record or 0), which never returns.
//
// pe_entry64: called by 64-bit firmware as EFI_IMAGE_ENTRY_POINT under the
//   UEFI x64 convention: RCX = image handle, RDX = system table, RSP 8 bytes
//   below a 16-byte boundary. The firmware's PE loader has zero-filled the
//   memory-only part of .data (zero_fill_area included).
// handover_entry64 (through the 5-byte jump at handover_entry32 + 0x200):
//   called or jumped to by a loader with RDI = image handle, RSI = system
//   table, RDX = boot record (System V convention); the stack may have any
//   8-byte alignment (some firmware jumps here with RSP 16-byte aligned).
//   Nothing has cleared zero_fill_area: the loader copied only file bytes.
// Neither entry preserves anything: efi_stub_entry leaves by Exit or by the
// jump to the kernel proper.
//
// The 32-bit entries (handover_entry32, pe_entry32) and the 32-bit call gate
// (call_fw32 with fw32_gate) belong to mixed mode, which this image does not
// run yet: the entries stop the processor, and call_fw32 is never reached
// because fw_native64 stays 1.

    .section .text.uefi_entries, "ax"

    .code32
    .balign 16
    .globl handover_entry32
    .hidden handover_entry32
    .type handover_entry32, @function
handover_entry32:
    cli
1:  hlt
    jmp 1b
    .size handover_entry32, . - handover_entry32

    .globl pe_entry32
    .hidden pe_entry32
    .type pe_entry32, @function
pe_entry32:
    cli
1:  hlt
    jmp 1b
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
    // The C code's stack frames want a 16-byte boundary before each call.
    andq $-16, %rsp
    movq %rdi, %r12
    movq %rsi, %r13
    movq %rdx, %r14
    // Every zero-initialised global must read 0 before any C code runs.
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

    // u32 call_fw32(u64 function, u64 a1, ..., u64 a8): the 32-bit call
    // gate of mixed mode. Not reachable while fw_native64 is 1.
    .globl call_fw32
    .hidden call_fw32
    .type call_fw32, @function
call_fw32:
    jmp halt_forever
    .size call_fw32, . - call_fw32

    // Far pointer (u32 offset, u16 selector) into the 32-bit call landing;
    // the 32-bit entries make it absolute. Initialised data, so that it
    // survives in the file-backed image.
    .section .data.preserved, "aw"
    .globl fw32_gate
    .hidden fw32_gate
    .type fw32_gate, @object
fw32_gate:
    .long 0
    .word 0
    .size fw32_gate, . - fw32_gate

    .section .note.GNU-stack, "", @progbits
