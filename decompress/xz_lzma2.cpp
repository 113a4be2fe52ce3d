// LZMA2 chunks. Control byte:
//   0x00        end of the data
//   0x01, 0x02  uncompressed chunk with or without a dictionary reset; 16-bit size - 1
//   0x80-0xff   LZMA chunk: bits 0-4 are bits 16-20 of the uncompressed size - 1, bits 5-6 the
//               reset (0 none, 1 state, 2 state and new properties, 3 all and dictionary),
//               then 16 bits of uncompressed size - 1, 16 bits of compressed size - 1 and,
//               with new properties, the properties byte.
// The dictionary is the output itself, so a dictionary reset only moves its start.
#include "decompress/xz_lzma2.h"

namespace xz {

uint32_t lzma2_dictionary_size(uint8_t property) {
  return (2u | (property & 1u)) << (property / 2u + 11u);
}

void lzma2_begin_block(lzma2_decoder& decoder, uint32_t dictionary_size) {
  decoder.dictionary_size = dictionary_size;
  decoder.need_dictionary_reset = 1;
  decoder.need_properties = 1;
}

static uint32_t read_be16(const uint8_t* p) { return uint32_t{p[0]} << 8 | p[1]; }

status lzma2_decode_block(lzma2_decoder& decoder, const uint8_t* input, uint32_t input_size,
                          uint32_t& input_used, uint8_t* output, uint32_t output_size,
                          uint32_t& output_used) {
  uint32_t in_pos = 0;
  uint32_t out_pos = 0;
  uint32_t dictionary_start = 0;
  for (;;) {
    if (in_pos == input_size) return status::data_error;
    uint32_t control = input[in_pos++];
    if (control == 0x00) break;

    if (control < 0x80) {
      if (control > 0x02) return status::data_error;
      if (control == 0x01) {
        dictionary_start = out_pos;
        decoder.need_dictionary_reset = 0;
        decoder.need_properties = 1;
      } else if (decoder.need_dictionary_reset != 0) {
        return status::data_error;
      }
      if (input_size - in_pos < 2) return status::data_error;
      uint32_t size = read_be16(input + in_pos) + 1;
      in_pos += 2;
      if (size > input_size - in_pos || size > output_size - out_pos) return status::data_error;
      __builtin_memcpy(output + out_pos, input + in_pos, size);
      in_pos += size;
      out_pos += size;
      continue;
    }

    uint32_t reset = (control >> 5) & 3;
    if (reset == 3) {
      dictionary_start = out_pos;
      decoder.need_dictionary_reset = 0;
    } else if (decoder.need_dictionary_reset != 0) {
      return status::data_error;
    }
    uint32_t header_size = reset >= 2 ? 5 : 4;
    if (input_size - in_pos < header_size) return status::data_error;
    uint32_t unpacked = ((control & 0x1f) << 16) + read_be16(input + in_pos) + 1;
    uint32_t packed = read_be16(input + in_pos + 2) + 1;
    if (reset >= 2) {
      if (!lzma_set_properties(decoder.lzma, input[in_pos + 4])) return status::data_error;
      decoder.need_properties = 0;
    } else if (decoder.need_properties != 0) {
      return status::data_error;
    }
    in_pos += header_size;
    if (reset >= 1) lzma_reset_state(decoder.lzma);
    if (packed > input_size - in_pos || unpacked > output_size - out_pos) return status::data_error;

    uint32_t position = out_pos - dictionary_start;
    status s = lzma_decode_chunk(decoder.lzma, input + in_pos, packed, output + dictionary_start,
                                 position, position + unpacked, decoder.dictionary_size);
    if (s != status::ok) return s;
    in_pos += packed;
    out_pos += unpacked;
  }
  input_used = in_pos;
  output_used = out_pos;
  return status::ok;
}

}  // namespace xz
