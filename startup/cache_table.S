/*
 * Piece 7: dispatch_cache_op and processor_cache_table. The first row whose ID matches the
 * main ID register under its mask runs the slot that the entry selected (8 enable, 12 disable,
 * 16 clean), with the entry's caller's return address still in lr.
 */
#include "startup/asm.h"

	startup_piece 07
func dispatch_cache_op
	ldcopr	r9, MIDR			@ stays in r9 for the routine entered
	adr	r2, processor_cache_table
1:	ldmia	r2, {r10, r11}
	eor	r10, r10, r9
	tst	r10, r11
	addeq	pc, r2, r3
	add	r2, r2, #20
	b	1b
endfunc dispatch_cache_op

	.macro	cache_slot routine
	.ifc	\routine, return
	mov	pc, lr
	.else
	b	\routine
	.endif
	.endm

	/* One row: ID value, mask, enable, disable and clean slots. */
	.macro	cache_row id, mask, enable, disable, clean
	.word	\id, \mask
	cache_slot \enable
	cache_slot \disable
	cache_slot \clean
	.endm

	.balign	4
	.global	processor_cache_table
	.type	processor_cache_table, %object
processor_cache_table:
	cache_row 0x00000000, 0x00000000, return, return, return
	.size	processor_cache_table, . - processor_cache_table
