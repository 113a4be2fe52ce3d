@ A stand-in kernel for ARMv4 processors (StrongARM included: no bx, no Thumb): it prints
@ where it runs and the registers the image handed it, with the first two words at r2 (the
@ tree's magic, or a tag list's first tag), on the PL011 of QEMU's versatilepb, then ends the
@ run through semihosting. Position independent.
	.syntax unified
	.arm
	.section .text
	.global _start
_start:
	mov	r8, r0
	mov	r9, r1
	mov	r10, r2
	adr	r11, _start
	ldr	r5, uart
	adr	r0, text_entry
	mov	r1, r11
	bl	field
	adr	r0, text_r0
	mov	r1, r8
	bl	field
	adr	r0, text_r1
	mov	r1, r9
	bl	field
	adr	r0, text_r2
	mov	r1, r10
	bl	field
	adr	r0, text_word0
	ldr	r1, [r10]
	bl	field
	adr	r0, text_word1
	ldr	r1, [r10, #4]
	bl	field
	mov	r0, #'\n'
	strb	r0, [r5]
	mov	r0, #0x18			@ SYS_EXIT, ADP_Stopped_ApplicationExit
	ldr	r1, application_exit
	svc	#0x123456
1:	b	1b

@ Prints the text at r0, then r1 as eight hex digits. Uses r0-r3; r5 is the UART.
field:
	ldrb	r2, [r0], #1
	cmp	r2, #0
	strbne	r2, [r5]
	bne	field
	mov	r3, #28
2:	mov	r2, r1, lsr r3
	and	r2, r2, #15
	cmp	r2, #10
	addlo	r2, r2, #'0'
	addhs	r2, r2, #('a' - 10)
	strb	r2, [r5]
	subs	r3, r3, #4
	bpl	2b
	mov	pc, lr

uart:	.word	0x101f1000
application_exit:
	.word	0x20026
text_entry:	.asciz	"armv4-kernel: entry=0x"
text_r0:	.asciz	" r0=0x"
text_r1:	.asciz	" r1=0x"
text_r2:	.asciz	" r2=0x"
text_word0:	.asciz	" at-r2=0x"
text_word1:	.asciz	" at-r2+4=0x"
	.balign	4
