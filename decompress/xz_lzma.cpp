// LZMA decoding of one chunk. The whole chunk is in memory, so nothing is resumable: a read
// past the chunk's input or any inconsistency is a data error.
//
// The symbols are decoded by one routine, instantiated twice. The fast instance runs while
// at least a whole symbol's worth of input (fast_symbol_input) and of output
// (fast_symbol_output) remain, so it tests its bounds once per symbol; the careful instance
// decodes the rest of the chunk and tests every input byte and every match length. Both test
// the data alike.
//
// Distances are tested once, when a match decodes them: a new distance must lie below the
// position and below the dictionary size. Every distance kept in rep0..rep3 has passed that
// test or is the 0 of a state reset, and positions only grow until the next dictionary reset
// (which comes with a state reset), so a repeated distance needs only a position above 0.
#include "decompress/xz_lzma.h"

namespace xz {

namespace {

namespace layout = lzma_layout;

constexpr uint32_t probability_bits = 11;
constexpr uint32_t probability_one = 1u << probability_bits;
constexpr uint32_t adapt_shift = 5;
constexpr uint32_t range_top = 1u << 24;
constexpr uint32_t min_match = 2;
constexpr uint32_t max_match = min_match + 16 + 255;
constexpr uint32_t first_aligned_slot = 14;  // slots from here end in four aligned bits

// Every bit decode takes at most one input byte. The longest symbol is a new match: is-match,
// is-rep, two length choices and eight length bits, six slot bits and 30 distance bits.
constexpr uint32_t fast_symbol_input = 2 + 10 + 6 + 30;
// The longest match, and the seven bytes that a copy by words may write past it (host builds
// only: the image has no word copy, see the match copy below).
constexpr uint32_t fast_symbol_output = max_match + 7;

// The state after a literal, by state.
constexpr uint8_t state_after_literal[layout::states] = {0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 4, 5};

// The decoder's working values, kept in registers while the symbols are decoded.
struct chunk_run {
  uint32_t range;
  uint32_t code;
  const uint8_t* in;
  uint32_t pos;
  uint32_t state;
  uint32_t rep0;
};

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

// The bit-coder macros below belong to decode_symbols and work on its locals: they read and
// update range, code and in, RC_NORMALIZE reads careful and in_end and returns false from
// decode_symbols when the careful instance runs out of input, and RC_LENGTH reads pos_state and
// sets length.
//
// The range decoder normalises after every bit, as the encoder does, so that a chunk ends
// exactly at its last input byte. Only the careful instance tests for the end of the input.
#define RC_NORMALIZE()                              \
  do {                                              \
    if (range < range_top) {                        \
      if (careful && in == in_end) return false;    \
      range <<= 8;                                  \
      code = (code << 8) | *in++;                   \
    }                                               \
  } while (0)

// One adaptive bit: runs on_zero or on_one, the statements for the bit decoded. The new
// probability is kept as a full word until its store: a 16-bit value in between costs ARM a
// zero extension in both arms.
#define RC_BIT(prob_pointer, on_zero, on_one)                                       \
  do {                                                                              \
    uint16_t* p_ = (prob_pointer);                                                  \
    uint32_t v_ = *p_;                                                              \
    uint32_t bound_ = (range >> probability_bits) * v_;                             \
    if (code < bound_) {                                                            \
      range = bound_;                                                               \
      v_ += (probability_one - v_) >> adapt_shift;                                  \
      on_zero;                                                                      \
    } else {                                                                        \
      range -= bound_;                                                              \
      code -= bound_;                                                               \
      v_ -= v_ >> adapt_shift;                                                      \
      on_one;                                                                       \
    }                                                                               \
    *p_ = static_cast<uint16_t>(v_);                                                \
    RC_NORMALIZE();                                                                 \
  } while (0)

// One step down a bit tree, most significant bit first: symbol = symbol * 2 + bit.
#define RC_TREE_STEP(base_pointer, symbol) \
  RC_BIT((base_pointer) + (symbol), (symbol) += (symbol), (symbol) += (symbol) + 1)

// A bit tree of the given depth; its value in [0, 1 << bits) is left in result.
#define RC_TREE(base_pointer, bits, result)                                   \
  do {                                                                        \
    uint16_t* t_ = (base_pointer);                                            \
    uint32_t s_ = 1;                                                          \
    _Pragma("GCC unroll 8") for (uint32_t n_ = 0; n_ < (bits); ++n_) {        \
      RC_TREE_STEP(t_, s_);                                                   \
    }                                                                         \
    (result) = s_ - (1u << (bits));                                           \
  } while (0)

// A match or repeat length, at least two, into length.
#define RC_LENGTH(length_base)                                                               \
  do {                                                                                       \
    uint16_t* l_ = (length_base);                                                            \
    uint32_t choice_;                                                                        \
    uint32_t value_;                                                                         \
    RC_BIT(l_, choice_ = 0, choice_ = 1);                                                    \
    if (choice_ == 0) {                                                                      \
      RC_TREE(l_ + 2 + pos_state * 8, 3, value_);                                            \
      length = min_match + value_;                                                           \
    } else {                                                                                 \
      RC_BIT(l_ + 1, choice_ = 0, choice_ = 1);                                              \
      if (choice_ == 0) {                                                                    \
        RC_TREE(l_ + 2 + layout::max_pos_states * 8 + pos_state * 8, 3, value_);             \
        length = min_match + 8 + value_;                                                     \
      } else {                                                                               \
        RC_TREE(l_ + 2 + 2 * layout::max_pos_states * 8, 8, value_);                         \
        length = min_match + 16 + value_;                                                    \
      }                                                                                      \
    }                                                                                        \
  } while (0)

namespace {

// Decodes symbols from run until the chunk's end (careful) or until fewer than a symbol's
// worth of input or output remain (fast). False on a data error.
//
// Precondition of the fast instance: at least fast_symbol_input bytes of input and
// fast_symbol_output bytes of output are left when it is entered (lzma_decode_chunk tests for
// more). Without it end - fast_symbol_output wraps around to a stop position far past the chunk,
// so nothing bounds the writes, and in_end - fast_symbol_input points before the input.
template <bool careful>
__attribute__((always_inline)) inline bool decode_symbols(chunk_run& run, lzma_decoder& decoder,
                                                          const uint8_t* in_end, uint8_t* dictionary,
                                                          uint32_t end, uint32_t dictionary_size) {
  uint32_t range = run.range;
  uint32_t code = run.code;
  const uint8_t* in = run.in;
  uint32_t pos = run.pos;
  uint32_t state = run.state;
  uint32_t rep0 = run.rep0;
  // The byte before pos, kept as each symbol leaves it rather than loaded for every literal.
  uint32_t previous = pos != 0 ? dictionary[pos - 1] : 0;
  uint16_t* const probs = decoder.probabilities;
  const uint32_t lc = decoder.literal_context_bits;
  const uint32_t literal_mask = ((decoder.literal_pos_mask + 1) << 8) - (0x100u >> lc);
  const uint32_t pos_mask = decoder.pos_mask;
  // The fast instance stops where a symbol might reach past either end.
  const uint8_t* const in_stop = careful ? in_end : in_end - fast_symbol_input;
  const uint32_t pos_stop = careful ? end : end - fast_symbol_output;

  while (pos < pos_stop && (careful || in < in_stop)) {
    const uint32_t pos_state = pos & pos_mask;
    uint32_t is_literal;
    RC_BIT(probs + layout::is_match + state * layout::max_pos_states + pos_state, is_literal = 1, is_literal = 0);
    if (is_literal != 0) {
      // The coder of the literal's context: lp low bits of the position above the lc high bits
      // of the previous byte, taken from (pos << 8 | previous) with literal_mask.
      uint16_t* const coder = probs + layout::literal + 3 * ((((pos << 8) | previous) & literal_mask) << lc);
      uint32_t symbol = 1;
      if (state >= layout::literal_states) {
        // After a match the byte at rep0 steers the coder until the first bit that differs
        // from it; the bits after that are those of an ordinary literal.
        uint32_t match_byte = dictionary[pos - rep0 - 1];
        uint32_t offset = 0x100;
#define MATCHED_STEP()                                                                   \
  do {                                                                                   \
    match_byte <<= 1;                                                                    \
    uint32_t match_bit = match_byte & offset;                                            \
    RC_BIT(coder + offset + match_bit + symbol, symbol += symbol; offset ^= match_bit,   \
           symbol += symbol + 1; offset = match_bit);                                    \
  } while (0)
        MATCHED_STEP();
        if (offset == 0) goto literal_after_1;
        MATCHED_STEP();
        if (offset == 0) goto literal_after_2;
        MATCHED_STEP();
        if (offset == 0) goto literal_after_3;
        MATCHED_STEP();
        if (offset == 0) goto literal_after_4;
        MATCHED_STEP();
        if (offset == 0) goto literal_after_5;
        MATCHED_STEP();
        if (offset == 0) goto literal_after_6;
        MATCHED_STEP();
        if (offset == 0) goto literal_after_7;
        MATCHED_STEP();
#undef MATCHED_STEP
        goto literal_done;
      }
      // The ordinary literal: eight steps down the coder's tree. A matched literal that turned
      // ordinary after n bits joins at literal_after_n.
      RC_TREE_STEP(coder, symbol);
    literal_after_1:
      RC_TREE_STEP(coder, symbol);
    literal_after_2:
      RC_TREE_STEP(coder, symbol);
    literal_after_3:
      RC_TREE_STEP(coder, symbol);
    literal_after_4:
      RC_TREE_STEP(coder, symbol);
    literal_after_5:
      RC_TREE_STEP(coder, symbol);
    literal_after_6:
      RC_TREE_STEP(coder, symbol);
    literal_after_7:
      RC_TREE_STEP(coder, symbol);
    literal_done:
      dictionary[pos++] = static_cast<uint8_t>(symbol);
      previous = symbol & 0xff;
      state = state_after_literal[state];
      continue;
    }

    uint32_t length;
    uint32_t is_new;
    RC_BIT(probs + layout::is_rep + state, is_new = 1, is_new = 0);
    if (is_new != 0) {
      // A new match: length, then distance by slot.
      RC_LENGTH(probs + layout::match_length);
      state = state < layout::literal_states ? 7 : 10;
      uint32_t length_state = length - min_match < 3 ? length - min_match : 3;
      uint32_t slot;
      RC_TREE(probs + layout::dist_slot + length_state * 64, 6, slot);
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
            RC_BIT(reverse + index, index += index, index += index + 1; distance |= 1u << n);
          }
        } else {
          uint32_t direct = 0;
          for (uint32_t n = direct_bits - 4; n != 0; --n) {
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
            RC_BIT(probs + layout::dist_align + index, index += index, index += index + 1; distance |= 1u << n);
          }
        }
      }
      // The end marker (all ones) fails this test too.
      if (distance >= pos || distance >= dictionary_size) return false;
      decoder.rep3 = decoder.rep2;
      decoder.rep2 = decoder.rep1;
      decoder.rep1 = rep0;
      rep0 = distance;
    } else {
      if (pos == 0) return false;
      uint32_t short_rep;
      RC_BIT(probs + layout::is_rep0 + state, short_rep = 1, short_rep = 0);
      if (short_rep != 0) {
        RC_BIT(probs + layout::is_rep0_long + state * layout::max_pos_states + pos_state, short_rep = 1,
               short_rep = 0);
        if (short_rep != 0) {
          // Short repeat: one byte from rep0.
          state = state < layout::literal_states ? 9 : 11;
          previous = dictionary[pos - rep0 - 1];
          dictionary[pos] = static_cast<uint8_t>(previous);
          ++pos;
          continue;
        }
      } else {
        uint32_t distance;
        uint32_t which;
        RC_BIT(probs + layout::is_rep1 + state, which = 1, which = 2);
        if (which == 1) {
          distance = decoder.rep1;
        } else {
          RC_BIT(probs + layout::is_rep2 + state, which = 2, which = 3);
          if (which == 2) {
            distance = decoder.rep2;
          } else {
            distance = decoder.rep3;
            decoder.rep3 = decoder.rep2;
          }
          decoder.rep2 = decoder.rep1;
        }
        decoder.rep1 = rep0;
        rep0 = distance;
      }
      RC_LENGTH(probs + layout::rep_length);
      state = state < layout::literal_states ? 8 : 11;
    }

