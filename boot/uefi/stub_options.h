// The command line of the UEFI path and the stub's own options.
//
// On the PE entries the command line is the image's load options (UTF-16
// in the loaded-image protocol), turned into UTF-8 of at most 2047 bytes; a
// loader on the handover entries supplies it in the boot record. Either way
// parse_stub_options reads the few options that change the stub's course
// into the globals below; every other option is the kernel proper's.
#pragma once

#include "boot/uefi/efi.h"

constexpr u32 COMMAND_LINE_LIMIT = 2047;

// ---- option globals ----
extern u8 nokaslr_requested;     // "nokaslr" (starts at 1; nothing reads it)
extern u8 skip_initrd;           // "noinitrd"
extern u8 no5lvl_requested;      // "no5lvl"
extern s32 mem_encrypt_request;  // "mem_encrypt=on" 1, "=off" -1, else 0
extern u8 whole_file_reads;      // "efi=nochunk"
extern u8 novamap_requested;     // "efi=novamap" (nothing reads it)
extern u8 quiesce_pci;           // "efi=disable_early_pci_dma" / "no_disable_early_pci_dma"
extern u8 spare_efi_flag;        // cleared by every "efi" option
// One-time warnings of unwrap_load_option.
extern u8 load_option_warned;
extern u8 optional_data_warned;

// Class bits of char_class_table; the stub reads only CHAR_BLANK.
constexpr u8 CHAR_UPPER = 0x01;
constexpr u8 CHAR_LOWER = 0x02;
constexpr u8 CHAR_DIGIT = 0x04;
constexpr u8 CHAR_CONTROL = 0x08;
constexpr u8 CHAR_PUNCTUATION = 0x10;
constexpr u8 CHAR_BLANK = 0x20;
constexpr u8 CHAR_HEX_DIGIT = 0x40;
constexpr u8 CHAR_HARD_SPACE = 0x80;
struct char_classes {
    u8 entries[256];
};
extern const char_classes char_class_table;

// The load options of the loaded-image protocol at `loaded_image` as a new
// UTF-8 command line in EfiLoaderData pool (never freed: the kernel proper
// owns it); 0 when the pool allocation failed.
u64 load_options_to_cmdline(u64 loaded_image);

// When the options are a whole EFI_LOAD_OPTION record, replaces them by its
// OptionalData (address 0 and size 0 when there is none).
void unwrap_load_option(u64* options, u32* size);

// Reads the first 2047 bytes of the command line for the stub's options.
// EFI_SUCCESS, or the status of a failed pool allocation (nothing applied).
efi_status parse_stub_options(const char* cmdline);

// Cuts the next parameter out of a writable command line: *name, *value (0
// without '='), quotes removed; returns the position of the parameter after
// it, blanks skipped.
char* next_param(char* position, char** name, char** value);
// True when an element of the comma-separated list equals item exactly.
bool list_contains(const char* list, const char* item);
const char* skip_blanks(const char* text);
char* skip_blanks(char* text);
bool has_prefix(const char* text, const char* prefix);

u8 read_spare_efi_flag();
// Result 0 nothing read, 1 a number, 2 a number and a ',' (consumed), 3 a
// number followed by '-' (a range; not consumed).
int read_option_int(const char** position, int* value);
// Slot 0 gets the count, slots 1..n-1 the values; ranges a-b expand.
const char* read_option_ints(const char* text, int n, int* values);
// A number with an optional K, M, G, T, P or E suffix (binary multiples).
u64 parse_size(const char* text, const char** end);
