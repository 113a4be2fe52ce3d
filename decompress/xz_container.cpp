// The .xz container of the first stream of a buffer, decoded in one pass:
//   stream header: magic FD 37 7A 58 5A 00, flags (0, check type), CRC-32 of the flags
//   blocks: header (size, flags, optional sizes, filter flags, padding, CRC-32), LZMA2 data,
//           padding to four bytes, check value
//   index: 0x00, record count, (unpadded size, uncompressed size) per block, padding, CRC-32
//   footer: CRC-32, backward size, flags, "YZ"
// Nothing after the footer is read.
#include "decompress/xz_container.h"

#include "decompress/decompress.h"
#include "decompress/globals.h"
#include "decompress/xz_arm_filter.h"
#include "decompress/xz_crc32.h"

namespace xz {

#if ZARVO_IMAGE
// Decodes one .xz stream in a single forward walk over the input. decode_stream fills the CRC
// table, takes three heap blocks and passes control to run_stream, which reads the header, then
// blocks until a zero byte, then the index and footer. stream_state carries the input and output
// positions from step to step, counted from the start of the run. Decoded blocks are folded into
// one index_tally and the index entries into another, so the two can be compared without keeping a
// list. A status other than ok ends the walk and becomes the callback's message.
static_assert(decoder_peak_heap_bytes <= 29720, "the decoder must fit its share of the heap");
#endif

namespace {

constexpr uint32_t stream_header_size = 12;
constexpr uint32_t stream_footer_size = 12;
constexpr uint8_t filter_arm = 0x07;
constexpr uint8_t filter_lzma2 = 0x21;
// In the .xz format 39 means a 3 GiB dictionary; 40, 4 GiB minus one byte, is refused as
// unsupported.
constexpr uint8_t max_dictionary_property = 39;

uint32_t read_le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// A variable-length integer of at most nine bytes, minimally encoded, ending before limit.
bool read_vli(const uint8_t* data, uint32_t& pos, uint32_t limit, uint64_t& value) {
  value = 0;
  for (uint32_t i = 0; i < 9; ++i) {
    if (pos >= limit) return false;
    uint8_t byte = data[pos++];
    // Seven bits per byte, lowest group first: 0x80 0x01 gives 0 | 1 << 7 = 128.
    value |= uint64_t{byte & 0x7fu} << (7 * i);
    // A last byte of zero after the first adds nothing, so 0x80 0x00 fails while a lone 0x00 is
    // the number 0.
    if ((byte & 0x80) == 0) return byte != 0 || i == 0;
  }
  return false;
}

// Feeds the previous hash into the next CRC, so record_hash depends on the order of the records as
// well as on their values.
void tally_record(index_tally& tally, const uint32_t* crc_table, uint64_t unpadded,
                  uint64_t uncompressed) {
  uint8_t record[16];
  for (int i = 0; i < 8; ++i) {
    record[i] = static_cast<uint8_t>(unpadded >> (8 * i));
    record[8 + i] = static_cast<uint8_t>(uncompressed >> (8 * i));
  }
  tally.record_hash = crc32(crc_table, record, sizeof record, tally.record_hash);
  tally.unpadded_sum += unpadded;
  tally.uncompressed_sum += uncompressed;
  tally.records += 1;
}

struct decoder_blocks {
  stream_state* stream;
  index_tally* tally;
  lzma2_decoder* lzma2;
};

// All three or none: a failed heap_alloc is not counted as live, so only the blocks taken before
// it are released.
bool create_decoder(decoder_blocks& blocks) {
  blocks.stream = static_cast<stream_state*>(heap_alloc(sizeof(stream_state)));
  if (blocks.stream == nullptr) return false;
  blocks.tally = static_cast<index_tally*>(heap_alloc(sizeof(index_tally)));
  if (blocks.tally == nullptr) {
    heap_release(blocks.stream);
    return false;
  }
  blocks.lzma2 = static_cast<lzma2_decoder*>(heap_alloc(sizeof(lzma2_decoder)));
  if (blocks.lzma2 == nullptr) {
    heap_release(blocks.tally);
    heap_release(blocks.stream);
    return false;
  }
  return true;
}

// heap_release only counts down and resets the heap when the count reaches zero, so each block
// must be released exactly once.
void end_decoder(decoder_blocks& blocks) {
  heap_release(blocks.lzma2);
  heap_release(blocks.tally);
  heap_release(blocks.stream);
}

status read_stream_header(stream_state& stream, const uint32_t* crc_table, const uint8_t* input,
                          uint32_t input_size) {
  static constexpr uint8_t magic[6] = {0xfd, '7', 'z', 'X', 'Z', 0x00};
  // The magic comes first, as far as the input goes; a right start cut short is corrupt.
  for (uint32_t i = 0; i < sizeof magic && i < input_size; ++i) {
    if (input[i] != magic[i]) return status::format_error;
  }
  // FD 37 00 is thus a format error, while FD 37 7A alone, or an empty input, gets here and is
  // corrupt.
  if (input_size < stream_header_size) return status::data_error;
  if (crc32(crc_table, input + 6, 2) != read_le32(input + 8)) return status::data_error;
  if (input[6] != 0 || input[7] > 1) return status::options_error;
  stream.check_type = input[7];
  stream.check_size = input[7] == 1 ? 4 : 0;
  stream.input_pos = stream_header_size;
  stream.output_pos = 0;
  return status::ok;
}

// One block, its header byte at stream.input_pos already known to be non-zero.
status decode_block(stream_state& stream, index_tally& tally, lzma2_decoder& lzma2,
                    const uint32_t* crc_table, const uint8_t* input, uint32_t input_size,
                    uint8_t* output, uint32_t output_limit) {
  const uint8_t* header = input + stream.input_pos;
  // A size byte of 2 means (2 + 1) * 4 = 12 bytes, CRC included; the smallest, 1, gives 8.
  // Comparing with the bytes left avoids a sum that could wrap.
  uint32_t header_size = (uint32_t{header[0]} + 1) * 4;
  if (header_size > input_size - stream.input_pos) return status::data_error;
  const uint32_t fields_end = header_size - 4;
  if (crc32(crc_table, header, fields_end) != read_le32(header + fields_end)) {
    return status::data_error;
  }
  uint8_t flags = header[1];
  if ((flags & 0x3e) != 0) return status::options_error;  // three or four filters, reserved bits

  // Relative to the header, not the input. It never passes fields_end, so the subtractions below
  // cannot wrap and no field is read from the CRC.
  uint32_t pos = 2;
  uint64_t declared_compressed = 0;
  uint64_t declared_uncompressed = 0;
  bool has_compressed = (flags & 0x40) != 0;
  bool has_uncompressed = (flags & 0x80) != 0;
  if (has_compressed && !read_vli(header, pos, fields_end, declared_compressed)) return status::data_error;
  if (has_uncompressed && !read_vli(header, pos, fields_end, declared_uncompressed)) return status::data_error;

  bool arm_filter = (flags & 0x01) != 0;
  if (arm_filter) {
    if (fields_end - pos < 2) return status::options_error;
    // The second byte is the length of the filter's properties: 0 means no start offset, the one
    // case arm_filter_decode covers.
    if (header[pos] != filter_arm || header[pos + 1] != 0) return status::options_error;
    pos += 2;
  }
  if (fields_end - pos < 2) return status::data_error;
  if (header[pos] != filter_lzma2 || header[pos + 1] != 1) return status::options_error;
  pos += 2;
  if (fields_end - pos < 1) return status::data_error;
  uint8_t dictionary_property = header[pos++];
  if (dictionary_property > max_dictionary_property) return status::options_error;
  for (; pos < fields_end; ++pos) {
    if (header[pos] != 0) return status::options_error;
  }
  stream.input_pos += header_size;

  // The data may use neither more input than the header declares nor more output than the
  // header declares or the bound allows.
  uint32_t input_room = input_size - stream.input_pos;
  // Compared in 64 bits before the cast: a declared 2^32 + 5 leaves the room alone instead of
  // shrinking it to 5.
  if (has_compressed && declared_compressed < input_room) input_room = static_cast<uint32_t>(declared_compressed);
  uint32_t output_room = output_limit - stream.output_pos;
  if (has_uncompressed && declared_uncompressed < output_room) output_room = static_cast<uint32_t>(declared_uncompressed);

  uint8_t* block_output = output + stream.output_pos;
  uint32_t compressed = 0;
  uint32_t uncompressed = 0;
  lzma2_begin_block(lzma2, lzma2_dictionary_size(dictionary_property));
  status s = lzma2_decode_block(lzma2, input + stream.input_pos, input_room, compressed,
                                block_output, output_room, uncompressed);
  if (s != status::ok) return s;
  // The room only capped the sizes; a block that ends short of a declared size is caught here.
  if (has_compressed && declared_compressed != compressed) return status::data_error;
  if (has_uncompressed && declared_uncompressed != uncompressed) return status::data_error;
  stream.input_pos += compressed;
  stream.output_pos += uncompressed;

  // Must come before the check value, which covers the data as it was before the encoder's filter.
  if (arm_filter) arm_filter_decode(block_output, uncompressed);

  // The headers and check value are multiples of four, so only the compressed size matters: 5
  // bytes of data are followed by 3 zero bytes.
  while ((stream.input_pos & 3) != 0) {
    if (stream.input_pos == input_size || input[stream.input_pos] != 0) return status::data_error;
    ++stream.input_pos;
  }
  if (stream.check_size != 0) {
    if (input_size - stream.input_pos < 4) return status::data_error;
    if (crc32(crc_table, block_output, uncompressed) != read_le32(input + stream.input_pos)) {
      return status::data_error;
    }
    stream.input_pos += 4;
  }
  // Padding is left out, as in the index: a 12-byte header, 5 data bytes and a 4-byte check give
  // 21.
  tally_record(tally, crc_table, uint64_t{header_size} + compressed + stream.check_size, uncompressed);
  return status::ok;
}

// The index, at stream.input_pos (its indicator byte 0x00 already seen), then the footer.
status read_index_and_footer(stream_state& stream, const index_tally& blocks,
                             const uint32_t* crc_table, const uint8_t* input, uint32_t input_size) {
  const uint32_t index_start = stream.input_pos;
  uint32_t pos = index_start + 1;
  uint64_t records = 0;
  if (!read_vli(input, pos, input_size, records)) return status::data_error;
  // Tested before the loop, which then runs once per decoded block, however large a count the
  // input claims.
  if (records != blocks.records) return status::data_error;
  index_tally listed{0, 0, 0, 0};
  for (uint32_t i = 0; i < blocks.records; ++i) {
    uint64_t unpadded = 0;
    uint64_t uncompressed = 0;
    if (!read_vli(input, pos, input_size, unpadded)) return status::data_error;
    if (!read_vli(input, pos, input_size, uncompressed)) return status::data_error;
    tally_record(listed, crc_table, unpadded, uncompressed);
  }
  while ((pos & 3) != 0) {
    if (pos == input_size || input[pos] != 0) return status::data_error;
    ++pos;
  }
  if (input_size - pos < 4) return status::data_error;
  if (crc32(crc_table, input + index_start, pos - index_start) != read_le32(input + pos)) {
    return status::data_error;
  }
  pos += 4;
  // Two blocks listed in swapped order leave the count and both sums equal; record_hash tells them
  // apart.
  if (listed.records != blocks.records || listed.unpadded_sum != blocks.unpadded_sum ||
      listed.uncompressed_sum != blocks.uncompressed_sum || listed.record_hash != blocks.record_hash) {
    return status::data_error;
  }

  if (input_size - pos < stream_footer_size) return status::data_error;
  const uint8_t* footer = input + pos;
  if (crc32(crc_table, footer + 4, 6) != read_le32(footer)) return status::data_error;
  uint32_t index_size = pos - index_start;
  // The footer stores the index length, CRC included, in words less one: one record with one-byte
  // sizes takes 4 + 4 = 8 bytes, stored as 1.
  if (read_le32(footer + 4) != index_size / 4 - 1) return status::data_error;
  if (footer[8] != 0 || footer[9] != stream.check_type) return status::data_error;
  if (footer[10] != 'Y' || footer[11] != 'Z') return status::data_error;
  stream.input_pos = pos + stream_footer_size;
  return status::ok;
}

status run_stream(const decoder_blocks& blocks, const uint32_t* crc_table, const uint8_t* input,
                  uint32_t input_size, uint8_t* output, uint32_t output_limit) {
  stream_state& stream = *blocks.stream;
  index_tally& tally = *blocks.tally;
  // heap_alloc does not clear memory, so the tally is zeroed here; read_stream_header sets
  // stream's fields once the header passes.
  tally = index_tally{0, 0, 0, 0};
  status s = read_stream_header(stream, crc_table, input, input_size);
  if (s != status::ok) return s;
  for (;;) {
    if (stream.input_pos == input_size) return status::data_error;
    // A block's size byte is never zero, so zero marks the index; a stream without blocks arrives
    // here at once.
    if (input[stream.input_pos] == 0x00) break;
    s = decode_block(stream, tally, *blocks.lzma2, crc_table, input, input_size, output, output_limit);
    if (s != status::ok) return s;
  }
  return read_index_and_footer(stream, tally, crc_table, input, input_size);
}

}  // namespace

status decode_stream(xz_io_record& io) {
  // Keeps the two subtractions below from wrapping to huge sizes.
  if (io.input_position > io.input_size || io.output_position > io.output_size) return status::data_error;
  uint32_t* crc_table = decompressor::crc32_table();
  crc32_fill_table(crc_table);
  decoder_blocks blocks;
  if (!create_decoder(blocks)) return status::memory_error;
  const uint32_t input_size = io.input_size - io.input_position;
  const uint32_t output_room = io.output_size - io.output_position;
  const status outcome = run_stream(blocks, crc_table, io.input + io.input_position, input_size,
                                    io.output + io.output_position, output_room);
  // stream_state must be read before end_decoder gives it back. On failure io keeps its positions,
  // though output may already have been written.
  if (outcome == status::ok) {
    io.input_position += blocks.stream->input_pos;
    io.output_position += blocks.stream->output_pos;
  }
  end_decoder(blocks);
  return outcome;
}

// An if chain, not a switch: a switch over constants may become a table of pointers, which
// the image cannot hold.
const char* outcome_message(status outcome) {
  if (outcome == status::ok) return nullptr;
  if (outcome == status::format_error) return "Input is not in the XZ format (wrong magic bytes)";
  if (outcome == status::options_error) {
    return "Input was encoded with settings that are not supported by this XZ decoder";
  }
  if (outcome == status::data_error) return "XZ-compressed data is corrupt";
  if (outcome == status::memory_error) return "XZ decompressor ran out of memory";
  return "Bug in the XZ decompressor";
}

}  // namespace xz

extern "C" int32_t decode_xz_bounded(const uint8_t* input, uint32_t input_size, uint8_t* output,
                                     uint32_t output_limit, xz_error_callback on_error) {
  xz_io_record io{input, 0, input_size, output, 0, output_limit};
  const char* message = xz::outcome_message(xz::decode_stream(io));
  if (message == nullptr) return 0;
  on_error(message);
  return -1;
}

extern "C" int32_t decode_xz_in_memory(const uint8_t* input, uint32_t input_size, uint8_t* output,
                                       xz_error_callback on_error) {
  // The largest limit the type holds, so in effect no bound: the caller must provide room for the
  // whole decoded stream.
  return decode_xz_bounded(input, input_size, output, 0xffffffffu, on_error);
}
