/*
 * paging_switch_trampoline: switches between 4-level and 5-level paging.
 *
 * CR4.LA57 can change only while paging is off, and paging can be switched
 * off only from compatibility mode, so the code drops to 32-bit code, turns
 * paging off, loads the new top-level table, flips LA57 and turns paging back
 * on, then far-jumps back to 64-bit code. It runs from a copy below 4 GiB
 * at its physical address; the copier adds the copy's address to the far
 * jump's target (whose offset is stored in trampoline_patch_offset).
 *
 * In:  RDI = top-level table for the new mode (below 4 GiB, 4 KiB aligned).
 * Out: RBX, RBP, R12-R15 and RSP preserved; RAX, RCX, RDX changed.
 */
	.section .rodata, "a"
	.balign 16
	.globl	paging_switch_trampoline
	.hidden	paging_switch_trampoline
	.type	paging_switch_trampoline, @object
paging_switch_trampoline:
	.code64
	pushq	%r15
	pushq	%r14
	pushq	%r13
	pushq	%r12
	pushq	%rbp
	pushq	%rbx
	/* 32-bit code cannot keep the upper half of the stack pointer. */
	movq	%rsp, %rbx
	shrq	$32, %rbx
	/* Far return to the 32-bit code selector: compatibility mode. */
	pushq	$0x08
	leaq	.Lpaging_off(%rip), %rax
	pushq	%rax
	lretq

.Lresume:
	shlq	$32, %rbx
	orq	%rbx, %rsp
	popq	%rbx
	popq	%rbp
	popq	%r12
	popq	%r13
	popq	%r14
	popq	%r15
	retq

	.code32
.Lpaging_off:
	/* No stack from here to the far jump: SS means nothing now. */
	movl	%cr0, %eax
	btrl	$31, %eax		/* paging off: long mode is left */
	movl	%eax, %cr0
	movl	%edi, %cr3
	movl	$0xc0000080, %ecx	/* EFER */
	rdmsr
	btsl	$8, %eax		/* long mode enable */
	jc	1f
	wrmsr
1:	movl	%cr4, %eax
	btcl	$12, %eax		/* LA57 */
	movl	%eax, %cr4
	movl	%cr0, %eax
	btsl	$31, %eax		/* paging on: long mode in the other mode */
	movl	%eax, %cr0
	/* ljmp $0x10, copy + .Lresume (patched per copy) */
	.byte	0xea
.Lfar_jump_target:
	.long	.Lresume - paging_switch_trampoline
	.word	0x10
	.code64

	.globl	trampoline_patch_offset
	.hidden	trampoline_patch_offset
trampoline_patch_offset:
	.word	.Lfar_jump_target - paging_switch_trampoline
	.fill	56, 1, 0
	.size	paging_switch_trampoline, . - paging_switch_trampoline

	.section .note.GNU-stack, "", @progbits
