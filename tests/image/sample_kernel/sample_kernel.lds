/* Segments at physical (= virtual) 16 MiB, each aligned to 2 MiB. */
OUTPUT_FORMAT("elf64-x86-64")
ENTRY(kernel_entry)

PHDRS
{
    text PT_LOAD FLAGS(5);
    data PT_LOAD FLAGS(6);
}

SECTIONS
{
    . = 0x1000000;
    .text : { *(.text .text.*) *(.rodata .rodata.*) } :text
    . = ALIGN(0x200000);
    .data : { *(.data .data.*) } :data
    .bss : { *(.bss .bss.*) } :data
    /DISCARD/ : { *(.note.*) *(.comment) *(.eh_frame) }
}
