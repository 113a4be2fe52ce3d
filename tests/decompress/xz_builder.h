// Builds .xz streams for the decoder tests: liblzma encodes the LZMA2 data (and, for the
// round trips, whole streams), or lzma_symbol_encoder writes LZMA data symbol by symbol; the
// container around it is written here, field by field, so that a test can damage any one field
// and keep every CRC-32 right.
#ifndef ZARVO_TESTS_DECOMPRESS_XZ_BUILDER_H
#define ZARVO_TESTS_DECOMPRESS_XZ_BUILDER_H

#include <lzma.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace xz_test {

using bytes = std::vector<uint8_t>;

// The payload kinds of the tests: random, text-like and ARM-code-like data.
bytes random_bytes(size_t size, uint32_t seed);
bytes text_bytes(size_t size, uint32_t seed);
bytes arm_code_bytes(size_t size, uint32_t seed);

struct lzma2_settings {
  uint32_t preset = 6;
  uint32_t dict_size = 0;  // 0: the preset's
  int lc = -1, lp = -1, pb = -1;  // -1: the preset's
};

// A whole stream by liblzma's own encoder.
bytes liblzma_stream(const bytes& data, bool arm_filter, lzma_check check, const lzma2_settings& s = {});

// Raw LZMA2 data (with the ARM filter in front when asked) as a block carries it.
bytes raw_lzma2(const bytes& data, bool arm_filter, const lzma2_settings& s = {});

// data as liblzma's ARM branch filter encodes it (start offset 0): what LZMA2 stores in a block
// with the filter, for LZMA2 data put together by hand.
bytes arm_filtered(const bytes& data);

// An LZMA encoder of exactly the symbols it is given, without a match finder: for data that
// liblzma's encoder never makes, such as symbols that cost the decoder the most input. It keeps
// the model as the LZMA format defines it (lc, lp and pb as given, probabilities fresh) and the
// decoded bytes, which matches copy from and matched literals read.
struct lzma_symbol_encoder {
  lzma_symbol_encoder(uint32_t lc, uint32_t lp, uint32_t pb);

  void literal(uint8_t byte);
  void match(uint32_t length, uint32_t distance);  // a new match, distance bytes back (1: the byte before)
  void repeat(uint32_t length);                    // a match at the last distance
  void short_repeat();                             // one byte from the last distance

  // The input of the current chunk that the decoder has read when it starts the next symbol:
  // the range decoder's first five bytes and one byte for every normalisation since.
  uint32_t input_read() const { return 5 + normalisations; }
  const bytes& decoded() const { return data; }
  uint8_t properties() const { return static_cast<uint8_t>((pb * 5 + lp) * 9 + lc); }
  // Flushes the range encoder: the LZMA data of the current chunk, input_read() bytes long. The
  // model, the state and the distances go on into the next chunk, as LZMA2 chunks without a
  // reset take them over.
  bytes end_chunk();

 private:
  struct length_model {
    uint16_t choice, choice2, low[16][8], mid[16][8], high[256];
  };
  uint32_t current_pos_state() const;
  void normalise();
  void bit(uint16_t& probability, uint32_t value);
  void direct_bits(uint32_t value, uint32_t count);
  void tree(uint16_t* probabilities, uint32_t bits, uint32_t value);
  void reverse_tree(uint16_t* probabilities, uint32_t bits, uint32_t value);
  void length(length_model& model, uint32_t value);
  void copy(uint32_t count);
  void shift_low();

  uint32_t lc, lp, pb;
  uint64_t low = 0;
  uint32_t range = 0xffffffffu;
  uint8_t cache = 0;
  uint64_t cache_size = 1;
  uint32_t normalisations = 0;
  bytes packed;
  bytes data;
  uint32_t state = 0;
  uint32_t reps[4] = {0, 0, 0, 0};  // distances minus one
  uint16_t is_match[12][16], is_rep[12], is_rep0[12], is_rep0_long[12][16];
  uint16_t slot[4][64], special[115], align[16];
  length_model match_length, rep_length;
  std::vector<uint16_t> literals;
};

void put_vli(bytes& out, uint64_t value);
void put_le32(bytes& out, uint32_t value);

struct block_spec {
  bytes data;                 // uncompressed contents
  bool arm_filter = false;
  lzma2_settings lzma2;
  bool compressed_size_field = true;
  bool uncompressed_size_field = true;
  uint32_t extra_padding = 0;  // more zero bytes of header padding
  // Overrides for crafted blocks.
  std::optional<bytes> header_fields;  // everything between the size byte and the padding
  std::optional<bytes> compressed;     // the block data as stored
  std::optional<uint64_t> declared_compressed, declared_uncompressed;
  uint8_t block_padding_byte = 0;
  bool wrong_check = false;
};

struct stream_builder {
  uint8_t flags0 = 0;
  uint8_t check = 1;  // 0 none, 1 CRC32; other values only for refusals
  std::vector<block_spec> blocks;

  // Index and footer hooks, to damage them after the fact.
  std::function<void(std::vector<std::pair<uint64_t, uint64_t>>&)> edit_records;
  uint8_t index_padding_byte = 0;
  bool wrong_index_crc = false;
  bool wrong_footer_crc = false;
  bool wrong_backward_size = false;
  std::optional<std::pair<uint8_t, uint8_t>> footer_flags;
  bool wrong_footer_magic = false;
  bool wrong_header_crc = false;

  bytes build(bytes* expected_output = nullptr) const;
};

}  // namespace xz_test

#endif
