// Offsets and values the setup's assembly needs from its C++ records. They
// are checked against the records in setup_record.cpp, so the two cannot
// drift apart.
#pragma once

// In the setup's segment the header sector lies at 0, so the loader_header
// fields sit at their record offsets.
#define SETUP_HEADER_LOADER_FLAGS 0x211
#define SETUP_HEADER_HEAP_END_OFFSET 0x224
#define SETUP_LOADER_FLAG_HEAP_VALID 0x80
#define SETUP_SIGNATURE_VALUE 0x5a5aaa55
#define SETUP_STACK_BYTES 1024

#define SETUP_CODE_SELECTOR 0x10
#define SETUP_DATA_SELECTOR 0x18
#define SETUP_TSS_SELECTOR 0x20
