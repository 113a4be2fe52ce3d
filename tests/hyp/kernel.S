/*
 * A stand-in kernel for the HYP and hand-off system tests. Position independent A32, no stack.
 * It reports the state it was entered with on the PL011 of QEMU's virt board, one line:
 *   ZK pc=.. r0=.. r1=.. r2=.. r3=.. cpsr=.. sctlr=.. [hvbar=.. hsctlr=.. [hsre=..]] [fdt=..]
 * followed by "END", then waits for ever. The harness stops QEMU when it reads "END".
 * It is 16 KiB long (see the end).
 */
#include "startup/asm.h"

#define UART_BASE 0x09000000
#define RAM_START 0x40000000
#define RAM_LIMIT 0x60000000

	.section .text.entry, "ax"
	.arm
	.global	_start
_start:
	mov	r4, r0
	mov	r5, r1
	mov	r6, r2
	mov	r8, r3
	mrs	r7, cpsr

	adrl	r0, text_pc
	adr	r1, _start
	bl	put_field
	adrl	r0, text_r0
	mov	r1, r4
	bl	put_field
	adrl	r0, text_r1
	mov	r1, r5
	bl	put_field
	adrl	r0, text_r2
	mov	r1, r6
	bl	put_field
	adrl	r0, text_r3
	mov	r1, r8
	bl	put_field
	adrl	r0, text_cpsr
	mov	r1, r7
	bl	put_field
	adrl	r0, text_sctlr
	ldcopr	r1, SCTLR
	bl	put_field

	and	r0, r7, #MODE_MASK
	cmp	r0, #MODE_HYP
	bne	1f
	adrl	r0, text_hvbar
	ldcopr	r1, HVBAR
	bl	put_field
	adrl	r0, text_hsctlr
	ldcopr	r1, HSCTLR
	bl	put_field
	ldcopr	r0, ID_PFR1
	tst	r0, #0xf0000000
	beq	1f
	adrl	r0, text_hsre
	ldcopr	r1, ICC_HSRE
	bl	put_field
1:
	/* The tree's first word, when r2 points into RAM. */
	cmp	r6, #RAM_START
	blo	2f
	cmp	r6, #RAM_LIMIT
	bhs	2f
	adrl	r0, text_fdt
	ldr	r1, [r6]
	bl	put_field
2:
	adrl	r0, text_end
	bl	put_string
3:	wfi
	b	3b

/* Print " name=value" with value in hex: r0 name (with its leading space and '='), r1 value.
   Uses r0-r3, r9-r12. */
put_field:
	mov	r12, lr
	mov	r11, r1
	bl	put_string
	mov	r10, #28
1:	mov	r0, r11, lsr r10
	and	r0, r0, #15
	cmp	r0, #10
	addlo	r0, r0, #'0'
	addhs	r0, r0, #('a' - 10)
	bl	put_char
	subs	r10, r10, #4
	bpl	1b
	mov	pc, r12

/* r0 string; uses r0-r3, r9. */
put_string:
	mov	r9, lr
	mov	r2, r0
1:	ldrb	r0, [r2], #1
	cmp	r0, #0
	moveq	pc, r9
	bl	put_char
	b	1b

/* r0 character; uses r1, r3. */
put_char:
	ldr	r1, =UART_BASE
1:	ldr	r3, [r1, #0x18]			@ flag register: wait while the FIFO is full
	tst	r3, #0x20
	bne	1b
	str	r0, [r1]
	mov	pc, lr

	.ltorg
text_pc:	.asciz	"ZK pc="
text_r0:	.asciz	" r0="
text_r1:	.asciz	" r1="
text_r2:	.asciz	" r2="
text_r3:	.asciz	" r3="
text_cpsr:	.asciz	" cpsr="
text_sctlr:	.asciz	" sctlr="
text_hvbar:	.asciz	" hvbar="
text_hsctlr:	.asciz	" hsctlr="
text_hsre:	.asciz	" hsre="
text_fdt:	.asciz	" fdt="
text_end:	.asciz	"\nEND\n"

	/* Bulk, so that a kernel at the RAM start + 0x8000 reaches past the part of an image
	   loaded there that may be overwritten: the image then has to move. */
	.balign	4
	.space	0x4000 - (. - _start)
