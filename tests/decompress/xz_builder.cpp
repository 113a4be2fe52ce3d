/*
 * Generates repeatable payloads, compresses them and wraps the result in an .xz container whose
 * fields can be spoiled one at a time. stream_builder::build takes each block's data from
 * raw_lzma2 or from bytes the test supplies, then writes the index and footer from what it has
 * measured. The symbol encoder is the other source of LZMA data: its symbol methods code their
 * decisions through bit() and direct_bits(), which renormalise the range and pass finished bytes
 * to shift_low(). It updates its history and state along with the output, so symbols must be given
 * in stream order and each chunk closed with end_chunk(). Failing liblzma encoder calls throw
 * instead of returning partial data.
 */
#include "tests/decompress/xz_builder.h"

#include <algorithm>
#include <random>
#include <stdexcept>

namespace xz_test {

// The standard fixes the output of mt19937, so a seed gives the same bytes on each platform and a
// failure can be repeated.
bytes random_bytes(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  bytes out(size);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

// The last word is cut short where needed, so the result has exactly size bytes.
bytes text_bytes(size_t size, uint32_t seed) {
  static const char* words[] = {"the ", "decoder ", "writes ", "kernel ", "image ", "to ", "its ",
                                "final ", "address ", "heap ", "block ", "stream ", "\n", "of ",
                                "and ", "0x40008000 ", "halted ", "LZMA2 ", "chunk ", "dictionary "};
  std::mt19937 rng(seed);
  bytes out;
  while (out.size() < size) {
    const char* w = words[rng() % (sizeof words / sizeof words[0])];
    while (*w && out.size() < size) out.push_back(static_cast<uint8_t>(*w++));
  }
  return out;
}

bytes arm_code_bytes(size_t size, uint32_t seed) {
  // Words like compiled A32 code: many BL instructions to a few routines, loads and stores
  // with small offsets, data-processing instructions.
  std::mt19937 rng(seed);
  bytes out;
  uint32_t routines[16];
  // Targets are word-aligned and few, so many calls share one. The ARM filter turns their
  // differing relative offsets into equal absolute addresses, which gives LZMA something to match.
  for (auto& r : routines) r = (rng() % (size / 4 + 1)) * 4;
  while (out.size() + 4 <= size) {
    uint32_t pc = static_cast<uint32_t>(out.size());
    uint32_t word;
    switch (rng() % 6) {
      case 0: {
        uint32_t target = routines[rng() % 16];
        // The ARM program counter reads 8 bytes ahead, and the offset counts words. A backward
        // call wraps in unsigned arithmetic and the mask keeps the low 24 bits: from 0x100 to 0x80
        // the difference is -0x88, giving 0xffffde.
        word = 0xeb000000u | (((target - pc - 8) >> 2) & 0x00ffffffu);
        break;
      }
      case 1: word = 0xe5900000u | (rng() % 8) << 16 | (rng() % 8) << 12 | (rng() % 16) * 4; break;
      case 2: word = 0xe5800000u | (rng() % 8) << 16 | (rng() % 8) << 12 | (rng() % 16) * 4; break;
      case 3: word = 0xe2800000u | (rng() % 8) << 16 | (rng() % 8) << 12 | (rng() % 256); break;
      case 4: word = 0xe1a00000u | (rng() % 8) << 12 | (rng() % 8); break;
      default: word = 0xe3500000u | (rng() % 8) << 16 | (rng() % 64); break;
    }
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(word >> (8 * i)));
  }
  while (out.size() < size) out.push_back(0);
  return out;
}

static lzma_options_lzma lzma2_options(const lzma2_settings& s) {
  lzma_options_lzma o;
  // lzma_lzma_preset returns true on failure. It fills in all the options, so the overrides have
  // to come after it.
  if (lzma_lzma_preset(&o, s.preset)) throw std::runtime_error("bad preset");
  if (s.dict_size != 0) o.dict_size = s.dict_size;
  if (s.lc >= 0) o.lc = static_cast<uint32_t>(s.lc);
  if (s.lp >= 0) o.lp = static_cast<uint32_t>(s.lp);
  if (s.pb >= 0) o.pb = static_cast<uint32_t>(s.pb);
  return o;
}

bytes liblzma_stream(const bytes& data, bool arm_filter, lzma_check check, const lzma2_settings& s) {
  lzma_options_lzma o = lzma2_options(s);
  lzma_filter filters[3];
  int n = 0;
  if (arm_filter) filters[n++] = {LZMA_FILTER_ARM, nullptr};
  filters[n++] = {LZMA_FILTER_LZMA2, &o};
  // liblzma finds the end of the chain by this entry; the array has room for both filters and the
  // terminator.
  filters[n] = {LZMA_VLI_UNKNOWN, nullptr};
  // The single-call encoder needs its whole output space in advance. The buffer gets the
  // worst-case size and is cut to pos afterwards.
  bytes out(lzma_stream_buffer_bound(data.size()));
  size_t pos = 0;
  if (lzma_stream_buffer_encode(filters, check, nullptr, data.data(), data.size(), out.data(), &pos, out.size()) != LZMA_OK) {
    throw std::runtime_error("lzma_stream_buffer_encode failed");
  }
  out.resize(pos);
  return out;
}

bytes raw_lzma2(const bytes& data, bool arm_filter, const lzma2_settings& s) {
  lzma_options_lzma o = lzma2_options(s);
  lzma_filter filters[3];
  int n = 0;
  if (arm_filter) filters[n++] = {LZMA_FILTER_ARM, nullptr};
  filters[n++] = {LZMA_FILTER_LZMA2, &o};
  filters[n] = {LZMA_VLI_UNKNOWN, nullptr};
  // Incompressible data is stored in uncompressed LZMA2 chunks with small headers, so it grows
  // only slightly. 5000 bytes get 5000 + 312 + 1024 = 6336 bytes of room.
  bytes out(data.size() + data.size() / 16 + 1024);
  size_t pos = 0;
  if (lzma_raw_buffer_encode(filters, nullptr, data.data(), data.size(), out.data(), &pos, out.size()) != LZMA_OK) {
    throw std::runtime_error("lzma_raw_buffer_encode failed");
  }
  out.resize(pos);
  return out;
}

bytes arm_filtered(const bytes& data) {
  // liblzma filters only in front of LZMA2: encode through both, then undo LZMA2 alone.
  bytes packed = raw_lzma2(data, true, {0});
  // Preset 0 matches the settings used for packing, so the decoder's dictionary is as large as the
  // encoder's.
  lzma_options_lzma o = lzma2_options({0});
  const lzma_filter lzma2_only[2] = {{LZMA_FILTER_LZMA2, &o}, {LZMA_VLI_UNKNOWN, nullptr}};
  bytes out(data.size());
  size_t in_pos = 0;
  size_t out_pos = 0;
  // The branch filter changes bytes but never the length, so anything other than data.size() bytes
  // out is an error.
  if (lzma_raw_buffer_decode(lzma2_only, nullptr, packed.data(), &in_pos, packed.size(), out.data(), &out_pos,
                             out.size()) != LZMA_OK ||
      out_pos != data.size()) {
    throw std::runtime_error("lzma_raw_buffer_decode failed");
  }
  return out;
}

namespace {
// Probabilities have 11 bits, so 1024 of 2048 makes 0 and 1 equally likely.
constexpr uint16_t probability_half = 1024;
template <typename T>
void fill_half(T& probabilities) {
  // The object is treated as one flat run of uint16_t. That suits the arrays and length_model,
  // whose members are all uint16_t; a member of another type would break it.
  std::fill_n(reinterpret_cast<uint16_t*>(&probabilities), sizeof probabilities / sizeof(uint16_t), probability_half);
}
}  // namespace

// Each of the 2^(lc + lp) literal contexts has 0x300 probabilities: lc 3 with lp 0 gives 8 * 768 =
// 6144.
lzma_symbol_encoder::lzma_symbol_encoder(uint32_t lc_, uint32_t lp_, uint32_t pb_)
    : lc(lc_), lp(lp_), pb(pb_), literals(size_t{0x300} << (lc_ + lp_), probability_half) {
  if (lc > 8 || lp > 4 || pb > 4) throw std::runtime_error("bad lc, lp or pb");
  fill_half(is_match);
  fill_half(is_rep);
  fill_half(is_rep0);
  fill_half(is_rep0_long);
  fill_half(slot);
  fill_half(special);
  fill_half(align);
  fill_half(match_length);
  fill_half(rep_length);
}

void lzma_symbol_encoder::shift_low() {
  // A carry out of low reaches the bytes still held back: the cached one and the 0xff run after it.
  if (static_cast<uint32_t>(low) < 0xff000000u || (low >> 32) != 0) {
    const uint8_t carry = static_cast<uint8_t>(low >> 32);
    uint8_t held = cache;
    do {
      packed.push_back(static_cast<uint8_t>(held + carry));
      held = 0xff;
    } while (--cache_size != 0);
    cache = static_cast<uint8_t>(low >> 24);
  }
  ++cache_size;
  // The top byte is dropped here because it is now either in cache or counted as part of the 0xff
  // run.
  low = (low & 0x00ffffffu) << 8;
}

// Keeping range at 2^24 or more leaves enough precision for the 11-bit split in bit(). Each pass
// stands for one byte the decoder reads, which is what input_read() counts.
void lzma_symbol_encoder::normalise() {
  while (range < (1u << 24)) {
    range <<= 8;
    shift_low();
    ++normalisations;
  }
}

void lzma_symbol_encoder::bit(uint16_t& probability, uint32_t value) {
  // The lower part of the range, in proportion to the probability, codes a 0 and the rest a 1. The
  // shifts by 5 below keep a probability that started at 1024 within 31 to 2017, so neither part
  // is ever empty. One 0 moves 1024 to 1056, one 1 moves it to 992.
  const uint32_t bound = (range >> 11) * probability;
  if (value == 0) {
    range = bound;
    probability = static_cast<uint16_t>(probability + ((2048 - probability) >> 5));
  } else {
    low += bound;
    range -= bound;
    probability = static_cast<uint16_t>(probability - (probability >> 5));
  }
  normalise();
}

// Equally likely bits, highest first: each halves the range and no probability is read or changed.
void lzma_symbol_encoder::direct_bits(uint32_t value, uint32_t count) {
  while (count-- > 0) {
    range >>= 1;
    if (((value >> count) & 1) != 0) low += range;
    normalise();
  }
}

// The position counts all decoded bytes, and end_chunk() does not restart it.
uint32_t lzma_symbol_encoder::current_pos_state() const { return static_cast<uint32_t>(data.size()) & ((1u << pb) - 1); }

// The leading 1 in node marks the depth, so entry 0 stays unused. The 3-bit value 5 (101) is coded
// at nodes 1, 3 and 6.
void lzma_symbol_encoder::tree(uint16_t* probabilities, uint32_t bits, uint32_t value) {
  uint32_t node = 1;
  while (bits-- > 0) {
    const uint32_t b = (value >> bits) & 1;
    bit(probabilities[node], b);
    node = node * 2 + b;
  }
}

// Lowest bit first. Bits of value above the given count are ignored, which match() relies on when
// it passes a whole remainder for the align bits.
void lzma_symbol_encoder::reverse_tree(uint16_t* probabilities, uint32_t bits, uint32_t value) {
  uint32_t node = 1;
  for (uint32_t i = 0; i < bits; ++i) {
    const uint32_t b = (value >> i) & 1;
    bit(probabilities[node], b);
    node = node * 2 + b;
  }
}

// Lengths 2 to 9 use low, 10 to 17 mid and 18 to 273 high; 12 becomes 10 and is coded as 2 in mid.
// It has to run before copy(), since pos_state belongs to the position where the match starts.
void lzma_symbol_encoder::length(length_model& model, uint32_t value) {
  const uint32_t pos_state = current_pos_state();
  value -= 2;
  if (value < 8) {
    bit(model.choice, 0);
    tree(model.low[pos_state], 3, value);
  } else if (value < 16) {
    bit(model.choice, 1);
    bit(model.choice2, 0);
    tree(model.mid[pos_state], 3, value - 8);
  } else {
    bit(model.choice, 1);
    bit(model.choice2, 1);
    tree(model.high, 8, value - 16);
  }
}

void lzma_symbol_encoder::copy(uint32_t count) {
  // Stored distances are one less than real ones, so equality already reaches too far, and a match
  // on empty data throws. The symbol has been coded by then, so the encoder is no use after this
  // exception.
  if (reps[0] >= data.size()) throw std::runtime_error("match reaches before the data");
  // Going byte by byte lets a match overlap its own output: at distance 1, a length of 5 repeats
  // the last byte five times.
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t byte = data[data.size() - reps[0] - 1];
    data.push_back(byte);
  }
}

