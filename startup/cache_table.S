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
	.macro	processor_cache_row id, mask, enable, disable, clean
	.word	\id, \mask
	cache_slot \enable
	cache_slot \disable
	cache_slot \clean
	.endm

	.balign	4
	.global	processor_cache_table
	.type	processor_cache_table, %object
processor_cache_table:
	/*                   ID value    mask        enable                              disable                          clean */
	processor_cache_row 0x41000000, 0xff00f000, return,                             return,                          return				/* pre-ARM7 */
	processor_cache_row 0x41007000, 0xfff8fe00, return,                             return,                          return				/* ARM7, parts 0x700-0x71f */
	processor_cache_row 0x41807200, 0xffffff00, section_map_enable,                 section_map_disable,             return				/* ARM720T */
	processor_cache_row 0x41007400, 0xff00ff00, protection_unit_enable_unified,     protection_unit_disable_unified, invalidate_whole_cache		/* ARM740T */
	processor_cache_row 0x41009400, 0xff00ff00, protection_unit_enable_split,       protection_unit_disable_split,   clean_by_segment_index		/* ARM940T, ARM946E-S */
	processor_cache_row 0x41069260, 0xff0ffff0, section_map_enable,                 section_map_disable,             clean_by_test_loop		/* ARM926EJ-S */
	processor_cache_row 0x00007000, 0x0000f000, return,                             return,                          return				/* other ARM7 */
	processor_cache_row 0x4401a100, 0xffffffe0, section_map_enable,                 section_map_disable,             clean_by_eviction_reads		/* SA-110 */
	processor_cache_row 0x6901b110, 0xfffffff0, section_map_enable,                 section_map_disable,             clean_by_eviction_reads		/* SA-1100/1110 */
	processor_cache_row 0x56056900, 0xffffff00, section_map_enable,                 section_map_disable,             clean_by_eviction_reads		/* Marvell, ARMv5TE */
	processor_cache_row 0x56158000, 0xfffff000, section_map_enable,                 section_map_disable,             clean_by_test_loop		/* Marvell variant 1 */
	processor_cache_row 0x56050000, 0xff0f0000, section_map_enable,                 section_map_disable,             clean_by_test_loop		/* other Marvell ARMv5TE */
	processor_cache_row 0x66015261, 0xff01fff1, section_map_enable_full_invalidate, section_map_disable,             clean_whole_dcache		/* Faraday FA526 */
	processor_cache_row 0x00020000, 0x000f0000, section_map_enable,                 section_map_disable,             clean_by_eviction_reads		/* ARMv4T */
	processor_cache_row 0x00050000, 0x000f0000, section_map_enable,                 section_map_disable,             clean_by_eviction_reads		/* ARMv5TE */
	processor_cache_row 0x00060000, 0x000f0000, section_map_enable,                 section_map_disable,             clean_by_test_loop		/* ARMv5TEJ */
	processor_cache_row 0x0007b000, 0x000ff000, section_map_enable_unaligned,       section_map_disable,             clean_whole_dcache_and_unified	/* ARM11, old ID */
	processor_cache_row 0x000f0000, 0x000f0000, section_map_enable_cpuid,           section_map_disable_cpuid,       clean_by_line_range		/* CPUID scheme */
	processor_cache_row 0x00000000, 0x00000000, return,                             return,                          return				/* anything else */
	.size	processor_cache_table, . - processor_cache_table
