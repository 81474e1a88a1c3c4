/*
 * Start-up entry code of the protected-mode image.
 *
 * image_entry32 (the image's first byte) and image_entry64 (0x200 further) are what boot
 * loaders enter; both end in image_entry64's copy of the image to the end of the decompression
 * buffer and the jump to relocated_entry in that copy. Everything is position-independent: an
 * address is either RIP-relative or a distance from the running _head (the assembler turns
 * "symbol - image_entry32" into a PC-relative link-time constant).
 *
 * Registers handed on: boot_params in ESI/RSI, kept in R15 from the 64-bit entry on; the output
 * address in RBP; the copy address in RBX.
 */
#include "arch/x86/boot/compressed/startup_layout.h"

#define OFFSET(sym) ((sym) - image_entry32)

	.section .head.text, "ax"
	.code32
	.globl image_entry32
	.hidden image_entry32
	.type image_entry32, @function
image_entry32:
	cld
	cli
	/* A one-word stack in boot_params' scratch word, to learn where we run. */
	leal	(BP_SCRATCH_WORD + 4)(%esi), %esp
	call	1f
1:	popl	%ebp
	subl	$(1b - image_entry32), %ebp

	leal	OFFSET(image_gdt)(%ebp), %eax
	movl	%eax, 2(%eax)
	lgdt	(%eax)
	movl	$SEL_DATA, %eax
	movl	%eax, %ds
	movl	%eax, %es
	movl	%eax, %fs
	movl	%eax, %gs
	movl	%eax, %ss
	leal	OFFSET(startup_stack_top)(%ebp), %esp
	pushl	$SEL_CODE32
	leal	OFFSET(2f)(%ebp), %eax
	pushl	%eax
	lretl
2:
	call	check_long_mode_cpu
	testl	%eax, %eax
	jnz	halt_loop

	/* Output address EBX: the load address raised to the kernel alignment, at least 16 MiB. */
	movl	BP_KERNEL_ALIGNMENT(%esi), %eax
	call	sane_kernel_alignment
	leal	-1(%eax), %ecx
	leal	(%ebp,%ecx), %ebx
	notl	%ecx
	andl	%ecx, %ebx
	cmpl	$LOWEST_OUTPUT, %ebx
	jae	3f
	movl	$LOWEST_OUTPUT, %ebx
3:
	/* Copy address: the image ends exactly at output + init_size. */
	call	usable_init_size
	addl	%eax, %ebx
	subl	$OFFSET(image_end), %ebx

	movl	%cr4, %eax
	orl	$CR4_PAE, %eax
	movl	%eax, %cr4

	/* Identity map of 0-4 GiB in the first pages of the copy's page_table_area. */
	leal	OFFSET(page_table_area)(%ebx), %edi
	movl	%edi, %edx
	xorl	%eax, %eax
	movl	$(EARLY_PGT_BYTES / 4), %ecx
	rep stosl
	leal	(0x1000 + EARLY_TABLE_FLAGS)(%edx), %eax
	movl	%eax, 0(%edx)
	leal	0x1000(%edx), %edi
	leal	(0x2000 + EARLY_TABLE_FLAGS)(%edx), %eax
	movl	$4, %ecx
4:	movl	%eax, (%edi)
	addl	$0x1000, %eax
	addl	$8, %edi
	decl	%ecx
	jnz	4b
	leal	0x2000(%edx), %edi
	movl	$EARLY_LEAF_FLAGS, %eax
	movl	$2048, %ecx
5:	movl	%eax, (%edi)
	addl	$LARGE_PAGE_SIZE, %eax
	addl	$8, %edi
	decl	%ecx
	jnz	5b
	movl	%edx, %cr3

	movl	$MSR_EFER, %ecx
	rdmsr
	btsl	$EFER_LME_BIT, %eax
	wrmsr

	xorl	%eax, %eax
	lldt	%ax
	movl	$SEL_TSS, %eax
	ltr	%ax

	pushl	$SEL_CODE64
	leal	OFFSET(image_entry64)(%ebp), %eax
	pushl	%eax
	movl	$CR0_LONG_MODE, %eax
	movl	%eax, %cr0
	lretl
	.size image_entry32, . - image_entry32

	/* A loader's kernel_alignment, in EAX, made usable: a power of two of at least 2 MiB, or
	 * else the default. Anything else would give a misaligned output address. */
sane_kernel_alignment:
	cmpl	$MIN_KERNEL_ALIGNMENT, %eax
	jb	1f
	leal	-1(%eax), %ecx
	testl	%ecx, %eax
	jz	2f
1:	movl	$DEFAULT_KERNEL_ALIGNMENT, %eax
2:	ret

	/* init_size in EAX: the loader's value, but never less than what this image needs. */
