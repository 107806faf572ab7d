/*
 * Link of the 16-bit setup area. Addresses are offsets within the setup
 * segment, where the header sector lies at 0 and the setup area at 0x200
 * (its file offset). The image builder takes the file-backed bytes from 0x200
 * to 0x4fff; memory-only data may run past 0x5000 within the segment.
 */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(setup_jump)

SETUP_AREA_END = 0x5000;

SECTIONS
{
    /* The first header field lies in the header sector. */
    loader_header = 0x1f1;

    . = 0x200;
    .header : { KEEP(*(.header)) }

    .text : {
        setup_code_start = .;
        KEEP(*(.entry16))
        /* What runs when the setup finds no signature, which may be all that
         * a loader that stopped short has loaded: the message and the halt,
         * with the console, the BIOS call gate and the helpers under them
         * (their strings too). */
        *setup_area.dir/halt.cpp.o(.text .text.* .rodata .rodata.*)
        *setup_area.dir/console.cpp.o(.text .text.*)
        *setup_area.dir/bios_registers.cpp.o(.text .text.*)
        *setup_area.dir/bios_call.S.o(.text .text.*)
        *setup_area.dir/far_memory16.cpp.o(.text .text.*)
        */cpu_instructions.cpp.o(.text .text.*)
        *(.text.memset)
        setup_signature_path_end = .;
        *(EXCLUDE_FILE(*video_menu.cpp.o) .text EXCLUDE_FILE(*video_menu.cpp.o) .text.*)
        setup_code_end = .;
    }

    /* The .compat record sits at a fixed file offset inside the setup area. */
    . = 0x4000;
    .compat : { KEEP(*(.compat)) }

    /* The video menu runs only when the user asks for it, so its code can
     * live after the .compat record, leaving the room before it to the
     * code every boot runs. */
    .text.late : {
        setup_late_code_start = .;
        *(.text .text.*)
    }

    .rodata : {
        setup_data_start = .;
        KEEP(*(.rodata.version))
        *(.rodata .rodata.*)
    }
    .data : { *(.data .data.*) }
    .signature : { KEEP(*(.signature)) }
    setup_file_end = .;

    /* Sections the linker always makes; a 16-bit program at fixed offsets
     * has no use for them, so they must stay empty. */
    .got : { *(.got) *(.got.plt) *(.igot.plt) *(.iplt) }
    .rel.dyn : { *(.rel.*) }

    /* Zero-initialised data, cleared by setup_entry16 in 4-byte units; the
     * heap starts at its 16-byte aligned end. */
    .bss (NOLOAD) : {
        . = ALIGN(4);
        setup_bss_start = .;
        *(.bss .bss.*)
        *(COMMON)
        . = ALIGN(16);
        setup_bss_end = .;
    }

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
        *(.note.GNU-stack) *(.note.gnu.property) *(.eh_frame)
    }
}

ASSERT(SIZEOF(.got) == 0, "setup code must not use a GOT")
ASSERT(SIZEOF(.rel.dyn) == 0, "setup code must not need relocations")
ASSERT(setup_entry16 == 0x26c, "setup code must start right after loader_header")
/* A loader loads at least four setup sectors: its count for a header that
 * gives none. */
ASSERT(setup_signature_path_end <= 0x200 + 4 * 512,
       "the missing-signature path must lie in the first four setup sectors")
ASSERT(setup_code_end <= 0x4000, "setup code runs into the .compat record")
ASSERT(compat_area == 0x4000, "the .compat record must be at 0x4000")
ASSERT(setup_file_end <= SETUP_AREA_END, "setup area larger than its 39 sectors")
/* Old loaders put the setup's stack below 0xa000 of its segment; the data,
 * a heap and that stack must fit under it. */
ASSERT(setup_bss_end <= 0x8000, "setup data leaves no room for heap and stack")
