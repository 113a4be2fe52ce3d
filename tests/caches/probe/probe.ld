/* The cache probe: linked at 0, runs wherever it is loaded (every access is pc-relative). */
OUTPUT_FORMAT("elf32-littlearm")
OUTPUT_ARCH(arm)
ENTRY(probe_start)
SECTIONS
{
  . = 0;
  .text : {
    KEEP(*(.probe_entry))
    KEEP(*(SORT(.startup.*)))
    *(.text .text.*)
    *(.rodata .rodata.*)
    . = ALIGN(4);
  }
  .data : {
    *(.got.plt) *(.got)
    *(.data .data.*)
    *(.bss .bss.*) *(COMMON)
    . = ALIGN(8);
    . += 0x2000;
    probe_stack_end = .;
  }
  /DISCARD/ : { *(.ARM.exidx*) *(.ARM.extab*) *(.comment) *(.note*) *(.ARM.attributes) }
}
