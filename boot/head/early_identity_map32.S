// The 32-bit entry's early page tables: a 4 GiB identity map of 2 MiB
// pages that long mode is entered on, with the encryption bit of an
// encrypted guest in every entry.

    .set EARLY_TABLE_BYTES, 0x6000   // level 4, level 3, four level 2
    .set EARLY_TABLE_FLAGS, 0x007    // present, writable, user
    .set EARLY_LEAF_FLAGS, 0x183     // present, writable, 2 MiB page, global
    .set EARLY_DIRECTORIES, 4
    .set EARLY_LEAVES, 2048
    .set LEAF_SIZE, 0x200000
    .set PAGE, 0x1000

    .section .text.head32, "ax"
    .code32

// early_identity_map_32(tables) -> tables: clears the six pages at tables
// and writes level-4 entry 0 (the level-3 page), level-3 entries 0-3 (the
// four level-2 pages) and the 2,048 level-2 entries that map 0-4 GiB. The
// high half of every entry is the encryption bit when
// encryption_bit_position reports one, and memory_encryption_status
// becomes 1; a position below 32, which the high half cannot hold, stops
// in halt_forever before anything is written. Paging off; cdecl (EBX, ESI,
// EDI, EBP kept); position independent.
    .globl early_identity_map_32
    .hidden early_identity_map_32
    .type early_identity_map_32, @function
early_identity_map_32:
    pushl %ebx
    pushl %esi
    pushl %edi
    call 1f
1:  popl %ebx
    // ESI = the high half of every entry (the position is 0-63).
    call encryption_bit_position
    xorl %esi, %esi
    testl %eax, %eax
    jz 2f
    subl $32, %eax
    jb halt_forever
    movl %eax, %ecx
    movl $1, %esi
    shll %cl, %esi
    movl $1, (memory_encryption_status - 1b)(%ebx)
    movl $0, (memory_encryption_status + 4 - 1b)(%ebx)
2:  movl 16(%esp), %edx
    movl %edx, %edi
    movl $(EARLY_TABLE_BYTES / 4), %ecx
    xorl %eax, %eax
    rep stosl
    leal (PAGE + EARLY_TABLE_FLAGS)(%edx), %eax
    movl %eax, 0(%edx)
    movl %esi, 4(%edx)
    leal (2 * PAGE + EARLY_TABLE_FLAGS)(%edx), %eax
    xorl %ecx, %ecx
3:  movl %eax, PAGE(%edx, %ecx, 8)
    movl %esi, PAGE + 4(%edx, %ecx, 8)
    addl $PAGE, %eax
    incl %ecx
    cmpl $EARLY_DIRECTORIES, %ecx
    jb 3b
    movl $EARLY_LEAF_FLAGS, %eax
    xorl %ecx, %ecx
4:  movl %eax, 2 * PAGE(%edx, %ecx, 8)
    movl %esi, 2 * PAGE + 4(%edx, %ecx, 8)
    addl $LEAF_SIZE, %eax
    incl %ecx
    cmpl $EARLY_LEAVES, %ecx
    jb 4b
    movl %edx, %eax
    popl %edi
    popl %esi
    popl %ebx
    ret
    .size early_identity_map_32, . - early_identity_map_32

    .section .note.GNU-stack, "", @progbits
