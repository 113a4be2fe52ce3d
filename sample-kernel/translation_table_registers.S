/* MMU registers for the "ttb" report hook (translation_table.cpp). */
	.syntax	unified
	.arm
	.text
	.global	read_ttbr0
	.type	read_ttbr0, %function
read_ttbr0:
	mrc	p15, 0, r0, c2, c0, 0
	bx	lr
	.size	read_ttbr0, . - read_ttbr0

	.global	read_dacr
	.type	read_dacr, %function
read_dacr:
	mrc	p15, 0, r0, c3, c0, 0
	bx	lr
	.size	read_dacr, . - read_dacr