void lzma_symbol_encoder::literal(uint8_t byte) {
  const uint32_t pos = static_cast<uint32_t>(data.size());
  const uint32_t previous = data.empty() ? 0 : data.back();
  bit(is_match[state][current_pos_state()], 0);
  // The context joins the low lp bits of the position with the top lc bits of the previous byte.
  // With lc 3 and lp 0, a previous byte of 0x65 selects context 3, at offset 2304.
  uint16_t* coder = &literals[0x300 * ((((pos & ((1u << lp) - 1)) << lc) + (previous >> (8 - lc))))];
  uint32_t symbol = 1;
  int i = 7;
  if (state >= 7) {
    // After a match the byte at the last distance selects the probabilities until a bit differs.
    const uint32_t match_byte = data.at(pos - reps[0] - 1);
    for (; i >= 0; --i) {
      const uint32_t match_bit = (match_byte >> i) & 1;
      const uint32_t b = (byte >> i) & 1;
      // The first 0x100 entries of a context serve plain literals; the second and third sets serve
      // a match bit of 0 and of 1.
      bit(coder[((1 + match_bit) << 8) + symbol], b);
      symbol = symbol * 2 + b;
      if (b != match_bit) {
        --i;
        break;
      }
    }
  }
  for (; i >= 0; --i) {
    const uint32_t b = (byte >> i) & 1;
    bit(coder[symbol], b);
    symbol = symbol * 2 + b;
  }
  data.push_back(byte);
  // States below 7 mean that the last symbol was a literal. After a match the state steps 7, 4, 1,
  // 0 over three literals.
  state = state < 4 ? 0 : state < 10 ? state - 3 : state - 6;
}

