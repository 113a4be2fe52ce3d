/*
 * Entry and call shim of the cache probe: a small program that links the start-up cache pieces
 * and runs them on the processor QEMU models. Offset 0 runs the board check, offset 4 the
 * translation-table check. Results go out through semihosting.
 */
#include "startup/asm.h"

	.section .probe_entry, "ax"
	.arm
	.global	probe_start
probe_start:
	b	1f				@ +0 board run
	b	2f				@ +4 table run
	b	4f				@ +8 clean run
1:	mov	r0, #0
	b	3f
2:	mov	r0, #1
	b	3f
4:	mov	r0, #2
3:	adr_far	r1, probe_stack_end
	mov	sp, r1
	bl	probe_main
	mov	r1, #0x20000			@ ADP_Stopped_ApplicationExit on success,
	orr	r1, r1, #0x26			@ ADP_Stopped_RunTimeErrorUnknown otherwise
	cmp	r0, #0
	subne	r1, r1, #3
	mov	r0, #0x18			@ SYS_EXIT
	svc	#0x123456
	b	.

	.text
	.arm
/* Marks the end of one case of the clean run for a debugger that traces it. */
func probe_case_end
	mov	pc, lr
endfunc probe_case_end

/* semihost(op, argument) */
func semihost
	svc	#0x123456
	mov	pc, lr
endfunc semihost

/*
 * probe_call(routine, frame): runs a start-up routine the way the start-up code does, with the
 * frame's r0, r1, r4, r5, r6, r7, r8 and SPSR, and stores r3, r4, r6, r7, r8, sp, CPSR and SPSR
 * as they come back. The routine may change every other register.
 */
func probe_call
	stmfd	sp!, {r4-r11, lr}
	adr_far	r2, probe_saved
	str	r1, [r2]
	str	sp, [r2, #4]
	mov	r12, r0
	ldr	r0, [r1, #28]
	msr	spsr_cxsf, r0
	ldr	r4, [r1, #8]
	ldr	r5, [r1, #12]
	ldr	r6, [r1, #16]
	ldr	r7, [r1, #20]
	ldr	r8, [r1, #24]
	ldr	r0, [r1, #0]
	ldr	r1, [r1, #4]
	mov	lr, pc
	mov	pc, r12
	adr_far	r10, probe_saved
	ldr	r10, [r10]
	str	r3, [r10, #32]
	str	r4, [r10, #36]
	str	r6, [r10, #40]
	str	r7, [r10, #44]
	str	r8, [r10, #48]
	str	sp, [r10, #52]
	mrs	r0, cpsr
	str	r0, [r10, #56]
	mrs	r0, spsr
	str	r0, [r10, #60]
	adr_far	r0, probe_saved
	ldr	sp, [r0, #4]
	str	sp, [r10, #64]
	ldmfd	sp!, {r4-r11, pc}
endfunc probe_call

	.data
	.balign	4
probe_saved:
	.word	0, 0
