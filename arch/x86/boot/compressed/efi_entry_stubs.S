/*
 * The firmware entries that the PE header, the .compat list and the hand-over offset name.
 * Until the EFI stub is linked into the image they answer "unsupported" to whoever calls them;
 * they are weak, so the stub's own entries replace them as soon as it is.
 */
#define EFI_UNSUPPORTED64 0x8000000000000003
#define EFI_UNSUPPORTED32 0x80000003

	.text
	.code64
	.weak efi_pe_start
	.hidden efi_pe_start
efi_pe_start:
	movabsq	$EFI_UNSUPPORTED64, %rax
	ret

	.code32
	.weak efi_pe32_start
	.hidden efi_pe32_start
efi_pe32_start:
	movl	$EFI_UNSUPPORTED32, %eax
	ret

	/* The 64-bit hand-over entry stands 0x200 after the 32-bit one. */
	.section .text.efi_handover, "ax"
	.balign 16
	.weak efi_handover32_start
	.hidden efi_handover32_start
efi_handover32_start:
	movl	$EFI_UNSUPPORTED32, %eax
	ret
	.org	efi_handover32_start + 0x200, 0xcc
	.code64
	jmp	efi_handover64_start
	.weak efi_handover64_start
	.hidden efi_handover64_start
efi_handover64_start:
	movabsq	$EFI_UNSUPPORTED64, %rax
	ret

	.section .note.GNU-stack, "", @progbits
