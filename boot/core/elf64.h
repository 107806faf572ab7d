// ELF64 records (published ELF-64 object file format), shared by the stub's
// unpacker, the image builder, the stand-in kernel tools and the module
// loader.
#pragma once

#include "boot/core/types.h"

// These four bytes open ident in both file classes; the class byte follows at ident[4] and the
// byte order at ident[5]. Check them before trusting any wider field, since the class decides
// which header record applies.
constexpr u8 ELF_MAGIC[4] = {0x7f, 'E', 'L', 'F'};
constexpr u8 ELFCLASS64 = 2;
constexpr u8 ELFDATA2LSB = 1;
constexpr u16 ET_REL = 1;
constexpr u16 ET_EXEC = 2;
constexpr u16 ET_DYN = 3;
constexpr u16 EM_X86_64 = 62;

constexpr u32 PT_NULL = 0;
// A loadable segment takes filesz bytes from the file; the rest, up to memsz, is zero-filled
// memory.
constexpr u32 PT_LOAD = 1;
constexpr u32 PT_DYNAMIC = 2;
constexpr u32 PT_INTERP = 3;
constexpr u32 PT_NOTE = 4;
// Segment flags and the SHF_ section flags use different bits: execute is 1 here but 4 there, and
// write is 2 here but 1 there. Translate them by name, never by copying the value.
constexpr u32 PF_X = 1;
constexpr u32 PF_W = 2;
constexpr u32 PF_R = 4;

constexpr u32 SHT_NULL = 0;
constexpr u32 SHT_PROGBITS = 1;
constexpr u32 SHT_SYMTAB = 2;
constexpr u32 SHT_STRTAB = 3;
constexpr u32 SHT_RELA = 4;
constexpr u32 SHT_DYNAMIC = 6;
// Such a section has a size in memory but no bytes in the file, so its offset and size must not be
// used to read file data.
constexpr u32 SHT_NOBITS = 8;
constexpr u32 SHT_REL = 9;
constexpr u32 SHT_RELR = 19;
// Tables of relocations for a loader to apply: with addends, without, and
// packed relative ones.
constexpr bool is_relocation_section(u32 type)
{
    return type == SHT_RELA || type == SHT_REL || type == SHT_RELR;
}
constexpr u64 SHF_WRITE = 1;
constexpr u64 SHF_ALLOC = 2;
constexpr u64 SHF_EXECINSTR = 4;

// These are reserved values of a symbol's shndx, not indexes into the section table, and need
// handling before any look-up: undefined here, an absolute value, and a common block whose value
// field holds its alignment.
constexpr u16 SHN_UNDEF = 0;
constexpr u16 SHN_ABS = 0xfff1;
constexpr u16 SHN_COMMON = 0xfff2;

constexpr u8 STB_LOCAL = 0;
constexpr u8 STB_GLOBAL = 1;
constexpr u8 STB_WEAK = 2;
constexpr u8 STT_NOTYPE = 0;
constexpr u8 STT_OBJECT = 1;
constexpr u8 STT_FUNC = 2;
constexpr u8 STT_SECTION = 3;

// Packed records have no padding and an alignment of 1, so they can describe file bytes at any
// offset. Field order and widths are the file format itself; the assertions after each record stop
// the build if an edit shifts them.
struct [[gnu::packed]] elf64_header {
    u8 ident[16];
    u16 type;
    u16 machine;
    u32 version;
    u64 entry;
    u64 phoff;
    u64 shoff;
    u32 flags;
    u16 ehsize;
    u16 phentsize;
    u16 phnum;
    u16 shentsize;
    u16 shnum;
    u16 shstrndx;
};
static_assert(sizeof(elf64_header) == 64);
static_assert(offsetof(elf64_header, entry) == 0x18);
static_assert(offsetof(elf64_header, phoff) == 0x20);
static_assert(offsetof(elf64_header, shoff) == 0x28);
static_assert(offsetof(elf64_header, phentsize) == 0x36);
static_assert(offsetof(elf64_header, phnum) == 0x38);
static_assert(offsetof(elf64_header, shstrndx) == 0x3e);

struct [[gnu::packed]] elf64_program_header {
    u32 type;
    u32 flags;
    u64 offset;
    u64 vaddr;
    u64 paddr;
    u64 filesz;
    u64 memsz;
    u64 align;
};
static_assert(sizeof(elf64_program_header) == 56);
static_assert(offsetof(elf64_program_header, offset) == 8);
static_assert(offsetof(elf64_program_header, paddr) == 0x18);
static_assert(offsetof(elf64_program_header, filesz) == 0x20);
static_assert(offsetof(elf64_program_header, memsz) == 0x28);
static_assert(offsetof(elf64_program_header, align) == 0x30);

