/*
 * Piece 6: caches_enable and the enable routines of the processor table, with the identity
 * section map (build_section_map) and the MMU switch (mmu_switch_on) that they share.
 *
 * Entered through dispatch_cache_op with lr = the return address of caches_enable's caller.
 * No stack: a routine that calls build_section_map or mmu_switch_on keeps that return address
 * in r12, which nothing it calls touches. Only r0-r3, r5, r9-r12 and lr change.
 */
#include "startup/asm.h"

	startup_piece 06
func caches_enable
	mov	r3, #8				@ enable slot
	b	dispatch_cache_op
endfunc caches_enable

/* ---- ARMv4 to ARMv6 with an MMU ------------------------------------------------------- */

func section_map_enable_unaligned
	ldcopr	r0, SCTLR
	bic	r0, r0, #SCTLR_A
	orr	r0, r0, #SCTLR_U
	stcopr	r0, SCTLR
	b	section_map_enable		@ lr still holds the entry's caller
endfunc section_map_enable_unaligned

func section_map_enable
	mov	r12, lr
	mov	r5, #SECTION_RAM_ARMV4_V6
	bl	build_section_map		@ r3 = table, already in memory
	mov	r0, #0
	stcopr	r0, DRAIN_WB
	stcopr	r0, TLBIALL
	ldcopr	r0, SCTLR
	orr	r0, r0, #(SCTLR_I | SCTLR_RR)
	orr	r0, r0, #0x30			@ bits 4 and 5
	bl	mmu_switch_on
	mov	r0, #0
	stcopr	r0, TLBIALL
	mov	pc, r12
endfunc section_map_enable

func section_map_enable_full_invalidate
	mov	r12, lr
	mov	r5, #SECTION_RAM_ARMV4_V6
	bl	build_section_map		@ cleaned first, so the invalidate loses nothing of it
	mov	r0, #0
	stcopr	r0, IDC_INVALL
	stcopr	r0, DRAIN_WB
	stcopr	r0, TLBIALL
	ldcopr	r0, SCTLR
	orr	r0, r0, #SCTLR_I
	bl	mmu_switch_on
	mov	r0, #0
	stcopr	r0, TLBIALL
	mov	pc, r12
endfunc section_map_enable_full_invalidate

/* ---- CPUID scheme (architecture code 0xf) --------------------------------------------- */

func section_map_enable_cpuid
	mov	r12, lr
	ldcopr	r0, SCTLR
	tst	r0, #SCTLR_CP15BEN
	bne	1f
	orr	r0, r0, #SCTLR_CP15BEN		@ the CP15 barriers below need it; only an ARMv7
	stcopr	r0, SCTLR			@ processor has it clear, so isb exists here
	isb
1:	ldcopr	r0, ID_MMFR0
	tst	r0, #0xf			@ VMSA present?
	beq	2f
	mov	r5, #SECTION_RAM_CPUID
	bl	build_section_map		@ r3 = table, already in memory
2:	mov	r0, #0
	stcopr	r0, CP15DSB
	ldcopr	r2, ID_MMFR0			@ read again: build_section_map changes the flags
	ands	r2, r2, #0xf
	beq	4f
	stcopr	r0, TLBIALL
4:

	ldcopr	r0, SCTLR
	bic	r0, r0, #SCTLR_TRE
	bic	r0, r0, #SCTLR_A
	orr	r0, r0, #(SCTLR_I | SCTLR_RR)
	orr	r0, r0, #0x3c			@ C, W, bits 4 and 5 (CP15BEN)
	orr	r0, r0, #SCTLR_U
	cmp	r2, #0
	beq	3f
	orr	r0, r0, #SCTLR_M
	stcopr	r3, TTBR0
	mvn	r1, #2				@ 0xfffffffd: domain 0 client, the others manager
	stcopr	r1, DACR
	ldcopr	r1, TTBCR
	bic	r1, r1, #0x80000000		@ short descriptors
	bic	r1, r1, #0x17			@ walks through TTBR0 for every address
	stcopr	r1, TTBCR
3:	mov	r1, #0
	stcopr	r1, CP15ISB
	stcopr	r0, SCTLR
	ldcopr	r0, SCTLR
	stcopr	r1, CP15ISB
	mov	pc, r12
endfunc section_map_enable_cpuid

/* ---- Protection units: region 7 over all memory --------------------------------------- */