void lzma_symbol_encoder::match(uint32_t length_value, uint32_t distance) {
  // 273 is the longest length the 8-bit high tree can hold (2 + 16 + 255). A distance of 0 would
  // wrap to 0xffffffff, which LZMA reserves for the end marker.
  if (length_value < 2 || length_value > 273 || distance == 0) throw std::runtime_error("bad match");
  const uint32_t pos_state = current_pos_state();
  bit(is_match[state][pos_state], 1);
  bit(is_rep[state], 0);
  length(match_length, length_value);
  const uint32_t d = distance - 1;
  uint32_t slot_value = d;
  if (d >= 4) {
    const uint32_t top = 31 - static_cast<uint32_t>(__builtin_clz(d));
    // The slot is made from the position of the highest set bit and the bit below it. For d = 100
    // these are 6 and 1, so the slot is 13, base is 96 and 5 bits are left to code the remainder
    // 4.
    slot_value = top * 2 + ((d >> (top - 1)) & 1);
  }
  tree(slot[length_value - 2 < 3 ? length_value - 2 : 3], 6, slot_value);
  if (slot_value >= 4) {
    const uint32_t bits = slot_value / 2 - 1;
    const uint32_t base = (2 | (slot_value & 1)) << bits;
    if (slot_value < 14) {
      // Subtracting slot_value packs the small trees together, node 1 of the first landing at
      // index 1. Slot 13 starts at 96 - 13 = 83 and ends at 83 + 31 = 114, the last entry of
      // special.
      reverse_tree(special + base - slot_value, bits, d - base);
    } else {
      // For d = 1000 the slot is 19 and base 768, leaving 232: its upper part 14 goes out as 4
      // direct bits and its low 4 bits, 8, through the align tree.
      direct_bits((d - base) >> 4, bits - 4);
      reverse_tree(align, 4, d - base);
    }
  }
  state = state < 7 ? 7 : 10;
  // Shifted from the oldest end, so that no distance is overwritten before it has moved. copy()
  // then reads the new reps[0].
  reps[3] = reps[2];
  reps[2] = reps[1];
  reps[1] = reps[0];
  reps[0] = d;
  copy(length_value);
}

