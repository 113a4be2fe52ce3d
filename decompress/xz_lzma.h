// The LZMA range decoder and model, as LZMA2 chunks use them: one call decodes one chunk,
// whose compressed and uncompressed sizes are known, straight into the output buffer, which
// is also the dictionary.
#ifndef ZARVO_DECOMPRESS_XZ_LZMA_H
#define ZARVO_DECOMPRESS_XZ_LZMA_H

#include <cstdint>

#include "decompress/xz_status.h"

namespace xz {

// Probability array layout: every adaptive bit of the model, 11-bit values.
namespace lzma_layout {
constexpr uint32_t states = 12;
constexpr uint32_t literal_states = 7;  // states below this follow a literal
constexpr uint32_t max_pos_states = 16;  // pb <= 4
constexpr uint32_t length_probs = 2 + 2 * max_pos_states * 8 + 256;  // choices, low, mid, high

constexpr uint32_t is_match = 0;
constexpr uint32_t is_rep = is_match + states * max_pos_states;
constexpr uint32_t is_rep0 = is_rep + states;
constexpr uint32_t is_rep1 = is_rep0 + states;
constexpr uint32_t is_rep2 = is_rep1 + states;
constexpr uint32_t is_rep0_long = is_rep2 + states;
constexpr uint32_t dist_slot = is_rep0_long + states * max_pos_states;  // 4 length states x 64
constexpr uint32_t dist_special = dist_slot + 4 * 64;                    // slots 4..13, 114 bits
constexpr uint32_t dist_align = dist_special + 114;
constexpr uint32_t match_length = dist_align + 16;
constexpr uint32_t rep_length = match_length + length_probs;
constexpr uint32_t literal = rep_length + length_probs;
constexpr uint32_t literal_coder_size = 0x300;
constexpr uint32_t max_literal_coders = 16;  // lc + lp <= 4
constexpr uint32_t count = literal + literal_coder_size * max_literal_coders;
}  // namespace lzma_layout

struct lzma_decoder {
  uint32_t state;
  uint32_t rep0, rep1, rep2, rep3;  // distances minus one
  uint32_t literal_context_bits;    // lc
  uint32_t literal_pos_mask;        // (1 << lp) - 1
  uint32_t pos_mask;                // (1 << pb) - 1
  uint16_t probabilities[lzma_layout::count];
};

// Takes an LZMA properties byte (lc, lp, pb); false when it is above 224 or lc + lp > 4.
bool lzma_set_properties(lzma_decoder& decoder, uint8_t properties);

// State reset: fresh probabilities, state and distances. Properties must be set.
void lzma_reset_state(lzma_decoder& decoder);

// Decodes one chunk. dictionary is the output byte where the dictionary starts (its last
// reset); the chunk fills [dictionary + position, dictionary + end). Matches may reach back at
// most dictionary_size bytes and never before the dictionary start. The chunk must use exactly
// input_size bytes of input and leave the range decoder finished.
status lzma_decode_chunk(lzma_decoder& decoder, const uint8_t* input, uint32_t input_size,
                         uint8_t* dictionary, uint32_t position, uint32_t end,
                         uint32_t dictionary_size);

}  // namespace xz

#endif
