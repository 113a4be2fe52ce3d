@ A stand-in kernel for boot tests of the decompression: it sums its own image word by word
@ (the last word holds the expected sum), prints the verdict on the PL011 of QEMU's virt
@ board and powers off through PSCI. Position independent; filler follows the code.
	.syntax unified
	.arm
	.section .text
	.global _start
_start:
	adr	r4, _start
	ldr	r5, image_words		@ words before the sum word
	mov	r6, #0
1:	ldr	r7, [r4], #4
	add	r6, r6, r7
	subs	r5, r5, #1
	bne	1b
	ldr	r7, [r4]		@ the expected sum
	cmp	r6, r7
	adreq	r2, good
	adrne	r2, bad
	ldr	r1, uart
2:	ldrb	r0, [r2], #1
	cmp	r0, #0
	strbne	r0, [r1]
	bne	2b
	ldr	r0, system_off
	hvc	#0
3:	b	3b
uart:	.word	0x09000000
system_off:
	.word	0x84000008
image_words:
	.word	0			@ patched by the generator
good:	.asciz	"probe kernel: image intact\n"
bad:	.asciz	"probe kernel: image damaged\n"
	.balign	4
filler:
