/* Test loader: one flat image at 64 KiB, multiboot header first, below the
 * EBDA and clear of the first MiB's firmware areas. */
OUTPUT_FORMAT("elf64-x86-64")
OUTPUT_ARCH(i386:x86-64)
ENTRY(loader_start)

SECTIONS
{
    . = 0x10000;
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
    ASSERT(image_bss_end <= 0x80000, "the test loader must stay below 512 KiB")
    /DISCARD/ : { *(.eh_frame*) *(.note .note.*) *(.comment) }
}
