/*
 * Link map of the image. Linked at address 0 and run wherever it is loaded: file offsets,
 * link addresses and PE relative virtual addresses are the same numbers.
 *
 * Inputs from `zarvo-image build`:
 *   ZARVO_KERNEL_SIZE  the uncompressed kernel size (payload_size_word)
 *   ZARVO_KERNEL_BSS   the kernel's bss size ("KLSZ" word 3)
 *   .payload           the kernel as one .xz stream
 */
OUTPUT_FORMAT("elf32-littlearm")
OUTPUT_ARCH(arm)
ENTRY(image_entry)

SECTIONS
{
  . = 0;
  .text : {
    KEEP(*(.boot_header))
    KEEP(*(.pe_header))
    . = 0x1000;
    startup_code_start = .;
    KEEP(*(SORT(.startup.*)))
    startup_code_end = .;
    *(.text .text.*)
    . = ALIGN(4);
    KEEP(*(.extension_table))
    *(.rodata .rodata.*)
    . = ALIGN(4);
    payload_start = .;
    KEEP(*(.payload))
    payload_size_word = .;
    LONG(ZARVO_KERNEL_SIZE)
    payload_end = .;
    . = ALIGN(0x1000);
  }

  .data : {
    data_start = .;
    KEEP(*(.global_offset_table))
    /* The linker's GOT: its reserved header, then the one word through which libfdt reaches
       __stack_chk_guard (lib/stack_guard.cpp). */
    *(.got.plt)
    libfdt_got_start = .;
    *(.got)
    libfdt_got_end = .;
    *(.data .data.*)
    . = ALIGN(512);
    image_end = .;
  }

  .bss image_end (NOLOAD) : {
    bss_start = .;
    *(.bss .bss.*) *(COMMON)
    bss_end = .;
  }
  startup_stack_end = bss_end + 0x1000;
  decompression_heap_end = startup_stack_end + 0x10000;

  /* Computed fields of the PE header. ".data" reaches the end of the decompression heap so
     that UEFI firmware hands the image every byte it writes after the exit from boot services. */
  pe_text_size = data_start - 0x1000;
  pe_data_virtual_size = ALIGN(decompression_heap_end - data_start, 512);
  pe_data_raw_size = image_end - data_start;
  pe_image_size = ALIGN(data_start + pe_data_virtual_size, 0x1000);

  /DISCARD/ : {
    *(.ARM.exidx*) *(.ARM.extab*) *(.init_array*) *(.fini_array*) *(.comment)
    *(.note*) *(.ARM.attributes)
  }
}

ASSERT(bss_end - bss_start == 1048, "the bss must be exactly 1,048 bytes")
ASSERT(startup_stack_end % 8 == 0, "the stack end must be 8-byte aligned")
