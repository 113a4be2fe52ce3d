/*
 * The HYP tests' caller: stands in for the EFI stub's last call (uefi_handoff_entry) or for a
 * boot loader that enters the image in HYP mode. QEMU starts it at its first byte (-device
 * loader with cpu-num) in SVC or HYP mode, with the MMU off. The harness writes its parameters
 * behind it and loads the image and a device tree.
 *
 * In HYP mode it may first leave the HYP configuration in a state that no clean set-up
 * leaves and that QEMU's reset does not give either (seed_hyp_registers), so that a test sees
 * whether the image's HYP set-up really wrote each register.
 *
 * With "MMU on" it first builds an identity map and turns the MMU and caches on, in the mode it
 * runs in: a short-descriptor section map through SCTLR in SVC, a long-descriptor map through
 * HSCTLR in HYP (where it also sets HSCTLR.TE, which the hand-off must clear). Then it calls
 *   uefi_handoff_entry(r0 = kernel image address, r1 = tree, r2 = fdt totalsize)
 * with a stack of its own and IRQ and FIQ unmasked, as firmware may leave them (nothing is set
 * up to interrupt).
 *
 * As a boot loader it jumps to the image's first byte with r0 = 0, r1 = 0xffffffff (QEMU's
 * machine type for -M virt) and r2 = the tree (or 0).
 */
#include "startup/asm.h"

#define HMAIR0  p15, 4, c10, c2, 0
#define HTCR    p15, 4, c2, c0, 2
#define TLBIALL p15, 0, c8, c7, 0
#define TLBIALLH p15, 4, c8, c7, 0

	.section .text.entry, "ax"
	.arm
	.global	_start
