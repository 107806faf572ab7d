/* Multiboot test shim: one ELF32 image at 1 MiB, multiboot header first. */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(shim_start)

SECTIONS
{
    . = 0x100000;
    .text : {
        KEEP(*(.multiboot))
        *(.text .text.*)
    }
    .rodata : { *(.rodata .rodata.*) }
    .data : { *(.data .data.*) }
    .bss : { *(.bss .bss.*) *(COMMON) }
    /DISCARD/ : { *(.eh_frame*) *(.note .note.*) *(.comment) }
}
