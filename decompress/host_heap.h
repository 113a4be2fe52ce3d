// Host runs of the decoder (tool, tests, fuzzer, benchmark): a real heap region below 4 GiB,
// where the image's 32-bit heap variables can address it, and the heap's high-water mark.
#ifndef ZARVO_DECOMPRESS_HOST_HEAP_H
#define ZARVO_DECOMPRESS_HOST_HEAP_H

#include <cstdint>

#include "image/layout.h"

namespace decompressor {

// Maps a region of size bytes below 4 GiB (once per size, kept for the process), and
// installs it as an empty heap: heap_base at its start (plus misalign bytes), heap_limit at its
// end, heap_next and heap_live_count 0. Null when no such memory can be had.
uint8_t* install_host_heap(uint32_t size = DECOMPRESSION_HEAP_SIZE, uint32_t misalign = 0);

// Highest heap_next - heap_base that a successful heap_alloc reached since the last reset.
uint32_t heap_high_water();
void reset_heap_high_water();

}  // namespace decompressor

#endif
