/* Paging-switch machine test: one flat image at 1 MiB, multiboot header first. */
OUTPUT_FORMAT("elf64-x86-64")
OUTPUT_ARCH(i386:x86-64)
ENTRY(machine_start)

SECTIONS
{
    . = 0x100000;
    image_start = .;
    .text : {
        KEEP(*(.multiboot))
        *(.text .text.*)
    }
    .rodata : { *(.rodata .rodata.*) }
    .data : { *(.data .data.*) }
    image_load_end = .;
    .bss : {
        image_bss_start = .;
        *(.bss .bss.*) *(COMMON)
        image_bss_end = .;
    }
    /DISCARD/ : { *(.eh_frame*) *(.note .note.*) *(.comment) }
}
