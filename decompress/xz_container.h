// The .xz container: stream header, blocks, index and footer of the first stream of a buffer.
#ifndef ZARVO_DECOMPRESS_XZ_CONTAINER_H
#define ZARVO_DECOMPRESS_XZ_CONTAINER_H

#include <cstdint>

#include "decompress/xz_lzma2.h"
#include "decompress/xz_status.h"

namespace xz {

// Where the run stands in the stream, and the stream flags.
struct stream_state {
  uint32_t input_pos;
  uint32_t output_pos;
  uint32_t check_type;  // 0 none, 1 CRC32
  uint32_t check_size;
};

// What the blocks were, to be held against the index: the number of blocks, the sums of their
// unpadded and uncompressed sizes, and a CRC-32 over every (unpadded, uncompressed) pair.
struct index_tally {
  uint64_t unpadded_sum;
  uint64_t uncompressed_sum;
  uint32_t records;
  uint32_t record_hash;
};

// All the decoder's working memory: three heap blocks, taken at creation.
constexpr uint32_t heap_block_footprint(uint32_t size) { return (size + 7) & ~7u; }
constexpr uint32_t decoder_peak_heap_bytes = heap_block_footprint(sizeof(stream_state)) +
                                             heap_block_footprint(sizeof(index_tally)) +
                                             sizeof(lzma2_decoder);

struct decode_result {
  status outcome;
  uint32_t input_used;   // up to the end of the stream footer, on success
  uint32_t output_size;  // bytes written, on success
};

// Decodes the first stream of input into output; writing at or past output + output_limit
// counts as data error. Fills the CRC-32 table first and takes and returns its heap blocks.
decode_result decode_stream(const uint8_t* input, uint32_t input_size, uint8_t* output,
                            uint32_t output_limit);

// The message for an outcome other than success.
const char* outcome_message(status outcome);

}  // namespace xz

#endif