// The distances stay as they are. The length is not checked here, so callers must keep it within 2
// to 273.
void lzma_symbol_encoder::repeat(uint32_t length_value) {
  const uint32_t pos_state = current_pos_state();
  bit(is_match[state][pos_state], 1);
  bit(is_rep[state], 1);
  bit(is_rep0[state], 0);
  bit(is_rep0_long[state][pos_state], 1);
  length(rep_length, length_value);
  state = state < 7 ? 8 : 11;
  copy(length_value);
}

void lzma_symbol_encoder::short_repeat() {
  const uint32_t pos_state = current_pos_state();
  bit(is_match[state][pos_state], 1);
  bit(is_rep[state], 1);
  bit(is_rep0[state], 0);
  bit(is_rep0_long[state][pos_state], 0);
  state = state < 7 ? 9 : 11;
  copy(1);
}

bytes lzma_symbol_encoder::end_chunk() {
  // Four shifts empty low and the fifth forces out the cached byte with any 0xff run behind it, so
  // the flush adds five bytes to one for each normalisation.
  for (int i = 0; i < 5; ++i) shift_low();
  if (packed.size() != input_read()) throw std::runtime_error("the decoder would read another length");
  bytes out;
  out.swap(packed);
  low = 0;
  range = 0xffffffffu;
  cache = 0;
  // The empty cache counts as one held byte, so the next chunk starts with the zero byte a range
  // decoder expects.
  cache_size = 1;
  normalisations = 0;
  return out;
}

