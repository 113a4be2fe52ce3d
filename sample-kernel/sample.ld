/* The sample kernel, linked at 0 and run wherever it is loaded. The file holds code, read-only
   data, the filler and the trailer; the bss, the scratch memory and the stack lie behind it
   and take no bytes in the file. */
ENTRY(_start)

SECTIONS
{
	. = 0;
	sample_image_start = .;
	.text : {
		KEEP(*(.text.entry))
		*(.text .text.*)
	}
	.rodata : {
		*(.rodata .rodata.*)
		. = ALIGN(4);
		sample_report_hooks = .;
		KEEP(*(SORT(.sample_hooks.*)))
		sample_report_hooks_end = .;
	}
	.got : { *(.got.plt) *(.got) }
	.data : { *(.data .data.*) }
	.filler : { KEEP(*(.filler)) }
	.trailer : ALIGN(4) {
		sample_trailer = .;
		KEEP(*(.trailer))
	}
	sample_image_end = .;

	.bss (NOLOAD) : ALIGN(16) {
		sample_bss_start = .;
		*(.bss .bss.* COMMON)
		. = ALIGN(16);
		sample_bss_end = .;
		sample_scratch = .;
		. += 0x10000;
		. += 0x4000;
		. = ALIGN(16);
		sample_stack_end = .;
	}

	/DISCARD/ : { *(.ARM.exidx*) *(.ARM.extab*) *(.comment) *(.note*) }
}

/* Nothing in the file may change at run time: the image is checksummed as it runs. */
ASSERT(SIZEOF(.data) == 0, "sample kernel: no initialised writable data allowed")
ASSERT(SIZEOF(.got) <= 12, "sample kernel: GOT entries would hold link-time addresses")
ASSERT(SIZEOF(.trailer) == 12, "sample kernel: the trailer must be the last 12 bytes")
