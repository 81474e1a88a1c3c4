/*
 * The 64-bit ways into the stub: the PE entry point (Microsoft x64 convention, from 64-bit
 * firmware) and the 64-bit hand-over entry (System V convention, from a hand-over loader, reached
 * through the jump 0x200 after the 32-bit hand-over entry). Both end in efi_stub_entry, which
 * never returns.
 */
	.text
	.code64

	/* efi_pe_start(image_handle: RCX, system_table: RDX). The firmware's image loader has
	 * already zeroed the zero-initialised data. */
	.globl efi_pe_start
	.hidden efi_pe_start
	.type efi_pe_start, @function
efi_pe_start:
	movq	%rcx, %rdi
	movq	%rdx, %rsi
	xorl	%edx, %edx
	jmp	enter_stub
	.size efi_pe_start, . - efi_pe_start

	/* efi_handover64_start(image_handle: RDI, system_table: RSI, boot_params: RDX). A loader
	 * need not have cleared the image's zero-initialised data: clear it here. */
	.globl efi_handover64_start
	.hidden efi_handover64_start
	.type efi_handover64_start, @function
efi_handover64_start:
	movq	%rdi, %r8
	movq	%rdx, %r9
	leaq	bss_area(%rip), %rdi
	leaq	page_table_area(%rip), %rcx
	subq	%rdi, %rcx
	shrq	$3, %rcx
	xorl	%eax, %eax
	cld
	rep stosq
	movq	%r8, %rdi
	movq	%r9, %rdx
	jmp	enter_stub
	.size efi_handover64_start, . - efi_handover64_start

	/* A call from a 16-byte aligned stack, whatever the caller left. */
enter_stub:
	andq	$-16, %rsp
	call	efi_stub_entry
1:	hlt
	jmp	1b

	.section .note.GNU-stack, "", @progbits
