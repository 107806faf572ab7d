/* The real-mode test loader: one flat image at 48 KiB, multiboot header
 * first, above the multiboot information QEMU keeps at 36 KiB and below the
 * setup's segment. Its 16-bit code runs with CS = 0, so the whole image
 * stays below 64 KiB. */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(rm_loader_start)

LOADER_BASE = 0xc000;

SECTIONS
{
    . = LOADER_BASE;
    image_start = .;
    .text : {
        KEEP(*(.multiboot))
        *(.text .text.*)
    }
    .rodata : { *(.rodata .rodata.*) }
    .data : { *(.data .data.*) }
    image_load_end = .;
    .bss : { *(.bss .bss.*) *(COMMON) }
    image_bss_end = .;
    /* The stack lies below the image: QEMU puts the multiboot information
     * right after it. */
    loader_stack_top = LOADER_BASE;
    ASSERT(image_bss_end == image_load_end, "the loader keeps no zero-fill data")
    ASSERT(image_bss_end <= 0x10000, "the loader must stay below the setup's segment")
    /DISCARD/ : { *(.eh_frame*) *(.note .note.*) *(.comment) }
}
