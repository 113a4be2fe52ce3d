/*
 * Piece 8: caches_disable with the disable routines, caches_clean_range with the clean
 * routines. Entered through dispatch_cache_op (r9 = MIDR) with lr = the return address of the
 * entry's caller. No stack. These routines change only r0-r3, r9-r11 and the flags: they keep
 * r5 and r12, which build_section_map and its callers hold across their clean of the new table.
 */
#include "startup/asm.h"

	startup_piece 08
func caches_disable
	mov	r3, #12				@ disable slot
	b	dispatch_cache_op
endfunc caches_disable

/* ---- Disable routines: nothing is written back here; the kernel range was cleaned ------ */

func protection_unit_disable_split
	ldcopr	r0, SCTLR
	bic	r0, r0, #(SCTLR_M | SCTLR_C | SCTLR_W)
	stcopr	r0, SCTLR
	mov	r0, #0
	stcopr	r0, DRAIN_WB
	stcopr	r0, DC_INVALL
	stcopr	r0, ICIALLU
	mov	pc, lr
endfunc protection_unit_disable_split

func protection_unit_disable_unified
	ldcopr	r0, SCTLR
	bic	r0, r0, #(SCTLR_M | SCTLR_C | SCTLR_W)
	stcopr	r0, SCTLR
	mov	r0, #0
	stcopr	r0, CACHE_INVALL
	mov	pc, lr
endfunc protection_unit_disable_unified

func section_map_disable
	ldcopr	r0, SCTLR
	bic	r0, r0, #(SCTLR_M | SCTLR_C | SCTLR_W)
	stcopr	r0, SCTLR
	mov	r0, #0
	stcopr	r0, IDC_INVALL
	stcopr	r0, TLBIALL
	mov	pc, lr
endfunc section_map_disable

func section_map_disable_cpuid
	ldcopr	r0, SCTLR
	bic	r0, r0, #(SCTLR_M | SCTLR_C)
	stcopr	r0, SCTLR
	mov	r0, #0
	stcopr	r0, TLBIALL
	stcopr	r0, BPIALL
	stcopr	r0, CP15DSB
	stcopr	r0, CP15ISB
	mov	pc, lr
endfunc section_map_disable_cpuid

/* ---- Clean routines ------------------------------------------------------------------- */

func caches_clean_range			@ r0 start, r1 end (exclusive), kept across the dispatch
	mov	r3, #16				@ clean slot
	b	dispatch_cache_op
endfunc caches_clean_range

/* ARM940T / ARM946E-S: every segment and index, from the top down. */
func clean_by_segment_index
	tst	KERNEL_ADDRESS, #CACHES_OFF_FLAG
	movne	pc, lr
	mov	r2, #(7 << 5)			@ segment 7
1:	orr	r0, r2, #(63 << 26)		@ index 63
2:	stcopr	r0, DCCI_SEGIDX
	subs	r0, r0, #(1 << 26)
	bcs	2b				@ down to index 0
	subs	r2, r2, #(1 << 5)
	bcs	1b				@ down to segment 0
	mov	r0, #0
	stcopr	r0, ICIALLU
	stcopr	r0, DRAIN_WB
	mov	pc, lr
endfunc clean_by_segment_index

func clean_whole_dcache
	tst	KERNEL_ADDRESS, #CACHES_OFF_FLAG
	movne	pc, lr
	mov	r0, #0
	stcopr	r0, DCCIALL
	stcopr	r0, ICIALLU
	stcopr	r0, DRAIN_WB
	mov	pc, lr
endfunc clean_whole_dcache

/* With the data caches off the instruction cache may still be on: it is invalidated always. */
func clean_whole_dcache_and_unified
	mov	r0, #0
	ands	r1, KERNEL_ADDRESS, #CACHES_OFF_FLAG
	bne	1f
	stcopr	r0, DCCIALL
1:	stcopr	r0, ICIALLU
	cmp	r1, #0
	bne	2f
	stcopr	r0, UCCIALL
