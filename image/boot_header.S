/*
 * The first 4 KiB of the image: the boot header, which is both A32 code and the start of a
 * DOS/PE file, the PE32 headers and the section table. Values that depend on the link come
 * from symbols of image.ld.
 */
#include "layout.h"

	.section .boot_header, "ax"
	.arm
	.global boot_header
boot_header:
	.word	0xe2255a4d		/* eor r5, r5, #0x4d000: its first bytes read "MZ" */
	.word	0xe2255a4d		/* the same again: the pair leaves r5 as it was */
	.rept	6
	.word	0xe1a00000		/* mov r0, r0 */
	.endr
	b	image_entry		/* at 0x20: to 0x1000 */
	.word	BOOT_MAGIC
	.word	0			/* runs at any address */
	.word	image_end		/* bytes a boot loader loads */
	.word	BOOT_ENDIAN_MARKER
	.word	EXTENSION_MARKER
	.word	image_extension_table
	.word	PE_HEADER_OFFSET	/* e_lfanew */

	.section .pe_header, "a"
pe_header:
	.ascii	"PE\0\0"
	.hword	0x01c2			/* Machine: ARM with Thumb interworking */
	.hword	2			/* NumberOfSections */
	.word	0			/* TimeDateStamp */
	.word	0			/* PointerToSymbolTable */
	.word	0			/* NumberOfSymbols */
	.hword	0x90			/* SizeOfOptionalHeader */
	.hword	0x0306			/* executable, no line numbers, 32-bit, no debug */

	.hword	0x010b			/* PE32 */
	.byte	2, 20			/* linker version */
	.word	pe_text_size		/* SizeOfCode */
	.word	pe_data_virtual_size	/* SizeOfInitializedData */
	.word	0			/* SizeOfUninitializedData */
	.word	stub_image_entry	/* AddressOfEntryPoint */
	.word	HEADERS_SIZE		/* BaseOfCode */
	.word	data_start		/* BaseOfData */
	.word	0			/* ImageBase */
	.word	0x1000			/* SectionAlignment */
	.word	0x200			/* FileAlignment */
	.hword	0, 0			/* operating system version */
	.hword	3, 0			/* image version */
	.hword	0, 0			/* subsystem version */
	.word	0			/* Win32VersionValue */
	.word	pe_image_size		/* SizeOfImage */
	.word	HEADERS_SIZE		/* SizeOfHeaders */
	.word	0			/* CheckSum */
	.hword	10			/* Subsystem: EFI application */
	.hword	0			/* DllCharacteristics */
	.word	0, 0, 0, 0		/* stack and heap reserve and commit */
	.word	0			/* LoaderFlags */
	.word	6			/* NumberOfRvaAndSizes */
	.rept	12
	.word	0			/* export, import, resource, exception, certificate, relocation */
	.endr

section_table:
	.ascii	".text\0\0\0"
	.word	pe_text_size		/* VirtualSize */
	.word	HEADERS_SIZE		/* VirtualAddress */
	.word	pe_text_size		/* SizeOfRawData */
	.word	HEADERS_SIZE		/* PointerToRawData */
	.word	0, 0			/* relocations, line numbers */
	.hword	0, 0
	.word	0x60000020		/* code, execute, read */

	.ascii	".data\0\0\0"
	.word	pe_data_virtual_size	/* VirtualSize */
	.word	data_start		/* VirtualAddress */
	.word	pe_data_raw_size	/* SizeOfRawData */
	.word	data_start		/* PointerToRawData */
	.word	0, 0
	.hword	0, 0
	.word	0xc0000040		/* initialised data, read, write */

	.word	0xe320f000, 0xe320f000	/* fill that nothing reads */

/*
 * The one extension-table entry, for boot loaders: where the kernel size is, how much bss the
 * kernel needs, where the kernel is entered and how large the decompression heap is.
 */
	.section .extension_table, "a"
	.global image_extension_table
	.balign	4
image_extension_table:
	.word	6
	.word	KLSZ_TAG
	.word	payload_size_word
	.word	ZARVO_KERNEL_BSS
	.word	KERNEL_ENTRY_OFFSET
	.word	DECOMPRESSION_HEAP_SIZE
	.word	0

/* global_offset_table: link-time addresses, offset by the start-up tail once per boot. */
	.section .global_offset_table, "aw"
	.global global_offset_table
	.balign	4
global_offset_table:
	.word	payload_end
	.word	heap_next
	.word	payload_start
	.word	heap_live_count
	.word	crc32_lookup_table
	.word	heap_limit
	.word	halt_with_message
	.word	output_address
	.word	boot_machine_type
	.word	heap_base
	.global global_offset_table_end
global_offset_table_end:
