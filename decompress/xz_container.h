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

}  // namespace xz

// One decoding request: the input and output buffers with their positions. The positions start
// at 0; after a successful run they stand at the end of the stream's footer and at the end of the
// decoded data. Writing at or past output_size counts as corrupt data.
struct xz_io_record {
  const uint8_t* input;
  uint32_t input_position;
  uint32_t input_size;
  uint8_t* output;
  uint32_t output_position;
  uint32_t output_size;
};
static_assert(sizeof(void*) != 4 || sizeof(xz_io_record) == 24, "six words on a 32-bit target");

namespace xz {

// Decodes the first stream of io's input into its output. Fills the CRC-32 table first and
// takes and returns its heap blocks.
status decode_stream(xz_io_record& io);

// The message for an outcome other than success.
const char* outcome_message(status outcome);

}  // namespace xz

#endif
