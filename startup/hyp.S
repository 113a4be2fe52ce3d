/*
 * Piece 10: the HYP set-up for an image entered in HYP mode, and the small HVC service through
 * which SVC-mode code sets the HYP vector base or continues in HYP mode.
 *
 * Service calls: HVC #0 from SVC mode with r0 = request, r1 = value, answer in r0.
 *   0  HVBAR = value, answer 0
 *   1  branch to value in HYP mode, no return
 *   other requests change nothing and answer 0x0badca11
 */
#include "startup/asm.h"

	startup_piece 10

/*
 * In HYP mode: HVBAR at the service table, no traps to HYP, the HYP MMU and caches off, the
 * lower modes reading the real identification registers, and the GIC CPU interface's system
 * registers opened to the lower modes where the processor has them. Any other mode: nothing.
 * image_entry calls it with the entry CPSR in r9 and the loader's r1 and r2 live, and
 * uefi_handoff_entry with boot_registers set: it may change r0, r3 and r10-r12, no other register.
 */
func hyp_environment_setup
	mrs	r12, cpsr
	and	r12, r12, #MODE_MASK
	cmp	r12, #MODE_HYP
	movne	pc, lr

	adr	r0, hvc_service_vector_table
	stcopr	r0, HVBAR
	mov	r0, #0
	stcopr	r0, HCR
	stcopr	r0, HCPTR
	stcopr	r0, HSTR
	stcopr	r0, HSCTLR

	ldcopr	r0, HDCR
	and	r0, r0, #0x1f			@ keep HPMN, clear the rest
	stcopr	r0, HDCR

	ldcopr	r0, SCTLR			@ lower modes: CP15 barriers on, SWP and
	orr	r0, r0, #0x20			@ the S/R protection bits off, WXN and
	bic	r0, r0, #0x180			@ UWXN off
	bic	r0, r0, #0x180000
	stcopr	r0, SCTLR

	ldcopr	r0, MIDR
	stcopr	r0, VPIDR
	ldcopr	r0, MPIDR
	stcopr	r0, VMPIDR

	ldcopr	r0, ID_PFR1
	tst	r0, #0xf0000000			@ GIC CPU interface with system registers?
	beq	1f
	ldcopr	r0, ICC_HSRE
	orr	r0, r0, #9			@ SRE and Enable
	stcopr	r0, ICC_HSRE
	isb
	ldcopr	r0, ICC_HSRE
	tst	r0, #1				@ SRE stuck: the interface is usable
	movne	r0, #0
	mcrne	p15, 4, r0, c12, c11, 0		@ ICH_HCR = 0
1:	isb
	mov	pc, lr
endfunc hyp_environment_setup

/* Reached through entry 0x14 of hvc_service_vector_table; uses r0 and r1 only. */
func hyp_call_handler
	cmp	r0, #0
	bne	1f
	stcopr	r1, HVBAR
	eret					@ r0 = 0: done
1:	cmp	r0, #1
	moveq	pc, r1
	ldr	r0, unrecognised_request
	eret
endfunc hyp_call_handler

/* Request 0: set the HYP vector base to r0 and return. Changes r0 and r1. */
func hvc_request_vector_base
	mov	r1, r0
	mov	r0, #0
	hvc	#0
	mov	pc, lr
endfunc hvc_request_vector_base

/* Request 1: continue at r0 in HYP mode. Returns only if the service refused the request. */
func hvc_request_jump
	mov	r1, r0
	mov	r0, #1
	hvc	#0
	mov	pc, lr
endfunc hvc_request_jump

	.balign	32
	.global	hvc_service_vector_table
hvc_service_vector_table:
	b	.				@ not used
	b	.				@ undefined instruction in HYP
	b	.				@ HVC in HYP mode
	b	.				@ prefetch abort in HYP
	b	.				@ data abort in HYP
	b	hyp_call_handler		@ HYP entry from another mode: a service call
	b	.				@ IRQ
	b	.				@ FIQ
unrecognised_request:
	.word	0x0badca11
