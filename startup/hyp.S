/* Piece 10: HYP set-up and the HVC service through which SVC code sets the HYP vector base. */
#include "startup/asm.h"

	startup_piece 10
func hyp_environment_setup
	mrs	r12, cpsr
	and	r12, r12, #MODE_MASK
	cmp	r12, #MODE_HYP
	movne	pc, lr
	mov	pc, lr
endfunc hyp_environment_setup

func hvc_request_vector_base
	mov	r1, r0
	mov	r0, #0
	hvc	#0
	mov	pc, lr
endfunc hvc_request_vector_base

func hvc_request_jump
	mov	r1, r0
	mov	r0, #1
	hvc	#0
endfunc hvc_request_jump

func hyp_call_handler
	cmp	r0, #0
	bne	1f
	stcopr	r1, HVBAR
	eret
1:	cmp	r0, #1
	moveq	pc, r1
	ldr	r0, unrecognised_request
	eret
endfunc hyp_call_handler

	.balign	32
	.global	hvc_service_vector_table
hvc_service_vector_table:
	b	.
	b	.
	b	.
	b	.
	b	.
	b	hyp_call_handler
	b	.
	b	.
unrecognised_request:
	.word	0x0badca11