// The meaning of link and info depends on type. For SHT_RELA, link is the symbol table's index and
// info the section being patched; for SHT_SYMTAB, link is the string table's index and info the
// index of the first non-local symbol.
struct [[gnu::packed]] elf64_section_header {
    u32 name;
    u32 type;
    u64 flags;
    u64 addr;
    u64 offset;
    u64 size;
    u32 link;
    u32 info;
    u64 addralign;
    u64 entsize;
};
static_assert(sizeof(elf64_section_header) == 64);
static_assert(offsetof(elf64_section_header, offset) == 0x18);
static_assert(offsetof(elf64_section_header, size) == 0x20);
static_assert(offsetof(elf64_section_header, link) == 0x28);
static_assert(offsetof(elf64_section_header, entsize) == 0x38);

// The name is a byte offset into the linked string table. In a relocatable object, value is an
// offset within section shndx.
struct [[gnu::packed]] elf64_symbol {
    u32 name;
    u8 info;
    u8 other;
    u16 shndx;
    u64 value;
    u64 size;
};
static_assert(sizeof(elf64_symbol) == 24);
static_assert(offsetof(elf64_symbol, shndx) == 6);
static_assert(offsetof(elf64_symbol, value) == 8);

// In a relocatable object, offset counts from the start of the section being patched.
struct [[gnu::packed]] elf64_rela {
    u64 offset;
    u64 info;
    s64 addend;
};
static_assert(sizeof(elf64_rela) == 24);

// The two halves of one byte: info 0x12 is binding 1 (global) and type 2 (function).
constexpr u8 elf64_symbol_bind(u8 info) { return info >> 4; }
constexpr u8 elf64_symbol_type(u8 info) { return info & 0xf; }
// The symbol index is the high half and the type the low half: 0x0000000500000002 is symbol 5 with
// type 2, R_X86_64_PC32.
constexpr u32 elf64_rela_symbol(u64 info) { return static_cast<u32>(info >> 32); }
constexpr u32 elf64_rela_type(u64 info) { return static_cast<u32>(info); }

// x86-64 relocation types used by relocatable objects.
constexpr u32 R_X86_64_NONE = 0;
constexpr u32 R_X86_64_64 = 1;
constexpr u32 R_X86_64_PC32 = 2;
constexpr u32 R_X86_64_GOT32 = 3;
constexpr u32 R_X86_64_PLT32 = 4;
constexpr u32 R_X86_64_GOTPCREL = 9;
constexpr u32 R_X86_64_32 = 10;
// Both 32-bit absolute types store the same four bytes but differ in the range allowed:
// R_X86_64_32 must zero-extend back to the full value, this one must sign-extend back to it.
constexpr u32 R_X86_64_32S = 11;
constexpr u32 R_X86_64_PC64 = 24;
constexpr u32 R_X86_64_GOTPCRELX = 41;
constexpr u32 R_X86_64_REX_GOTPCRELX = 42;

// ELF32 records, for the 16-bit setup area, which links as a 32-bit file.
constexpr u8 ELFCLASS32 = 1;
constexpr u16 EM_386 = 3;

// Only entry, phoff and shoff are narrower than in elf64_header, 4 bytes less each, which gives 64
// - 12 = 52 and moves every field after entry.
struct [[gnu::packed]] elf32_header {
    u8 ident[16];
    u16 type;
    u16 machine;
    u32 version;
    u32 entry;
    u32 phoff;
    u32 shoff;
    u32 flags;
    u16 ehsize;
    u16 phentsize;
    u16 phnum;
    u16 shentsize;
    u16 shnum;
    u16 shstrndx;
};
static_assert(sizeof(elf32_header) == 52);
static_assert(offsetof(elf32_header, shoff) == 0x20);
static_assert(offsetof(elf32_header, shentsize) == 0x2e);
static_assert(offsetof(elf32_header, shnum) == 0x30);
static_assert(offsetof(elf32_header, shstrndx) == 0x32);

struct [[gnu::packed]] elf32_section_header {
    u32 name;
    u32 type;
    u32 flags;
    u32 addr;
    u32 offset;
    u32 size;
    u32 link;
    u32 info;
    u32 addralign;
    u32 entsize;
};
static_assert(sizeof(elf32_section_header) == 40);
static_assert(offsetof(elf32_section_header, addr) == 0x0c);
static_assert(offsetof(elf32_section_header, link) == 0x18);

// Not just a narrower elf64_symbol: value and size come before info here, so shndx sits at 14
// rather than 6.
struct [[gnu::packed]] elf32_symbol {
    u32 name;
    u32 value;
    u32 size;
    u8 info;
    u8 other;
    u16 shndx;
};
static_assert(sizeof(elf32_symbol) == 16);
static_assert(offsetof(elf32_symbol, value) == 4);
static_assert(offsetof(elf32_symbol, shndx) == 14);
