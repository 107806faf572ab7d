/*
 * Stand-in kernel proper: three loadable segments (code, read-only data,
 * writable data with zero fill) at physical addresses from 16 MiB, each
 * starting on a 2 MiB boundary. Virtual and physical addresses are equal;
 * the code is position independent and runs wherever the loader put
 * LINK_BASE.
 */
OUTPUT_FORMAT("elf64-x86-64")
OUTPUT_ARCH(i386:x86-64)
ENTRY(kernel_entry)

PHDRS
{
    text PT_LOAD FLAGS(5);
    rodata PT_LOAD FLAGS(4);
    data PT_LOAD FLAGS(6);
}

SECTIONS
{
    . = 0x1000000;
    __kernel_start = .;

    .text : {
        *(.text.entry)
        *(.text .text.*)
    } :text

    . = ALIGN(0x200000);
    .rodata : {
        *(.rodata .rodata.*)
        *(.data.rel.ro .data.rel.ro.*)
    } :rodata
    .kernel_manifest : {
        KEEP(*(.kernel_manifest))
    } :rodata

    . = ALIGN(0x200000);
    .data : {
        *(.data .data.*)
    } :data
    .bss (NOLOAD) : ALIGN(4096) {
        __bss_start = .;
        *(.bss .bss.*)
        *(COMMON)
        . = ALIGN(8);
        __bss_end = .;
    } :data

    __kernel_end = .;

    /* Dynamic-linking tables the position-independent twin link would add;
     * the kernel needs none, and leaving them out keeps both links' layout
     * equal. Relocations (.rela.dyn) are not discarded: they are the fault
     * the twin exists to reveal. */
    /DISCARD/ : {
        *(.dynsym) *(.dynstr) *(.dynamic) *(.gnu.hash) *(.hash)
        *(.eh_frame*)
        *(.note .note.*)
        *(.comment)
        *(.interp)
    }
}
