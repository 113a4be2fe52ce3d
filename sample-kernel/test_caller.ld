/* zarvo-test-caller: one flat piece of position-independent code, linked at 0. */
ENTRY(caller_start)
SECTIONS
{
	. = 0;
	.text : { KEEP(*(.text.caller)) *(.text .text.*) *(.rodata .rodata.*) }
	/DISCARD/ : { *(.ARM.exidx*) *(.comment) *(.note*) }
}
