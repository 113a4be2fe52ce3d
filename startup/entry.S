/*
 * The boot-loader road, from the branch at offset 0x20 of the boot header to the common tail,
 * and the common tail that the UEFI hand-off joins. Hand-placed, position-independent A32 code
 * that keeps its state in registers (see asm.h) and uses no memory but startup_stack.
 */
#include "startup/asm.h"

/* Pieces 1 to 5 share one section so that they stay in this order and in adr range. */

/* ---- image_entry: processor mode and boot_mode_record --------------------------------- */
	startup_piece 01
func image_entry
	mrs	r9, cpsr			@ the CPSR seen at entry
	bl	hyp_environment_setup		@ keeps r1, r2 and r9; acts only in HYP mode
	mov	MACHINE_TYPE, r1
	mov	DEVICE_TREE, r2

	tst	r9, #3				@ User mode: ask the debugger for Supervisor mode
	bne	1f
	mov	r0, #0x17
	svc	#0x123456
1:
	mrs	r0, cpsr
	bic	r0, r0, #MODE_MASK
	orr	r0, r0, #(MODE_SVC | PSR_I | PSR_F)
	mrs	r1, cpsr
	and	r1, r1, #MODE_MASK
	cmp	r1, #MODE_HYP
	bne	2f
	orr	r0, r0, #PSR_A			@ from HYP, leave through an exception return
	msr	spsr_cxsf, r0
	adr	r1, 3f
	msr	elr_hyp, r1
	eret
2:	msr	cpsr_c, r0
3:	msr	spsr_cxsf, r9			@ boot_mode_record
endfunc image_entry

/* ---- choose_kernel_address: RAM start, kernel address, early-cache decision ----------- */
func choose_kernel_address
	mov	r0, pc
	and	r0, r0, #0xf8000000		@ candidate RAM start: the pc rounded down to 128 MiB
	adr	r2, link_stack_end
	ldr	r1, [r2]
	add	sp, r2, r1			@ end of startup_stack
	mov	r1, DEVICE_TREE
	bl	ram_start_from_device_tree	@ runs before the fix-up: uses no global
	add	KERNEL_ADDRESS, r0, #KERNEL_ENTRY_OFFSET

	/* Defer the caches while the translation table below the kernel address could still
	   fall on the running image: the pc is below the kernel address and the kernel address
	   is below the bss end + 1 MiB + 16 KiB. */
	mov	r0, pc
	cmp	r0, KERNEL_ADDRESS
	bhs	1f
	adr	r2, link_early_cache_limit
	ldr	r1, [r2]
	add	r1, r2, r1
	cmp	KERNEL_ADDRESS, r1
	bhs	1f
	orr	KERNEL_ADDRESS, KERNEL_ADDRESS, #CACHES_OFF_FLAG
	b	relocate_if_overlapping
1:	bl	caches_enable
endfunc choose_kernel_address