_start:
	adr	r0, _start
	add	sp, r0, #0x3000			@ the "firmware's" stack
	add	r4, r0, #0x1000		@ the harness's parameters
	ldr	r0, [r4, #20]			@ 1: seed the HYP registers first
	cmp	r0, #0
	blne	seed_hyp_registers
	ldr	r0, [r4, #8]			@ 0: MMU off, 1: MMU on, 2: service calls,
	cmp	r0, #2				@ 3: boot loader
	beq	service_calls
	cmp	r0, #3
	beq	boot_loader_jump
	cmp	r0, #0
	beq	call_handoff

	mrs	r0, cpsr
	and	r0, r0, #MODE_MASK
	cmp	r0, #MODE_HYP
	beq	hyp_mmu_on

	/* SVC: 4096 one-MiB sections at the start of the table area; devices below RAM. */
	ldr	r10, [r4, #16]			@ table area, 16 KiB aligned
	mov	r1, #0
1:	mov	r2, r1, lsl #20
	cmp	r1, #0x400
	orrlo	r2, r2, #0xc00			@ device, XN, full access
	orrlo	r2, r2, #0x16
	orrhs	r2, r2, #0x1c00			@ normal write-back write-allocate, full access
	orrhs	r2, r2, #0x0e
	str	r2, [r10, r1, lsl #2]
	add	r1, r1, #1
	cmp	r1, #0x1000
	blo	1b
	dsb
	mov	r0, #0
	stcopr	r0, TTBCR
	stcopr	r10, TTBR0
	ldr	r0, =0x55555555			@ every domain client
	stcopr	r0, DACR
	mov	r0, #0
	stcopr	r0, TLBIALL
	dsb
	isb
	ldcopr	r0, SCTLR
	ldr	r1, =0x1005			@ M, C, I
	orr	r0, r0, r1
	stcopr	r0, SCTLR
	isb
	b	call_handoff

	/* HYP: four 1 GiB blocks; the first is device memory. */
hyp_mmu_on:
	ldr	r10, [r4, #16]
	ldr	r0, =0x00000445			@ block, attribute 1, AP[1], AF
	mov	r1, #0
	strd	r0, r1, [r10]
	ldr	r0, =0x40000741			@ block, attribute 0, inner shareable, AP[1], AF
	strd	r0, r1, [r10, #8]
	add	r0, r0, #0x40000000
	strd	r0, r1, [r10, #16]
	add	r0, r0, #0x40000000
	strd	r0, r1, [r10, #24]
	dsb
	ldr	r0, =0x000004ff			@ attribute 0 normal write-back, 1 device
	stcopr	r0, HMAIR0
	ldr	r0, =0x80003500			@ T0SZ 0, write-back walks, inner shareable
	stcopr	r0, HTCR
	mov	r0, r10
	mov	r1, #0
	mcrr	p15, 4, r0, r1, c2		@ HTTBR
	isb
	stcopr	r0, TLBIALLH
	dsb
	isb
	ldcopr	r0, HSCTLR
	ldr	r1, =0x40001005			@ TE, I, C, M
	orr	r0, r0, r1
	stcopr	r0, HSCTLR
	isb

call_handoff:
	cpsie	if				@ firmware may leave interrupts unmasked
	ldr	r3, [r4, #0]			@ uefi_handoff_entry at run time
	ldr	r0, [r4, #4]			@ kernel image address
	ldr	r1, [r4, #12]			@ the tree
	ldr	r2, [r1, #4]			@ fdt totalsize, big-endian
	rev	r2, r2
	blx	r3
2:	wfi					@ the hand-off never returns
	b	2b

	/* The HVC service, from SVC after the image's HYP set-up (HYP mode only): request 2 must
	   be refused with 0x0badca11, and request 0 must move the HYP vector base to a second
	   copy of the image, answering 0. Then request 1 through that copy continues at the
	   kernel in HYP mode, with r1 = the kernel and r2 = the tree. When an answer is wrong the
	   kernel is entered in SVC mode instead, with r0 = the answer to request 2 and r1 = the
	   answer to request 0. */
service_calls:
	ldr	r3, [r4, #0]			@ hyp_environment_setup of the first copy
	blx	r3
	mrs	r0, cpsr
	bic	r0, r0, #MODE_MASK
	orr	r0, r0, #(MODE_SVC | PSR_I | PSR_F)
	msr	spsr_cxsf, r0
	adr	r1, 3f
	msr	elr_hyp, r1
	eret
3:	mov	r0, #2
	mov	r1, #0
	hvc	#0
	mov	r5, r0
	mov	r0, #0
	ldr	r1, [r4, #16]			@ hvc_service_vector_table of the second copy
	hvc	#0
	mov	r6, r0
	ldr	r2, [r4, #12]			@ the tree
	ldr	r1, =0x0badca11
	cmp	r5, r1
	cmpeq	r6, #0
	bne	4f
	mov	r0, #1
	ldr	r1, [r4, #4]			@ the kernel
	hvc	#0
4:	mov	r0, r5
	mov	r1, r6
	ldr	r3, [r4, #4]
	bx	r3

boot_loader_jump:
	ldr	r3, [r4, #0]			@ the image
	mov	r0, #0
	mvn	r1, #0
	ldr	r2, [r4, #12]
	bx	r3

/*
 * HYP mode only (elsewhere it returns at once): traps of every kind to HYP, the HYP MMU's
 * companions set, the lower modes' SCTLR with WXN, UWXN and the old B and S bits set and
 * CP15BEN clear, and identification registers that are not the processor's. HDCR keeps bits
 * above 4 set and its HPMN field at HDCR_SEED_HPMN, which the set-up must keep. Changes r0.
 */
#define HCR_SEED	0x000c2038	/* TSC, TID3, TWI, AMO, IMO, FMO */
#define HCPTR_SEED	0x80100c00	/* TCPAC, TTA, TCP11, TCP10 */
#define HSTR_SEED	0x00000202	/* T9, T1 */
#define HDCR_SEED	0x00000fe0	/* TDRA, TDOSA, TDA, TDE, HPME, TPM, TPMCR */
#define HDCR_SEED_HPMN	0x00000002
#define HSCTLR_SEED	0x00081002	/* WXN, I, A */
#define SCTLR_SEED	0x00180180	/* UWXN, WXN, S, B */
#define VPIDR_FLIP	0x00f00000	/* MIDR variant */
#define VMPIDR_FLIP	0x000000ff	/* MPIDR affinity 0 */
seed_hyp_registers:
	mrs	r0, cpsr
	and	r0, r0, #MODE_MASK
	cmp	r0, #MODE_HYP
	movne	pc, lr
	ldr	r0, =HCR_SEED
	stcopr	r0, HCR
	ldr	r0, =HCPTR_SEED
	stcopr	r0, HCPTR
	ldr	r0, =HSTR_SEED
	stcopr	r0, HSTR
	ldcopr	r0, HDCR
	bic	r0, r0, #0x1f
	ldr	r12, =(HDCR_SEED | HDCR_SEED_HPMN)
	orr	r0, r0, r12
	stcopr	r0, HDCR
	ldcopr	r0, HSCTLR
	ldr	r12, =HSCTLR_SEED
	orr	r0, r0, r12
	stcopr	r0, HSCTLR
	ldcopr	r0, SCTLR
	ldr	r12, =SCTLR_SEED
	orr	r0, r0, r12
	bic	r0, r0, #SCTLR_CP15BEN
	stcopr	r0, SCTLR
	ldcopr	r0, MIDR
	eor	r0, r0, #VPIDR_FLIP
	stcopr	r0, VPIDR
	ldcopr	r0, MPIDR
	eor	r0, r0, #VMPIDR_FLIP
	stcopr	r0, VMPIDR
	isb
	mov	pc, lr

	.ltorg

/* The harness writes six words at _start + 0x1000 (-device loader,data=...):
 *   +0 run-time address of uefi_handoff_entry  +4 kernel image address
 *   +8 1: MMU and caches on before the call    +12 device tree  +16 translation table area
 *   +20 1: seed the HYP registers first (HYP mode only)
 * For the service calls (+8 = 2): +0 hyp_environment_setup of one copy of the image, +4 the
 * kernel, +12 the tree, +16 hvc_service_vector_table of another copy. As a boot loader
 * (+8 = 3): +0 the image's first byte, +12 the tree or 0. */
