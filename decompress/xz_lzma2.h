// LZMA2: the chunk layer over LZMA inside one .xz block.
#ifndef ZARVO_DECOMPRESS_XZ_LZMA2_H
#define ZARVO_DECOMPRESS_XZ_LZMA2_H

#include <cstdint>

#include "decompress/xz_lzma.h"
#include "decompress/xz_status.h"

namespace xz {

struct lzma2_decoder {
  uint32_t dictionary_size;
  uint32_t need_dictionary_reset;  // before the first chunk of a block
  uint32_t need_properties;        // after every dictionary reset
  lzma_decoder lzma;
};

// Dictionary size of an LZMA2 properties byte 0..39: 2 or 3 times a power of two, 4 KiB to 3 GiB.
uint32_t lzma2_dictionary_size(uint8_t property);

// Prepares the decoder for a new block.
void lzma2_begin_block(lzma2_decoder& decoder, uint32_t dictionary_size);

// Decodes a block's LZMA2 data, from input up to and including its end byte, into output.
// At most input_size bytes are read and at most output_size written; on success
// input_used and output_used tell how many were.
status lzma2_decode_block(lzma2_decoder& decoder, const uint8_t* input, uint32_t input_size,
                          uint32_t& input_used, uint8_t* output, uint32_t output_size,
                          uint32_t& output_used);

}  // namespace xz

#endif