/* ---- relocate_if_overlapping: move the image out of the kernel's way ------------------ */
func relocate_if_overlapping, 5			@ its first instruction is the restart point
	adr	r2, link_stack_end
	ldr	r1, [r2]
	add	sp, r2, r1			@ end of startup_stack
	ldr	r1, [r2, #4]
	add	r10, r2, r1			@ image end

	adr	r2, link_payload_size_word	@ kernel size, read a byte at a time
	ldr	r1, [r2]
	add	r2, r2, r1
	ldrb	r5, [r2]
	ldrb	r1, [r2, #1]
	orr	r5, r5, r1, lsl #8
	ldrb	r1, [r2, #2]
	orr	r5, r5, r1, lsl #16
	ldrb	r1, [r2, #3]
	orr	r5, r5, r1, lsl #24

	bic	r3, KERNEL_ADDRESS, #CACHES_OFF_FLAG
	add	r0, sp, #(DECOMPRESSION_HEAP_SIZE + TRANSLATION_TABLE_SIZE)
	cmp	r3, r0				@ kernel above the heap and its table: no overlap
	bhs	fixup_decompress_and_boot
	add	r0, r3, r5
	adr	r1, fixup_decompress_and_boot
	cmp	r0, r1				@ kernel ends below the code still needed: no overlap
	bls	fixup_decompress_and_boot

	add	r9, r0, #0x900			@ destination: past the kernel's end, 256-byte aligned
	bic	r9, r9, #0xff
	adr	r11, relocate_if_overlapping
	bic	r11, r11, #0x1f			@ source start

	mrs	r0, spsr			@ entered in HYP: the vectors move with the image,
	and	r0, r0, #MODE_MASK		@ so point HVBAR at the copy before copying
	cmp	r0, #MODE_HYP
	bne	1f
	adr_far	r0, hvc_service_vector_table
	sub	r0, r0, r11
	add	r0, r0, r9
	bl	hvc_request_vector_base
1:
	sub	r10, r10, r11			@ length, rounded up to 32 bytes
	add	r10, r10, #31
	bic	r10, r10, #31
	add	r6, r9, r10			@ copy from the top down: the destination lies above
	add	r10, r11, r10
2:	ldmdb	r10!, {r0-r3}
	stmdb	r6!, {r0-r3}
	ldmdb	r10!, {r0-r3}
	stmdb	r6!, {r0-r3}
	cmp	r10, r11
	bhi	2b

	sub	RELOC_OFFSET, r9, r11
	mov	r0, r9
	add	r1, sp, RELOC_OFFSET		@ up to the copy's stack end
	bl	caches_clean_range		@ keeps the relocation offset
	adr	r0, relocate_if_overlapping
	add	pc, r0, RELOC_OFFSET		@ restart in the copy
endfunc relocate_if_overlapping

/* ---- fixup_decompress_and_boot: the common tail of both roads ------------------------- */
func fixup_decompress_and_boot
	adr	r0, startup_link_table
	ldmia	r0, {r1, r2, r3, r5, r6}	@ link-time table, bss and offset-table bounds
	subs	r0, r0, r1			@ load offset
	beq	2f
	add	r2, r2, r0
	add	r3, r3, r0
	add	r5, r5, r0
	add	r6, r6, r0
1:	ldr	r1, [r5]			@ global_offset_table to run-time addresses
	add	r1, r1, r0
	str	r1, [r5], #4
	cmp	r5, r6
	blo	1b
2:
	mov	r0, #0
	mov	r1, #0
	mov	r5, #0
	mov	r6, #0
3:	sub	r9, r3, r2			@ clear the bss, never past its end
	cmp	r9, #16
	stmhsia	r2!, {r0, r1, r5, r6}
	bhs	3b
4:	cmp	r2, r3
	strlo	r0, [r2], #4
	blo	4b

	tst	KERNEL_ADDRESS, #CACHES_OFF_FLAG
	bic	KERNEL_ADDRESS, KERNEL_ADDRESS, #CACHES_OFF_FLAG
	blne	caches_enable

	mov	r0, KERNEL_ADDRESS
	mov	r1, sp
	add	r2, sp, #DECOMPRESSION_HEAP_SIZE
	mov	r3, MACHINE_TYPE
	bl	unpack_payload			@ returns only after a complete decoding

	adr	r2, link_payload_size_word
	ldr	r1, [r2]
	add	r2, r2, r1
	ldrb	r1, [r2]
	ldrb	r3, [r2, #1]
	orr	r1, r1, r3, lsl #8
	ldrb	r3, [r2, #2]
	orr	r1, r1, r3, lsl #16
	ldrb	r3, [r2, #3]
	orr	r1, r1, r3, lsl #24
	mov	r0, KERNEL_ADDRESS
	add	r1, r0, r1
	bl	caches_clean_range
	bl	caches_disable

	mrs	r0, spsr			@ boot_mode_record
	and	r0, r0, #MODE_MASK
	cmp	r0, #MODE_HYP
	bne	jump_to_kernel
	adr_far	r0, kernel_launch_vector_table
	bl	hvc_request_vector_base		@ in HYP mode this enters the kernel
	hvc	#0				@ from SVC: taken at the launch table's 0x14
endfunc fixup_decompress_and_boot

/* ---- startup_link_table --------------------------------------------------------------- */
	.balign	4
	.global	startup_link_table
startup_link_table:
	.word	startup_link_table
	.word	bss_start
	.word	bss_end
	.word	global_offset_table
	.word	global_offset_table_end
link_stack_end:
	.word	startup_stack_end - link_stack_end
	.word	image_end - link_stack_end
link_early_cache_limit:
	.word	bss_end + EARLY_CACHE_MARGIN - link_early_cache_limit
link_payload_size_word:
	.word	payload_size_word - link_payload_size_word
	.global	startup_link_table_end
startup_link_table_end:
