/*
 * Helpers for the hand-placed start-up assembly: routine brackets, named system registers
 * and the register roles that every start-up routine keeps.
 */
#ifndef ZARVO_STARTUP_ASM_H
#define ZARVO_STARTUP_ASM_H

#include "image/layout.h"

/*
 * boot_registers: held from image_entry to the kernel entry. Every routine the start-up code
 * calls returns with them unchanged (compiled routines keep r4-r11 and sp by the ARM procedure
 * call standard; the cache, MMU and HYP routines keep them by design).
 *   r4  kernel-address word, caches_off_flag in bit 0
 *   r6  relocation offset, across the clean of the moved copy
 *   r7  machine type
 *   r8  device-tree pointer
 *   sp  end of startup_stack of the running copy
 * The cache, MMU and HYP routines may change r0-r3, r5, r9-r12 and lr.
 */
#define KERNEL_ADDRESS   r4
#define RELOC_OFFSET     r6
#define MACHINE_TYPE     r7
#define DEVICE_TREE      r8
#define CACHES_OFF_FLAG  1

/* System-control coprocessor registers, as coprocessor, opc1, CRn, CRm, opc2. */
#define MIDR     p15, 0, c0, c0, 0
#define CTR      p15, 0, c0, c0, 1
#define MPIDR    p15, 0, c0, c0, 5
#define ID_PFR1  p15, 0, c0, c1, 1
#define ID_MMFR0 p15, 0, c0, c1, 4
#define ID_MMFR1 p15, 0, c0, c1, 5
#define SCTLR    p15, 0, c1, c0, 0
#define TTBR0    p15, 0, c2, c0, 0
#define TTBCR    p15, 0, c2, c0, 2
#define DACR     p15, 0, c3, c0, 0
#define VPIDR    p15, 4, c0, c0, 0
#define VMPIDR   p15, 4, c0, c0, 5
#define HSCTLR   p15, 4, c1, c0, 0
#define HCR      p15, 4, c1, c1, 0
#define HDCR     p15, 4, c1, c1, 1
#define HCPTR    p15, 4, c1, c1, 2
#define HSTR     p15, 4, c1, c1, 3
#define HVBAR    p15, 4, c12, c0, 0
#define ICC_HSRE p15, 4, c12, c9, 5
#define ICH_HCR  p15, 4, c12, c11, 0

/* Protection unit of the ARM740T / ARM940T / ARM946E-S family: region 7 and its attributes.
   The _I registers are the instruction side of a split unit. */
#define PU_REGION7      p15, 0, c6, c7, 0
#define PU_REGION7_I    p15, 0, c6, c7, 1
#define PU_CACHEABLE    p15, 0, c2, c0, 0
#define PU_CACHEABLE_I  p15, 0, c2, c0, 1
#define PU_BUFFERABLE   p15, 0, c3, c0, 0
#define PU_ACCESS       p15, 0, c5, c0, 0
#define PU_ACCESS_I     p15, 0, c5, c0, 1

/* Cache, TLB and barrier operations, written with stcopr (the value is 0 unless the operation
   takes an address or a set/index operand). */
#define CACHE_INVALL    p15, 0, c7, c0, 0	/* whole unified cache (ARM740T) */
#define ICIALLU         p15, 0, c7, c5, 0	/* whole instruction cache */
#define CP15ISB         p15, 0, c7, c5, 4
#define BPIALL          p15, 0, c7, c5, 6
#define DC_INVALL       p15, 0, c7, c6, 0	/* whole data cache, nothing written back */
#define IDC_INVALL      p15, 0, c7, c7, 0	/* both caches, nothing written back */
#define DRAIN_WB        p15, 0, c7, c10, 4	/* CP15DSB under the CPUID scheme */
#define CP15DSB         DRAIN_WB
#define DCCIALL         p15, 0, c7, c14, 0	/* clean and invalidate the whole data cache */
#define DCCIMVAC        p15, 0, c7, c14, 1	/* clean and invalidate a line by address */
#define DCCI_SEGIDX     p15, 0, c7, c14, 2	/* clean and invalidate by segment and index */
#define DC_TEST_CLEAN   p15, 0, c7, c14, 3	/* read into the flags: Z once all is clean */
#define UCCIALL         p15, 0, c7, c15, 0	/* clean and invalidate the whole unified cache */
#define TLBIALL         p15, 0, c8, c7, 0

/* SCTLR bits that the cache routines set or clear. */
#define SCTLR_M         0x1
#define SCTLR_A         0x2
#define SCTLR_C         0x4
#define SCTLR_W         0x8
#define SCTLR_CP15BEN   0x20
#define SCTLR_I         0x1000
#define SCTLR_RR        0x4000
#define SCTLR_U         0x400000
#define SCTLR_TRE       0x10000000

/* First-level section descriptors of the identity map: AP = 0b11, domain 0, section type. */
#define SECTION_BASE_BITS      0xc02
#define SECTION_UNCACHED       0x10	/* C = B = 0; XN under the CPUID scheme */
#define SECTION_RAM_ARMV4_V6   0x1e	/* C = B = 1, bit 4 set as those formats ask */
#define SECTION_RAM_CPUID      0x0e	/* C = B = 1, executable */

#ifdef __ASSEMBLER__

	.macro ldcopr reg, coproc, opc1, crn, crm, opc2
	mrc	\coproc, \opc1, \reg, \crn, \crm, \opc2
	.endm

	.macro stcopr reg, coproc, opc1, crn, crm, opc2
	mcr	\coproc, \opc1, \reg, \crn, \crm, \opc2
	.endm

	/* A routine of the start-up code: typed and sized for maps and disassembly. */
	.macro func name, align=2
	.balign	(1 << \align)
	.global	\name
	.type	\name, %function
\name:
	.endm

	.macro endfunc name
	.size	\name, . - \name
	.endm

	/* A piece of the start-up code; the link map places the pieces in order. */
	.macro startup_piece number
	.section .startup.\number, "ax"
	.arm
	.endm

	/* Load the run-time address of a symbol anywhere in the image, relative to the pc. */
	.macro adr_far reg, sym
	ldr	\reg, 9001f
	add	\reg, pc, \reg
	b	9002f
9001:	.word	\sym - 9001b
9002:
	.endm

#endif
#endif
