/*
 * zarvo-test-caller: a stand-in boot loader for system tests (ARM state, any board). QEMU's
 * generic loader puts it in RAM and starts it at its first byte; the harness patches the
 * parameter block below. It optionally moves a loaded image (as a boot loader's copy would),
 * installs its own vector table, switches to the requested mode and jumps to the target with
 * r0-r2 set.
 *
 * For a jump in User mode it installs its vector table (VBAR, ARMv7 with the security
 * extensions). Its SVC vector stands in for a debugger's semihosting service: SVC #0x123456
 * with r0 = 0x17 (enter Supervisor mode) returns behind the SVC in SVC mode. Any other
 * exception prints "zarvo-test-caller: exception N" on the -M virt PL011 and stops.
 *
 * This file is not part of the sample kernel; it is built beside it (image.cmake) and linked
 * on its own (test_caller.ld).
 */
	.syntax	unified
	.arm
	.arch	armv7-a
	.section .text.caller, "ax"
	.global	caller_start
caller_start:
	b	caller_main
	.balign	4
caller_parameters:				@ offsets are fixed: the harness writes them
	.ascii	"ZTCP"				@ +0x04
param_r0:	.word	0			@ +0x08
param_r1:	.word	0xffffffff		@ +0x0c
param_r2:	.word	0			@ +0x10
param_target:	.word	0			@ +0x14
param_mode:	.word	0x13			@ +0x18 mode field for the jump
param_copy_src:	.word	0			@ +0x1c
param_copy_dst:	.word	0			@ +0x20
param_copy_len:	.word	0			@ +0x24 0: no copy

caller_main:
	ldr	r3, param_copy_len
	cmp	r3, #0
	beq	3f
	ldr	r1, param_copy_src
	ldr	r2, param_copy_dst
	cmp	r2, r1
	bhi	2f
1:	ldrb	r0, [r1], #1			@ forward: destination below the source
	strb	r0, [r2], #1
	subs	r3, r3, #1
	bne	1b
	b	3f
2:	add	r1, r1, r3			@ backward: destination above the source
	add	r2, r2, r3
21:	ldrb	r0, [r1, #-1]!
	strb	r0, [r2, #-1]!
	subs	r3, r3, #1
	bne	21b
3:
	ldr	r3, param_mode
	and	r3, r3, #0x1f
	cmp	r3, #0x10			@ only User mode needs our SVC vector; other
	bne	4f				@ boards than -M virt may lack VBAR
	adr	r0, caller_vectors
	mcr	p15, 0, r0, c12, c0, 0		@ VBAR
	isb
4:
	mrs	r0, cpsr
	bic	r0, r0, #0x1f
	orr	r0, r0, r3
	ldr	r1, param_r1
	ldr	r2, param_r2
	ldr	r3, param_target
	ldr	r12, param_r0
	msr	cpsr_c, r0			@ now in the requested mode (no way back from User)
	mov	r0, r12
	bx	r3

	.balign	32
caller_vectors:
	b	exception_reset
	b	exception_undefined
	b	exception_svc
	b	exception_prefetch_abort
	b	exception_data_abort
	b	exception_unused
	b	exception_irq
	b	exception_fiq

exception_svc:
	cmp	r0, #0x17
	bne	exception_svc_other
	ldr	r0, [lr, #-4]			@ the SVC instruction: immediate 0x123456?
	bic	r0, r0, #0xff000000
	eor	r0, r0, #0x120000
	eor	r0, r0, #0x3400
	eors	r0, r0, #0x56
	bne	exception_svc_other
	mrs	r0, spsr			@ return behind the SVC, in SVC mode
	bic	r0, r0, #0x1f
	orr	r0, r0, #0x13
	msr	spsr_cxsf, r0
	mov	r0, #0
	movs	pc, lr

exception_reset:		mov	r0, #0
	b	report_exception
exception_undefined:		mov	r0, #1
	b	report_exception
exception_svc_other:		mov	r0, #2
	b	report_exception
exception_prefetch_abort:	mov	r0, #3
	b	report_exception
exception_data_abort:		mov	r0, #4
	b	report_exception
exception_unused:		mov	r0, #5
	b	report_exception
exception_irq:			mov	r0, #6
	b	report_exception
exception_fiq:			mov	r0, #7
report_exception:
	mov	r1, #0x09000000			@ -M virt PL011
	adr	r2, exception_text
1:	ldrb	r3, [r2], #1
	cmp	r3, #0
	strne	r3, [r1]
	bne	1b
	add	r0, r0, #'0'
	str	r0, [r1]
	mov	r0, #'\n'
	str	r0, [r1]
2:	b	2b
exception_text:
	.asciz	"zarvo-test-caller: exception "
