// LZMA decoding of one chunk with its state held in locals. The whole chunk is in memory, so
// nothing is resumable: a read past the chunk's input or any inconsistency is a data error.
#include "decompress/xz_lzma.h"

namespace xz {

namespace {

namespace layout = lzma_layout;

constexpr uint32_t probability_bits = 11;
constexpr uint32_t probability_one = 1u << probability_bits;
constexpr uint32_t adapt_shift = 5;
constexpr uint32_t range_top = 1u << 24;
constexpr uint32_t min_match = 2;
constexpr uint32_t first_aligned_slot = 14;  // slots from here end in four aligned bits

inline uint32_t state_after_literal(uint32_t state) {
  return state < 4 ? 0 : state < 10 ? state - 3 : state - 6;
}

}  // namespace

bool lzma_set_properties(lzma_decoder& decoder, uint8_t properties) {
  if (properties >= 9 * 5 * 5) return false;
  uint32_t lc = properties % 9u;
  uint32_t rest = properties / 9u;
  uint32_t lp = rest % 5u;
  uint32_t pb = rest / 5u;
  if (lc + lp > 4) return false;
  decoder.literal_context_bits = lc;
  decoder.literal_pos_mask = (1u << lp) - 1;
  decoder.pos_mask = (1u << pb) - 1;
  return true;
}

void lzma_reset_state(lzma_decoder& decoder) {
  decoder.state = 0;
  decoder.rep0 = decoder.rep1 = decoder.rep2 = decoder.rep3 = 0;
  // Only the literal coders that lc and lp can select are ever read.
  uint32_t literal_coders = (decoder.literal_pos_mask + 1) << decoder.literal_context_bits;
  uint32_t used = layout::literal + layout::literal_coder_size * literal_coders;
  for (uint32_t i = 0; i < used; ++i) decoder.probabilities[i] = probability_one / 2;
}

// The range decoder normalises after every bit, as the encoder does, so that a chunk ends
// exactly at its last input byte.
#define RC_NORMALIZE()                           \
  do {                                           \
    if (range < range_top) {                     \
      if (in == in_end) goto corrupt;            \
      range <<= 8;                               \
      code = (code << 8) | *in++;                \
    }                                            \
  } while (0)

// One adaptive bit; the expression's value is the bit.
#define RC_BIT(prob_pointer)                                                   \
  ({                                                                           \
    uint16_t* p_ = (prob_pointer);                                             \
    uint32_t v_ = *p_;                                                         \
    uint32_t bound_ = (range >> probability_bits) * v_;                        \
    uint32_t bit_;                                                             \
    if (code < bound_) {                                                       \
      range = bound_;                                                          \
      *p_ = static_cast<uint16_t>(v_ + ((probability_one - v_) >> adapt_shift)); \
      bit_ = 0;                                                                \
    } else {                                                                   \
      range -= bound_;                                                         \
      code -= bound_;                                                          \
      *p_ = static_cast<uint16_t>(v_ - (v_ >> adapt_shift));                   \
      bit_ = 1;                                                                \
    }                                                                          \
    RC_NORMALIZE();                                                            \
    bit_;                                                                      \
  })

// A bit tree of the given depth, most significant bit first; value in [0, 1 << bits).
#define RC_TREE(base_pointer, bits)                                  \
  ({                                                                 \
    uint16_t* t_ = (base_pointer);                                   \
    uint32_t s_ = 1;                                                 \
    _Pragma("GCC unroll 8")                                          \
    for (uint32_t n_ = 0; n_ < (bits); ++n_) s_ = (s_ << 1) | RC_BIT(t_ + s_); \
    s_ - (1u << (bits));                                             \
  })

// A match or repeat length, at least two.
#define RC_LENGTH(length_base)                                                         \
  ({                                                                                   \
    uint16_t* l_ = (length_base);                                                      \
    uint32_t length_;                                                                  \
    if (RC_BIT(l_) == 0) {                                                             \
      length_ = min_match + RC_TREE(l_ + 2 + pos_state * 8, 3);                        \
    } else if (RC_BIT(l_ + 1) == 0) {                                                  \
      length_ = min_match + 8 + RC_TREE(l_ + 2 + layout::max_pos_states * 8 + pos_state * 8, 3); \
    } else {                                                                           \
      length_ = min_match + 16 + RC_TREE(l_ + 2 + 2 * layout::max_pos_states * 8, 8);  \
    }                                                                                  \
    length_;                                                                           \
  })

status lzma_decode_chunk(lzma_decoder& decoder, const uint8_t* input, uint32_t input_size,
                         uint8_t* dictionary, uint32_t position, uint32_t end,
                         uint32_t dictionary_size) {
  if (input_size < 5 || input[0] != 0) return status::data_error;
  const uint8_t* in = input + 5;
  const uint8_t* const in_end = input + input_size;
  uint32_t range = 0xffffffffu;
  uint32_t code = uint32_t{input[1]} << 24 | uint32_t{input[2]} << 16 | uint32_t{input[3]} << 8 | input[4];

  uint16_t* const probs = decoder.probabilities;
  uint32_t state = decoder.state;
  uint32_t rep0 = decoder.rep0, rep1 = decoder.rep1, rep2 = decoder.rep2, rep3 = decoder.rep3;
  const uint32_t lc = decoder.literal_context_bits;
  const uint32_t literal_pos_mask = decoder.literal_pos_mask;
  const uint32_t pos_mask = decoder.pos_mask;
  uint32_t pos = position;

  while (pos < end) {
    const uint32_t pos_state = pos & pos_mask;
    if (RC_BIT(probs + layout::is_match + state * layout::max_pos_states + pos_state) == 0) {
      uint32_t previous = pos != 0 ? dictionary[pos - 1] : 0;
      uint16_t* coder = probs + layout::literal +
                        layout::literal_coder_size *
                            (((pos & literal_pos_mask) << lc) + (previous >> (8 - lc)));
      uint32_t symbol = 1;
      if (state < layout::literal_states) {
#pragma GCC unroll 8
        for (int n = 0; n < 8; ++n) symbol = (symbol << 1) | RC_BIT(coder + symbol);
      } else {
        // After a match the byte at rep0 steers the coder until the first differing bit.
        if (rep0 >= pos) goto corrupt;
        uint32_t match_byte = dictionary[pos - rep0 - 1];
        uint32_t offset = 0x100;
#pragma GCC unroll 8
        for (int n = 0; n < 8; ++n) {
          match_byte <<= 1;
          uint32_t match_bit = match_byte & offset;
          uint32_t bit = RC_BIT(coder + offset + match_bit + symbol);
          symbol = (symbol << 1) | bit;
          offset &= bit != 0 ? match_bit : ~match_bit;
        }
      }
      dictionary[pos++] = static_cast<uint8_t>(symbol);
      state = state_after_literal(state);
      continue;
    }

    uint32_t length;
    if (RC_BIT(probs + layout::is_rep + state) == 0) {
      // A new match: length, then distance by slot.
      length = RC_LENGTH(probs + layout::match_length);
      state = state < layout::literal_states ? 7 : 10;
      uint32_t length_state = length - min_match < 3 ? length - min_match : 3;
      uint32_t slot = RC_TREE(probs + layout::dist_slot + length_state * 64, 6);
      uint32_t distance;
      if (slot < 4) {
        distance = slot;
      } else {
        uint32_t direct_bits = (slot >> 1) - 1;
        distance = (2 | (slot & 1)) << direct_bits;
        if (slot < first_aligned_slot) {
          uint16_t* reverse = probs + layout::dist_special + distance - slot - 1;
          uint32_t index = 1;
          for (uint32_t n = 0; n < direct_bits; ++n) {
            uint32_t bit = RC_BIT(reverse + index);
            index = (index << 1) | bit;
            distance |= bit << n;
          }
        } else {
          uint32_t direct = 0;
          for (uint32_t n = 0; n < direct_bits - 4; ++n) {
            range >>= 1;
            code -= range;
            uint32_t mask = 0u - (code >> 31);  // all ones when the bit is 0
            code += range & mask;
            direct = (direct << 1) + (mask + 1);
            RC_NORMALIZE();
          }
          distance += direct << 4;
          uint32_t index = 1;
#pragma GCC unroll 4
          for (uint32_t n = 0; n < 4; ++n) {
            uint32_t bit = RC_BIT(probs + layout::dist_align + index);
            index = (index << 1) | bit;
            distance |= bit << n;
          }
        }
      }
      rep3 = rep2;
      rep2 = rep1;
      rep1 = rep0;
      rep0 = distance;  // the end marker (all ones) fails the distance test below
    } else {
      if (RC_BIT(probs + layout::is_rep0 + state) == 0) {
        if (RC_BIT(probs + layout::is_rep0_long + state * layout::max_pos_states + pos_state) == 0) {
          // Short repeat: one byte from rep0.
          if (rep0 >= pos || rep0 >= dictionary_size) goto corrupt;
          state = state < layout::literal_states ? 9 : 11;
          dictionary[pos] = dictionary[pos - rep0 - 1];
          ++pos;
          continue;
        }
      } else {
        uint32_t distance;
        if (RC_BIT(probs + layout::is_rep1 + state) == 0) {
          distance = rep1;
        } else {
          if (RC_BIT(probs + layout::is_rep2 + state) == 0) {
            distance = rep2;
          } else {
            distance = rep3;
            rep3 = rep2;
          }
          rep2 = rep1;
        }
        rep1 = rep0;
        rep0 = distance;
      }
      length = RC_LENGTH(probs + layout::rep_length);
      state = state < layout::literal_states ? 8 : 11;
    }

    // Copy the match; it must lie inside the dictionary and end inside the chunk.
    if (rep0 >= pos || rep0 >= dictionary_size || length > end - pos) goto corrupt;
    {
      uint8_t* to = dictionary + pos;
      const uint8_t* from = to - rep0 - 1;
      pos += length;
#if defined(__x86_64__) || defined(__aarch64__) || defined(__ARM_FEATURE_UNALIGNED)
      // Eight bytes at a time when the source stays eight bytes behind; the last step may
      // write up to seven bytes past the match, still inside the chunk, which later fills them.
      if (rep0 >= 7 && end - pos >= 8) {
        uint8_t* const stop = dictionary + pos;
        do {
          uint64_t piece;
          __builtin_memcpy(&piece, from, 8);
          __builtin_memcpy(to, &piece, 8);
          to += 8;
          from += 8;
        } while (to < stop);
        continue;
      }
#endif
      do {
        *to++ = *from++;
      } while (--length != 0);
    }
  }

  // The encoder flushes its low value completely: a finished chunk ends with code 0 and
  // every input byte used.
  if (in != in_end || code != 0) goto corrupt;
  decoder.state = state;
  decoder.rep0 = rep0;
  decoder.rep1 = rep1;
  decoder.rep2 = rep2;
  decoder.rep3 = rep3;
  return status::ok;

corrupt:
  return status::data_error;
}

#undef RC_LENGTH
#undef RC_TREE
#undef RC_BIT
#undef RC_NORMALIZE

}  // namespace xz