2:	stcopr	r0, DRAIN_WB
	mov	pc, lr
endfunc clean_whole_dcache_and_unified

/* CPUID scheme: the lines of [r0, r1) by address, or the whole data cache where that exists. */
func clean_by_line_range
	ldcopr	r2, SCTLR
	tst	r2, #SCTLR_CP15BEN
	bne	1f
	orr	r2, r2, #SCTLR_CP15BEN		@ only an ARMv7 processor has it clear: isb exists
	stcopr	r2, SCTLR
	isb
1:	tst	KERNEL_ADDRESS, #CACHES_OFF_FLAG
	bne	4f
	ldcopr	r2, ID_MMFR1
	tst	r2, #0x000f0000			@ whole-cache operations for a Harvard L1
	beq	2f
	mov	r2, #0
	stcopr	r2, DCCIALL
	b	4f
2:	ldcopr	r2, CTR
	mov	r2, r2, lsr #16
	and	r2, r2, #0xf
	mov	r3, #4
	mov	r3, r3, lsl r2			@ smallest data-cache line
	sub	r2, r3, #1
	bic	r0, r0, r2			@ first line
	sub	r1, r1, #1
	bic	r1, r1, r2			@ last line
	cmp	r0, r1
	bhi	4f				@ empty range
3:	stcopr	r0, DCCIMVAC
	cmp	r0, r1
	add	r0, r0, r3
	bne	3b				@ stops after the last line, even at the top of memory
4:	mov	r0, #0
	stcopr	r0, CP15DSB
	stcopr	r0, ICIALLU
	stcopr	r0, CP15DSB
	stcopr	r0, CP15ISB
	mov	pc, lr
endfunc clean_by_line_range

/* ARMv5TEJ and friends: the test, clean and invalidate operation until all is clean. */
func clean_by_test_loop
	tst	KERNEL_ADDRESS, #CACHES_OFF_FLAG
	movne	pc, lr
1:	ldcopr	APSR_nzcv, DC_TEST_CLEAN
	bne	1b
	mov	r0, #0
	stcopr	r0, ICIALLU
	stcopr	r0, DRAIN_WB
	mov	pc, lr
endfunc clean_by_test_loop

/*
 * No clean operation: read twice the data cache's size from the image above this code, which
 * fills the cache with clean lines and pushes the dirty ones out. r9 is the MIDR the dispatch
 * read; a processor without a cache type register returns the MIDR for it.
 */
func clean_by_eviction_reads
	tst	KERNEL_ADDRESS, #CACHES_OFF_FLAG
	movne	pc, lr
	mov	r1, #0x10000			@ span
	mov	r2, #32				@ line
	ldcopr	r3, CTR
	cmp	r3, r9
	beq	1f
	mov	r0, r3, lsr #18
	and	r0, r0, #7
	mov	r1, #0x400
	mov	r1, r1, lsl r0			@ twice the data-cache size
	tst	r3, #0x4000
	addne	r1, r1, r1, lsr #1		@ M: one and a half times that
	mov	r0, r3, lsr #12
	and	r0, r0, #3
	mov	r2, #8
	mov	r2, r2, lsl r0
1:	mov	r0, pc
	bic	r0, r0, #0x3f
	add	r1, r0, r1
2:	ldr	r3, [r0], r2
	cmp	r0, r1
	blo	2b
	mov	r0, #0
	stcopr	r0, ICIALLU
	stcopr	r0, DC_INVALL
	stcopr	r0, DRAIN_WB
	mov	pc, lr
endfunc clean_by_eviction_reads

/* ARM740T: a write-through cache; invalidating it is all there is to do. */
func invalidate_whole_cache
	tst	KERNEL_ADDRESS, #CACHES_OFF_FLAG
	movne	pc, lr
	mov	r0, #0
	stcopr	r0, CACHE_INVALL
	mov	pc, lr
endfunc invalidate_whole_cache
