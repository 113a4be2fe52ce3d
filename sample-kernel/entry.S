/*
 * The sample kernel's first instructions. The loader jumps to the first byte with r0-r2 set;
 * they are stored, with the CPSR and the entry address, before anything else runs, on a stack
 * behind the image (the image's own bytes are checksummed and must stay as loaded).
 */
	.syntax	unified
	.arm
	.section .text.entry, "ax"
	.global	_start
	.type	_start, %function
_start:
	mrs	r3, cpsr			@ mode and masks as entered
	adr	r12, _start			@ entry address
	/* The generic timer's virtual count (CNTVCT) as early as can be, or 0 where there is
	   none: User mode reads no system register, and only processors of the CPUID scheme
	   have ID_PFR1, whose bits 16-19 tell whether the timer exists. */
	mov	r4, #0
	mov	r5, #0
	and	r6, r3, #0x1f
	cmp	r6, #0x10
	beq	.Lcount_read
	mrc	p15, 0, r6, c0, c0, 0		@ MIDR
	and	r6, r6, #0x000f0000
	cmp	r6, #0x000f0000
	bne	.Lcount_read
	mrc	p15, 0, r6, c0, c1, 1		@ ID_PFR1
	tst	r6, #0x000f0000
	mrrcne	p15, 1, r4, r5, c14		@ CNTVCT
.Lcount_read:
	ldr	r11, .Lstack_distance
.Lpc_base:
	add	r11, pc, r11
	bic	sp, r11, #7
	push	{r4, r5}			@ the count, behind the registers
	push	{r0-r3, r12}			@ struct sample_entry_registers
	mov	r0, sp
	bl	sample_main
1:	b	1b
.Lstack_distance:
	.word	sample_stack_end - (.Lpc_base + 8)
	.size	_start, . - _start

/* Machine power-off calls. They return only when nothing served them. */
	.text
	.global	psci_call_hvc
	.type	psci_call_hvc, %function
psci_call_hvc:
	.inst	0xe1400070			@ hvc #0
	bx	lr
	.size	psci_call_hvc, . - psci_call_hvc

	.global	psci_call_smc
	.type	psci_call_smc, %function
psci_call_smc:
	.inst	0xe1600070			@ smc #0
	bx	lr
	.size	psci_call_smc, . - psci_call_smc

	.global	semihosting_call
	.type	semihosting_call, %function
semihosting_call:
	push	{lr}				@ the SVC overwrites lr in SVC mode
	svc	#0x123456
	pop	{lr}
	bx	lr
	.size	semihosting_call, . - semihosting_call

/* Processor registers that C++ cannot name. Each is read only in a mode that may. */
	.global	read_sctlr
	.type	read_sctlr, %function
read_sctlr:
	mrc	p15, 0, r0, c1, c0, 0
	bx	lr
	.size	read_sctlr, . - read_sctlr

	.global	read_hsctlr
	.type	read_hsctlr, %function
read_hsctlr:
	mrc	p15, 4, r0, c1, c0, 0
	bx	lr
	.size	read_hsctlr, . - read_hsctlr