    // Copy the match; it must end inside the chunk.
    if (careful && length > end - pos) return false;
    {
      uint8_t* to = dictionary + pos;
      pos += length;
      // The word copy and its overrun serve host builds only (zarvo-image decode, the tests):
      // the image's decompression code is built for ARMv4 (image/CMakeLists.txt), for which the
      // compiler defines none of these macros, so the image always takes the two-byte copy.
#if defined(__x86_64__) || defined(__aarch64__) || defined(__ARM_FEATURE_UNALIGNED)
      const uint8_t* from = to - rep0 - 1;
      // Eight bytes at a time when the source stays eight bytes behind; the last step may
      // write up to seven bytes past the match, still inside the chunk, which later fills them.
      if (rep0 >= 7 && (!careful || end - pos >= 8)) {
        uint8_t* const word_stop = dictionary + pos;
        do {
          uint64_t piece;
          __builtin_memcpy(&piece, from, 8);
          __builtin_memcpy(to, &piece, 8);
          to += 8;
          from += 8;
        } while (to < word_stop);
        previous = dictionary[pos - 1];
        continue;
      }
#endif
      // Two bytes a step (a match has at least two), each stored before the next is read:
      // the source may be the byte just written.
      const uint32_t back = rep0 + 1;
      uint8_t* const stop = dictionary + pos;
      if ((length & 1) != 0) {
        *to = *(to - back);
        ++to;
      }
      while (to != stop) {
        to[0] = *(to - back);
        to[1] = *(to + 1 - back);
        to += 2;
      }
      previous = dictionary[pos - 1];
    }
  }
  run.range = range;
  run.code = code;
  run.in = in;
  run.pos = pos;
  run.state = state;
  run.rep0 = rep0;
  return true;
}

}  // namespace

