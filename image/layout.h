// Layout constants shared by the start-up assembly, the compiled code and the host tools.
#ifndef ZARVO_IMAGE_LAYOUT_H
#define ZARVO_IMAGE_LAYOUT_H

#define KERNEL_ENTRY_OFFSET      0x8000      /* kernel entry above the RAM start / region base */
#define STARTUP_STACK_SIZE       0x1000      /* startup_stack behind the bss */
#define DECOMPRESSION_HEAP_SIZE  0x10000     /* decompression_heap behind the stack */
#define TRANSLATION_TABLE_SIZE   0x4000      /* section map below the kernel address */
#define EARLY_CACHE_MARGIN       0x104000    /* 1 MiB + 16 KiB past the bss end */
#define BSS_SIZE                 1048        /* six words and the CRC-32 table */
#define GOT_WORDS                10          /* global_offset_table */
#define HEADERS_SIZE             0x1000
#define BOOT_MAGIC               0x016f2818
#define BOOT_ENDIAN_MARKER       0x04030201
#define EXTENSION_MARKER         0x45454545
#define PE_HEADER_OFFSET         0x40
#define KLSZ_TAG                 0x5a534c4b  /* "KLSZ" read as a little-endian word */
#define DEFAULT_KERNEL_BSS       375000
#define KERNEL_REGION_SIZE       0x2000000   /* 32 MiB reserved under UEFI */
#define KERNEL_REGION_RESERVE    0x3000      /* reservation start above the 2 MiB base */
/* A kernel with its bss must end inside the reservation: at most this many bytes. */
#define KERNEL_MAX_FOOTPRINT     (KERNEL_REGION_SIZE + KERNEL_REGION_RESERVE - KERNEL_ENTRY_OFFSET)

#define MODE_MASK 0x1f
#define MODE_USR  0x10
#define MODE_SVC  0x13
#define MODE_HYP  0x1a
#define PSR_A     0x100
#define PSR_I     0x80
#define PSR_F     0x40

/* global_offset_table slots, as byte offsets */
#define GOT_PAYLOAD_END       0
#define GOT_HEAP_NEXT         4
#define GOT_PAYLOAD_START     8
#define GOT_HEAP_LIVE_COUNT   12
#define GOT_CRC32_TABLE       16
#define GOT_HEAP_LIMIT        20
#define GOT_HALT_WITH_MESSAGE 24
#define GOT_OUTPUT_ADDRESS    28
#define GOT_BOOT_MACHINE_TYPE 32
#define GOT_HEAP_BASE         36

#endif