usable_init_size:
	movl	BP_INIT_SIZE(%esi), %eax
	cmpl	OFFSET(image_init_size)(%ebp), %eax
	jae	1f
	movl	OFFSET(image_init_size)(%ebp), %eax
1:	ret

	.org	0x200, 0xcc
	.code64
	.globl image_entry64
	.hidden image_entry64
	.type image_entry64, @function
image_entry64:
	cld
	cli
	xorl	%eax, %eax
	movl	%eax, %ds
	movl	%eax, %es
	movl	%eax, %ss
	movl	%eax, %fs
	movl	%eax, %gs

	/* Output address RBP, as in the 32-bit entry but in 64 bits. */
	movl	BP_KERNEL_ALIGNMENT(%rsi), %eax
	cmpl	$MIN_KERNEL_ALIGNMENT, %eax
	jb	1f
	leal	-1(%rax), %ecx
	testl	%ecx, %eax
	jz	2f
1:	movl	$DEFAULT_KERNEL_ALIGNMENT, %eax
2:	leaq	image_entry32(%rip), %rbp
	leaq	-1(%rbp,%rax), %rbp
	negq	%rax
	andq	%rax, %rbp
	movl	$LOWEST_OUTPUT, %eax
	cmpq	%rax, %rbp
	jae	3f
	movq	%rax, %rbp
3:
	/* Copy address RBX = RBP + (init_size - image size), the difference in 32 bits. */
	movl	BP_INIT_SIZE(%rsi), %eax
	cmpl	image_init_size(%rip), %eax
	jae	4f
	movl	image_init_size(%rip), %eax
	/* Publish the value the copy is placed by: the placement keeps the kernel clear of
	 * output .. output + init_size, and must guard the whole running copy. */
	movl	%eax, BP_INIT_SIZE(%rsi)
4:	subl	$OFFSET(image_end), %eax
	leaq	(%rbp,%rax), %rbx

	/* The copy's start-up stack: nothing is there yet, the stack is simply its memory. */
	leaq	OFFSET(startup_stack_top)(%rbx), %rsp

	leaq	gdt64_descriptor(%rip), %rax
	addq	%rax, 2(%rax)
	lgdt	(%rax)
	pushq	$SEL_CODE64
	leaq	5f(%rip), %rax
	pushq	%rax
	lretq
5:
	movq	%rsi, %r15
	call	load_boot_idt

	movq	%cr4, %rax
	andl	$CR4_KEPT_BITS, %eax
	movq	%rax, %cr4

	movq	%r15, %rdi
	leaq	OFFSET(spare_top_level_page)(%rbx), %rsi
	call	switch_paging_levels

	pushq	$0
	popfq

	/* Copy code, payload, read-only and initialised data from the top down: the copy lies
	 * above the source, so this order never reads a byte already overwritten. */
	leaq	(bss_area - 8)(%rip), %rsi
	leaq	(OFFSET(bss_area) - 8)(%rbx), %rdi
	leaq	bss_area(%rip), %rcx
	leaq	image_entry32(%rip), %rax
	subq	%rax, %rcx
	shrq	$3, %rcx
	std
	rep movsq
	cld

	leaq	OFFSET(gdt64_descriptor)(%rbx), %rax
	leaq	OFFSET(image_gdt)(%rbx), %rdx
	movq	%rdx, 2(%rax)
	lgdt	(%rax)

	leaq	OFFSET(relocated_entry)(%rbx), %rax
	jmp	*%rax
	.size image_entry64, . - image_entry64

	.text
	.code64
	/* Runs in the copy. */
	.type relocated_entry, @function
relocated_entry:
	leaq	bss_area(%rip), %rdi
	leaq	page_table_area(%rip), %rcx
	subq	%rdi, %rcx
	shrq	$3, %rcx
	xorl	%eax, %eax
	rep stosq

	call	install_boot_idt_handlers
	movq	%r15, %rdi
	call	setup_identity_map
	movq	%r15, %rdi
	movq	%rbp, %rsi
	call	extract_kernel
	movq	%r15, %rsi
	jmp	*%rax
	.size relocated_entry, . - relocated_entry

	.code32
	/* 0 when the processor can run the kernel (long mode, SSE2 and the rest), 1 when not. */
	.globl check_long_mode_cpu
	.hidden check_long_mode_cpu
	.type check_long_mode_cpu, @function
check_long_mode_cpu:
	pushfl
	pushl	%ebx
	pushl	%edi
	pushl	$0
	popfl
	xorl	%edi, %edi			/* 1 on an AMD processor */

	xorl	%eax, %eax
	cpuid
	cmpl	$1, %eax
	jb	.Lno_long_mode
	cmpl	$0x68747541, %ebx		/* "Auth" */
	jne	.Lnot_amd
	cmpl	$0x69746e65, %edx		/* "enti" */
	jne	.Lnot_amd
	cmpl	$0x444d4163, %ecx		/* "cAMD" */
	jne	.Lnot_amd
	movl	$1, %edi
	jmp	.Lvendor_done
