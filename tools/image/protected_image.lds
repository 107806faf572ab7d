/*
 * Link of the protected-mode image. Address 0 is image offset 0, which the
 * image builder puts at file offset 0x5000; the PE image base is 0 and every
 * section's RVA equals its file offset, so an address here + 0x5000 is also
 * the byte's RVA under UEFI.
 *
 * Order: the two entries, the compressed kernel, the stub's code (starting
 * with the relocated continuation), read-only data, initialised data, then
 * memory-only areas: zero_fill_area, page_table_area and the spare top-level
 * page. The self-copy moves everything below zero_fill_area; the zero-fill
 * area and the page tables are cleared or built where they are used.
 */
OUTPUT_FORMAT("elf64-x86-64")
OUTPUT_ARCH(i386:x86-64)
ENTRY(protected_mode_entry)

PHDRS
{
    image PT_LOAD FLAGS(7);
}

HEAD_STACK_SIZE = 0x4000;
PAGE_TABLE_AREA_SIZE = 0x20000;
/* The 32-bit UEFI entries build their 4 GiB identity map in the last six
 * pages of the zero-fill area, which nothing else may use. */
MIXED_MODE_TABLE_SIZE = 0x6000;

SECTIONS
{
    . = 0;

    .head.text : {
        KEEP(*(.head.text))
    } :image

    .payload : {
        KEEP(*(.payload))
    } :image

    .text : {
        stub_code_start = .;
        KEEP(*(.text.relocated))
        *(.text .text.*)
    } :image

    .rodata : {
        KEEP(*(.rodata.payload_words))
        *(.rodata .rodata.*)
        KEEP(*(.rodata.info_block))
    } :image

    /* The PE .data section starts on a section-alignment boundary. */
    . = ALIGN(0x1000);
    .data : {
        stub_data_start = .;
        preserved_data_start = .;
        *(.data.preserved .data.preserved.*)
        preserved_data_end = .;
        *(.data .data.*)
        *(.got .got.plt)
        /* The file-backed image ends on the PE file alignment. */
        . = ALIGN(0x200);
        stub_file_end = .;
    } :image

    /* Memory only from here on. */
    . = ALIGN(0x1000);
    .zero_fill (NOLOAD) : {
        zero_fill_area = .;
        head_stack = .;
        . += HEAD_STACK_SIZE;
        head_stack_top = .;
        *(.bss .bss.*)
        *(COMMON)
        . = ALIGN(0x1000);
        mixed_mode_table_pages = .;
        . += MIXED_MODE_TABLE_SIZE;
        zero_fill_area_end = .;
    } :image

    .page_tables (NOLOAD) : {
        page_table_area = .;
        . += PAGE_TABLE_AREA_SIZE;
        spare_top_level_page = .;
        . += 0x1000;
        image_end = .;
    } :image

    /* Link-time sizes for the head code (absolute, so they need no
     * relocation in a position-independent link). */
    image_copy_size = ABSOLUTE(zero_fill_area);
    zero_fill_size = ABSOLUTE(zero_fill_area_end - zero_fill_area);
    image_memory_size = ABSOLUTE(image_end);

    /* A position-independent link with no dynamic relocations still gets
     * these synthetic sections; they are kept out of the image. The image
     * builder refuses a link whose relocation tables are not empty. */
    .dynamic 0 (INFO) : { *(.dynamic) }
    .dynsym 0 (INFO) : { *(.dynsym) }
    .dynstr 0 (INFO) : { *(.dynstr) }
    .hash 0 (INFO) : { *(.hash) }
    .gnu.hash 0 (INFO) : { *(.gnu.hash) }
    .rela.dyn 0 (INFO) : { *(.rela.*) }
    .rel.dyn 0 (INFO) : { *(.rel.*) }
    .relr.dyn 0 (INFO) : { *(.relr.dyn) }
    .interp 0 (INFO) : { *(.interp) }
    .plt 0 (INFO) : { *(.plt .plt.*) *(.iplt) *(.igot.plt) }
    .dynbss 0 (INFO) : { *(.dynbss) }
    .gnu.version 0 (INFO) : { *(.gnu.version) }
    .gnu.version_d 0 (INFO) : { *(.gnu.version_d) }
    .gnu.version_r 0 (INFO) : { *(.gnu.version_r) }

    .comment 0 : { *(.comment) }
    .debug_info 0 : { *(.debug_info) }
    .debug_abbrev 0 : { *(.debug_abbrev) }
    .debug_line 0 : { *(.debug_line) }
    .debug_line_str 0 : { *(.debug_line_str) }
    .debug_str 0 : { *(.debug_str) }
    .debug_aranges 0 : { *(.debug_aranges) }
    .debug_ranges 0 : { *(.debug_ranges) }
    .debug_rnglists 0 : { *(.debug_rnglists) }
    .debug_loc 0 : { *(.debug_loc) }
    .debug_loclists 0 : { *(.debug_loclists) }
    .debug_frame 0 : { *(.debug_frame) }
    .symtab 0 : { *(.symtab) }
    .strtab 0 : { *(.strtab) }
    .shstrtab 0 : { *(.shstrtab) }

    /DISCARD/ : {
        *(.note.GNU-stack) *(.note.gnu.property) *(.note.gnu.build-id)
        *(.eh_frame) *(.eh_frame_hdr) *(.sframe)
    }
}

ASSERT(protected_mode_entry == 0, "protected_mode_entry must be at image offset 0")
ASSERT(long_mode_entry == 0x200, "long_mode_entry must be at image offset 0x200")
ASSERT(kernel_payload == ADDR(.payload), "kernel_payload must follow the entries")
ASSERT(relocated_continue == stub_code_start, "the stub's code must begin with relocated_continue")
ASSERT(handover_entry64_jump == handover_entry32 + 0x200, "the 64-bit handover entry must lie 0x200 after handover_entry32")
ASSERT(preserved_data_end <= stub_file_end, "preserved data must be file-backed")
