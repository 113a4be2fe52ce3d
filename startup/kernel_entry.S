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

func uefi_handoff_entry
	b	.
endfunc uefi_handoff_entry
