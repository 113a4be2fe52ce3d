// The RAM-start check of the boot-loader road: the start-up code's guess of the RAM start,
// checked against the device tree the boot loader passed.
//
// These routines run before the start-up tail fixes up global_offset_table: they use no
// global and form every data address relative to the program counter.
#ifndef ZARVO_DECOMPRESS_RAM_START_H
#define ZARVO_DECOMPRESS_RAM_START_H

#include <cstdint>

#if ZARVO_IMAGE
#pragma GCC visibility push(hidden)
#endif

extern "C" {
// The RAM start to place the kernel above: candidate when the tree confirms it or cannot be
// used (null, a tag list, a damaged tree, a processor that cannot run libfdt), else the
// lowest suitable memory start rounded up to 2 MiB. A "zarvo,usable-memory-range" of
// "/chosen" limits the memory considered.
uint32_t ram_start_from_device_tree(uint32_t candidate, const void* tree);

// The first cell of a property of node "/", or 1 when the node or the property is missing
// or the value is shorter than one cell.
uint32_t root_cell_count(const void* tree, const char* name);

// True when the processor with this main ID can return with bx, as every libfdt routine does:
// ARMv4T and later. Not ARMv4 (architecture 1: StrongARM, FA526), not ARM's ARM7 cores
// without T, not ARM's pre-ARM7 cores.
bool main_id_can_return_with_bx(uint32_t id);

// The main ID register. Host programs that link the check give their own.
uint32_t read_main_id();

// Big-endian cells as one number: (first << 32) | second for a count of 2, else the first
// cell alone. Reads at least the first cell; the cells need no alignment.
uint64_t read_cells_u64(const uint32_t* cells, uint32_t count);
}

#if ZARVO_IMAGE
#pragma GCC visibility pop
#endif

#endif
