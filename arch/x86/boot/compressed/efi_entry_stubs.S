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

	.weak efi_handover32_start
	.hidden efi_handover32_start
efi_handover32_start:
	movl	$EFI_UNSUPPORTED32, %eax
	ret

	.code64
	.weak efi_handover64_start
	.hidden efi_handover64_start
efi_handover64_start:
	movabsq	$EFI_UNSUPPORTED64, %rax
	ret

	/*
	 * What the hand-over offset names: the 32-bit hand-over entry, and 0x200 further the 64-bit
	 * one. Each is a jump to the entry it stands for, wherever the linker put that entry, so the
	 * distance holds whichever definitions are linked.
	 */
	.section .text.efi_handover, "ax"
	.balign 16
	.globl efi_handover_entry
	.hidden efi_handover_entry
	.code32
efi_handover_entry:
	jmp	efi_handover32_start
	.org	efi_handover_entry + 0x200, 0xcc
	.code64
	jmp	efi_handover64_start

	.section .note.GNU-stack, "", @progbits