status lzma_decode_chunk(lzma_decoder& decoder, const uint8_t* input, uint32_t input_size,
                         uint8_t* dictionary, uint32_t position, uint32_t end,
                         uint32_t dictionary_size) {
  if (input_size < 5 || input[0] != 0) return status::data_error;
  const uint8_t* const in_end = input + input_size;
  chunk_run run;
  run.range = 0xffffffffu;
  run.code = uint32_t{input[1]} << 24 | uint32_t{input[2]} << 16 | uint32_t{input[3]} << 8 | input[4];
  run.in = input + 5;
  run.pos = position;
  run.state = decoder.state;
  run.rep0 = decoder.rep0;

  if (input_size - 5 > fast_symbol_input && end - position > fast_symbol_output &&
      !decode_symbols<false>(run, decoder, in_end, dictionary, end, dictionary_size)) {
    return status::data_error;
  }
  if (!decode_symbols<true>(run, decoder, in_end, dictionary, end, dictionary_size)) {
    return status::data_error;
  }

  // The encoder flushes its low value completely: a finished chunk ends with code 0 and
  // every input byte used.
  if (run.in != in_end || run.code != 0) return status::data_error;
  decoder.state = run.state;
  decoder.rep0 = run.rep0;
  return status::ok;
}

#undef RC_LENGTH
#undef RC_TREE
#undef RC_TREE_STEP
#undef RC_BIT
#undef RC_NORMALIZE

}  // namespace xz
