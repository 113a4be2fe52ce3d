/*
 * Piece 9: the kernel entry, the HYP launch vectors and the UEFI hand-off entry. Pieces 7 to 9
 * form one stretch that ends with uefi_handoff_entry, which cleans it before it changes the
 * cache state.
 */
#include "startup/asm.h"

	startup_piece 09
	.balign	32
	.global	kernel_launch_vector_table
kernel_launch_vector_table:
	b	.				@ not used
	b	.				@ undefined instruction in HYP
	b	hyp_mmu_off_and_jump		@ HVC in HYP mode
	b	.				@ prefetch abort in HYP
	b	.				@ data abort in HYP
	b	jump_to_kernel			@ HYP entry from another mode
	b	.				@ IRQ
	b	.				@ FIQ

func jump_to_kernel
	mov	r0, #0
	mov	r1, MACHINE_TYPE
	mov	r2, DEVICE_TREE
	mov	pc, KERNEL_ADDRESS
endfunc jump_to_kernel

func hyp_mmu_off_and_jump
	ldcopr	r0, HSCTLR
	bic	r0, r0, #5			@ HYP MMU and data cache off
	stcopr	r0, HSCTLR
	isb
	b	jump_to_kernel
endfunc hyp_mmu_off_and_jump

/*
 * The EFI stub's one call into the start-up code, after the exit from boot services:
 * r0 = kernel image address (bit 0 clear), r1 = hand-off device tree, r2 = its total size.
 * It turns the firmware's processor state into boot_registers and boot_mode_record and joins
 * the common tail. The stub's stack is not used, and the call never returns.
 */
func uefi_handoff_entry
	mov	KERNEL_ADDRESS, r0		@ caches_off_flag clear
	mov	DEVICE_TREE, r1
	mov	r6, r2				@ tree size: the cache and HYP routines keep r6

	/* Clean this stretch before anything changes the mode or the MMU: the dispatcher, the
	   processor table, the disable and clean routines and this piece. */
	adr_far	r0, dispatch_cache_op
	adr	r1, uefi_handoff_entry_end
	bl	caches_clean_range

	mrs	r0, cpsr
	msr	spsr_cxsf, r0			@ boot_mode_record, for the modes that stay
	and	r1, r0, #MODE_MASK
	cmp	r1, #MODE_HYP
	bne	3f

	ldcopr	r1, HSCTLR
	tst	r1, #1
	beq	1f
	/* HYP with the HYP MMU on: stay in HYP under the firmware's translation. The tail's
	   request for the launch vectors is then taken at their in-HYP HVC entry. */
	bic	r1, r1, #(1 << 30)		@ exceptions to HYP in ARM state
	stcopr	r1, HSCTLR
	adr	r1, kernel_launch_vector_table
	stcopr	r1, HVBAR
	isb
	b	4f

	/* HYP with the HYP MMU off: the boot-loader road's set-up and drop to SVC. */
1:	bl	hyp_environment_setup		@ keeps r4, r6 and r8
	mrs	r0, cpsr
	bic	r0, r0, #MODE_MASK
	orr	r0, r0, #(MODE_SVC | PSR_I | PSR_F)
	orr	r0, r0, #PSR_A
	msr	spsr_cxsf, r0
	adr	r1, 2f
	msr	elr_hyp, r1
	eret
2:	mov	r0, #MODE_HYP
	msr	spsr_cxsf, r0			@ boot_mode_record says HYP, and nothing else
	orr	KERNEL_ADDRESS, KERNEL_ADDRESS, #CACHES_OFF_FLAG
	b	4f

	/* Any other mode keeps the firmware's mode and masks; an MMU that is off is turned on
	   by the tail. */
3:	ldcopr	r1, SCTLR
	tst	r1, #1
	orreq	KERNEL_ADDRESS, KERNEL_ADDRESS, #CACHES_OFF_FLAG

4:	mov	r0, DEVICE_TREE			@ the whole hand-off tree, with the size passed
	add	r1, r0, r6
	bl	caches_clean_range

	adr_far	r0, startup_link_table		@ its word 6: stack end minus the word's address
	add	r0, r0, #20
	ldr	r1, [r0]
	add	sp, r0, r1
	mvn	MACHINE_TYPE, #0		@ machine type 0xffffffff
	b	fixup_decompress_and_boot
uefi_handoff_entry_end:
endfunc uefi_handoff_entry