func protection_unit_enable_split
	mov	r0, #0x3f			@ enabled, 4 GiB, base 0
	stcopr	r0, PU_REGION7
	stcopr	r0, PU_REGION7_I
	mov	r0, #0x80			@ region 7 cacheable
	stcopr	r0, PU_CACHEABLE
	stcopr	r0, PU_CACHEABLE_I
	stcopr	r0, PU_BUFFERABLE
	mov	r0, #0xc000			@ region 7 full access
	stcopr	r0, PU_ACCESS_I
	stcopr	r0, PU_ACCESS
	mov	r0, #0
	stcopr	r0, DRAIN_WB
	stcopr	r0, ICIALLU
	stcopr	r0, DC_INVALL
	ldcopr	r0, SCTLR
	orr	r0, r0, #SCTLR_I
	orr	r0, r0, #0x2d			@ protection unit, D cache, write buffer, bit 5
	stcopr	r0, SCTLR
	mov	r0, #0
	stcopr	r0, ICIALLU
	stcopr	r0, DC_INVALL
	mov	pc, lr
endfunc protection_unit_enable_split

func protection_unit_enable_unified
	mov	r0, #0x3f
	stcopr	r0, PU_REGION7
	mov	r0, #0x80
	stcopr	r0, PU_CACHEABLE
	stcopr	r0, PU_BUFFERABLE
	mov	r0, #0xc000
	stcopr	r0, PU_ACCESS
	mov	r0, #0
	stcopr	r0, CACHE_INVALL
	ldcopr	r0, SCTLR
	orr	r0, r0, #(SCTLR_M | SCTLR_C | SCTLR_W)
	stcopr	r0, SCTLR
	mov	r0, #0
	stcopr	r0, CACHE_INVALL
	mov	pc, lr
endfunc protection_unit_enable_unified

/*
 * build_section_map: r4 kernel address (bit 0 ignored), r5 RAM attributes. Writes the 16 KiB
 * identity map below the kernel address and returns its address in r3.
 *
 * RAM window: [W, W + 256 MiB) with W = the table address rounded down to 256 KiB. Near the top
 * of the address space the window stops at 4 GiB instead of wrapping round below W. The two
 * MiB from the running code upwards are cacheable and executable wherever they lie.
 *
 * A boot loader may have left an identity MMU and the data cache on: the table is then pushed
 * out to memory through this processor's own clean routine before the caller lets the MMU
 * walk it. Changes r0-r3, r5, r9-r11 and the flags; keeps r12.
 */
func build_section_map
	sub	r3, r4, #TRANSLATION_TABLE_SIZE
	mov	r3, r3, lsr #14
	mov	r3, r3, lsl #14			@ T
	mov	r10, r3, lsr #18
	mov	r10, r10, lsl #18		@ W
	mvn	r11, #0xf0000000
	adds	r11, r10, r11			@ last byte of the window
	mvncs	r11, #0				@ past 4 GiB: the window ends at the top
	mov	r0, #0				@ section base b
	mov	r2, r3
1:	cmp	r0, r10
	cmphs	r11, r0				@ W <= b <= last
	orrhs	r1, r0, r5
	orrlo	r1, r0, #SECTION_UNCACHED
	orr	r1, r1, #(SECTION_BASE_BITS & 0xf00)
	orr	r1, r1, #(SECTION_BASE_BITS & 0xff)
	str	r1, [r2], #4
	adds	r0, r0, #0x100000
	bne	1b				@ 4096 entries: b wraps to 0 after the last

	mov	r0, pc
	mov	r0, r0, lsr #20			@ c, the MiB of this code
	orr	r1, r5, #0xc00
	orr	r1, r1, r0, lsl #20
	add	r2, r3, r0, lsl #2
	str	r1, [r2]
	add	r1, r1, #0x100000
	str	r1, [r2, #4]

	mov	r5, lr
	mov	r0, r3
	add	r1, r3, #TRANSLATION_TABLE_SIZE
	bl	caches_clean_range		@ the flag is clear whenever caches_enable runs
	sub	r3, r4, #TRANSLATION_TABLE_SIZE
	mov	r3, r3, lsr #14
	mov	r3, r3, lsl #14
	mov	pc, r5
endfunc build_section_map

/*
 * mmu_switch_on: r0 SCTLR value, r3 table address. Turns on the MMU, the data cache and the
 * write buffer with all domains manager. Changes r0, r1.
 */
func mmu_switch_on
	orr	r0, r0, #(SCTLR_M | SCTLR_C | SCTLR_W)
	stcopr	r3, TTBR0
	mvn	r1, #0
	stcopr	r1, DACR
	b	1f
	/* The write, the read-back and the return share one cache line, so that they are
	   fetched together before the MMU changes the view of memory. */
	.p2alignl 5, 0xe1a00000			@ mov r0, r0
1:	stcopr	r0, SCTLR
	ldcopr	r0, SCTLR
	sub	pc, lr, r0, lsr #32		@ the return waits for the read-back (shift gives 0)
endfunc mmu_switch_on