.Lnot_amd:
	cmpl	$0x756e6547, %ebx		/* "Genu" */
	jne	.Lvendor_done
	cmpl	$0x49656e69, %edx		/* "ineI" */
	jne	.Lvendor_done
	cmpl	$0x6c65746e, %ecx		/* "ntel" */
	jne	.Lvendor_done
	/* Family above 6, or family 6 from model 0x0d (extended model included): firmware may
	 * have hidden NX behind the XD-disable bit of MISC_ENABLE. */
	movl	$1, %eax
	cpuid
	movl	%eax, %ebx
	andl	$0x0ff00f00, %ebx
	shrl	$8, %ebx			/* family, extended family above it */
	andl	$0x000f00f0, %eax
	shrl	$4, %eax			/* model, extended model above it */
	cmpl	$6, %ebx
	ja	.Lxd_fix
	jb	.Lvendor_done
	cmpl	$0x0d, %eax
	jb	.Lvendor_done
.Lxd_fix:
	movl	$0x1a0, %ecx
	rdmsr
	btrl	$2, %edx			/* bit 34: XD disable */
	jnc	.Lvendor_done
	wrmsr
.Lvendor_done:
	/* An AMD processor may have SSE switched off by firmware: switch it on before the feature
	 * test below demands it, or the fix-up could never take effect. */
	testl	%edi, %edi
	jz	.Lfeatures
	movl	$1, %eax
	cpuid
	andl	$0x06000000, %edx
	cmpl	$0x06000000, %edx
	je	.Lfeatures
	movl	$0xc0010015, %ecx
	rdmsr
	btrl	$15, %eax
	wrmsr
.Lfeatures:
	movl	$1, %eax
	cpuid
	andl	$0x07008161, %edx		/* FPU MSR PAE CX8 CMOV FXSR SSE SSE2 */
	cmpl	$0x07008161, %edx
	jne	.Lno_long_mode
	movl	$0x80000000, %eax
	cpuid
	cmpl	$0x80000001, %eax
	jb	.Lno_long_mode
	movl	$0x80000001, %eax
	cpuid
	btl	$29, %edx
	jnc	.Lno_long_mode
	movl	$1, %eax
	cpuid
	andl	$0x06000000, %edx
	cmpl	$0x06000000, %edx
	jne	.Lno_long_mode
	xorl	%eax, %eax
	jmp	1f
.Lno_long_mode:
	movl	$1, %eax
1:	popl	%edi
	popl	%ebx
	popfl
	ret
	.size check_long_mode_cpu, . - check_long_mode_cpu

	.globl halt_loop
	.hidden halt_loop
halt_loop:
	hlt
	jmp	halt_loop

	/* The entry code's own init_size, written by the image assembler after the link. */
	.section .rodata.image_init_size, "a"
	.balign 4
	.globl image_init_size
	.hidden image_init_size
image_init_size:
	.long	0

	/* kernel_info: read by boot loaders through kernel_info_offset, never by the image. */
	.section .rodata.kernel_info, "a"
	.balign 16
	.globl kernel_info
	.hidden kernel_info
kernel_info:
	.ascii	"QbZw"
	.long	kernel_info_end - kernel_info	/* size */
	.long	kernel_info_end - kernel_info	/* size_total */
	.long	0x8000000a			/* setup_type_max: type 10, indirect nodes accepted */
kernel_info_end:

	/* Descriptor for the 64-bit LGDT, first in the initialised data: its base holds the GDT's
	 * distance from the descriptor until the 64-bit entry adds the descriptor's own address. */
	.section .data.startup_gdt, "aw"
	.balign 16
gdt64_descriptor:
	.word	IMAGE_GDT_LIMIT
	.quad	image_gdt - gdt64_descriptor
	.balign 16
	.globl image_gdt
	.hidden image_gdt
image_gdt:
	.word	IMAGE_GDT_LIMIT			/* null slot doubles as the 32-bit LGDT descriptor */
	.long	0
	.word	0
	.quad	0x00cf9a000000ffff		/* 0x08: 32-bit code, base 0, 4 GiB */
	.quad	0x00af9a000000ffff		/* 0x10: 64-bit code */
	.quad	0x00cf92000000ffff		/* 0x18: data, base 0, 4 GiB */
	.quad	0x0080890000000000		/* 0x20: 64-bit TSS, base 0, limit 0 */
	.quad	0
image_gdt_end:

	.section .note.GNU-stack, "", @progbits