// Seven bits at a time, lowest first, with the top bit set while more follow: 300 becomes 0xac
// 0x02.
void put_vli(bytes& out, uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<uint8_t>(value));
}

void put_le32(bytes& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

static uint8_t dictionary_property(uint32_t dict_size) {
  for (uint8_t p = 0; p < 40; ++p) {
    // Sizes run as 2 or 3 times a power of two, and the first that is large enough is taken: 4096
    // gives 0, 65536 gives 8. Beyond 3 GiB, 40 stands for the largest dictionary.
    if (((2u | (p & 1u)) << (p / 2 + 11)) >= dict_size) return p;
  }
  return 40;
}

bytes stream_builder::build(bytes* expected_output) const {
  bytes out = {0xfd, '7', 'z', 'X', 'Z', 0x00, flags0, check};
  // The CRC covers the two flag bytes after the six magic bytes. Flipping one bit of it spoils the
  // CRC and nothing else.
  put_le32(out, lzma_crc32(out.data() + 6, 2, 0) ^ (wrong_header_crc ? 1u : 0u));
  uint32_t check_size = check == 1 ? 4 : check == 0 ? 0 : check <= 3 ? 4 : check <= 6 ? 8 : check <= 9 ? 16 : check <= 12 ? 32 : 64;
  std::vector<std::pair<uint64_t, uint64_t>> records;
  if (expected_output) expected_output->clear();
  for (const block_spec& b : blocks) {
    bytes data = b.compressed ? *b.compressed : raw_lzma2(b.data, b.arm_filter, b.lzma2);
    // Declared sizes reach the block header alone; the index records below use the real ones.
    uint64_t compressed_size = b.declared_compressed.value_or(data.size());
    uint64_t uncompressed_size = b.declared_uncompressed.value_or(b.data.size());
    bytes fields;
    if (b.header_fields) {
      fields = *b.header_fields;
    } else {
      // The low two bits hold the number of filters minus one, the top two say which size fields
      // follow.
      uint8_t flags = (b.arm_filter ? 1 : 0) | (b.compressed_size_field ? 0x40 : 0) |
                      (b.uncompressed_size_field ? 0x80 : 0);
      fields.push_back(flags);
      if (b.compressed_size_field) put_vli(fields, compressed_size);
      if (b.uncompressed_size_field) put_vli(fields, uncompressed_size);
      if (b.arm_filter) fields.insert(fields.end(), {0x07, 0x00});
      uint32_t dict = b.lzma2.dict_size;
      if (dict == 0) {
        lzma_options_lzma o;
        lzma_lzma_preset(&o, b.lzma2.preset);
        dict = o.dict_size;
      }
      fields.insert(fields.end(), {0x21, 0x01, dictionary_property(dict)});
    }
    bytes header = {0};
    header.insert(header.end(), fields.begin(), fields.end());
    for (uint32_t i = 0; i < b.extra_padding; ++i) header.push_back(0);
    while ((header.size() + 4) % 4 != 0) header.push_back(0);
    // The header size is stored in words minus one and includes the CRC: 8 bytes plus 4 give 2. It
    // must be set before the CRC is taken, and one byte can describe at most 1024 bytes.
    header[0] = static_cast<uint8_t>((header.size() + 4) / 4 - 1);
    put_le32(header, lzma_crc32(header.data(), header.size(), 0));
    size_t block_start = out.size();
    out.insert(out.end(), header.begin(), header.end());
    out.insert(out.end(), data.begin(), data.end());
    // The index wants the size without block padding but with the check, so it is taken before the
    // padding is written.
    uint64_t unpadded = out.size() - block_start + check_size;
    while (out.size() % 4 != 0) out.push_back(b.block_padding_byte);
    if (check == 1) put_le32(out, lzma_crc32(b.data.data(), b.data.size(), 0) ^ (b.wrong_check ? 1u : 0u));
    else for (uint32_t i = 0; i < check_size; ++i) out.push_back(0);
    records.emplace_back(unpadded, b.data.size());
    if (expected_output) expected_output->insert(expected_output->end(), b.data.begin(), b.data.end());
  }
  // Running before the index is written lets the count and the index CRC match the edited records.
  if (edit_records) edit_records(records);
  size_t index_start = out.size();
  out.push_back(0);
  put_vli(out, records.size());
  for (auto& r : records) {
    put_vli(out, r.first);
    put_vli(out, r.second);
  }
  while (out.size() % 4 != 0) out.push_back(index_padding_byte);
  put_le32(out, lzma_crc32(out.data() + index_start, out.size() - index_start, 0) ^ (wrong_index_crc ? 1u : 0u));
  // Counted in words minus one, with the index CRC included: a 12-byte index gives 2.
  uint32_t backward = static_cast<uint32_t>((out.size() - index_start) / 4 - 1) + (wrong_backward_size ? 1 : 0);
  bytes tail;
  put_le32(tail, backward);
  auto ff = footer_flags.value_or(std::make_pair(flags0, check));
  tail.push_back(ff.first);
  tail.push_back(ff.second);
  // The footer CRC stands in front of the fields it covers, which is why they are gathered in tail
  // first.
  put_le32(out, lzma_crc32(tail.data(), tail.size(), 0) ^ (wrong_footer_crc ? 1u : 0u));
  out.insert(out.end(), tail.begin(), tail.end());
  out.push_back('Y');
  out.push_back(wrong_footer_magic ? 'Y' : 'Z');
  return out;
}

}  // namespace xz_test
