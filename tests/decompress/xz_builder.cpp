#include "tests/decompress/xz_builder.h"

#include <random>
#include <stdexcept>

namespace xz_test {

bytes random_bytes(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  bytes out(size);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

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
  for (auto& r : routines) r = (rng() % (size / 4 + 1)) * 4;
  while (out.size() + 4 <= size) {
    uint32_t pc = static_cast<uint32_t>(out.size());
    uint32_t word;
    switch (rng() % 6) {
      case 0: {
        uint32_t target = routines[rng() % 16];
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
  filters[n] = {LZMA_VLI_UNKNOWN, nullptr};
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
  lzma_options_lzma o = lzma2_options({0});
  const lzma_filter lzma2_only[2] = {{LZMA_FILTER_LZMA2, &o}, {LZMA_VLI_UNKNOWN, nullptr}};
  bytes out(data.size());
  size_t in_pos = 0;
  size_t out_pos = 0;
  if (lzma_raw_buffer_decode(lzma2_only, nullptr, packed.data(), &in_pos, packed.size(), out.data(), &out_pos,
                             out.size()) != LZMA_OK ||
      out_pos != data.size()) {
    throw std::runtime_error("lzma_raw_buffer_decode failed");
  }
  return out;
}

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
    if (((2u | (p & 1u)) << (p / 2 + 11)) >= dict_size) return p;
  }
  return 40;
}

bytes stream_builder::build(bytes* expected_output) const {
  bytes out = {0xfd, '7', 'z', 'X', 'Z', 0x00, flags0, check};
  put_le32(out, lzma_crc32(out.data() + 6, 2, 0) ^ (wrong_header_crc ? 1u : 0u));
  uint32_t check_size = check == 1 ? 4 : check == 0 ? 0 : check <= 3 ? 4 : check <= 6 ? 8 : check <= 9 ? 16 : check <= 12 ? 32 : 64;
  std::vector<std::pair<uint64_t, uint64_t>> records;
  if (expected_output) expected_output->clear();
  for (const block_spec& b : blocks) {
    bytes data = b.compressed ? *b.compressed : raw_lzma2(b.data, b.arm_filter, b.lzma2);
    uint64_t compressed_size = b.declared_compressed.value_or(data.size());
    uint64_t uncompressed_size = b.declared_uncompressed.value_or(b.data.size());
    bytes fields;
    if (b.header_fields) {
      fields = *b.header_fields;
    } else {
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
    header[0] = static_cast<uint8_t>((header.size() + 4) / 4 - 1);
    put_le32(header, lzma_crc32(header.data(), header.size(), 0));
    size_t block_start = out.size();
    out.insert(out.end(), header.begin(), header.end());
    out.insert(out.end(), data.begin(), data.end());
    uint64_t unpadded = out.size() - block_start + check_size;
    while (out.size() % 4 != 0) out.push_back(b.block_padding_byte);
    if (check == 1) put_le32(out, lzma_crc32(b.data.data(), b.data.size(), 0) ^ (b.wrong_check ? 1u : 0u));
    else for (uint32_t i = 0; i < check_size; ++i) out.push_back(0);
    records.emplace_back(unpadded, b.data.size());
    if (expected_output) expected_output->insert(expected_output->end(), b.data.begin(), b.data.end());
  }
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
  uint32_t backward = static_cast<uint32_t>((out.size() - index_start) / 4 - 1) + (wrong_backward_size ? 1 : 0);
  bytes tail;
  put_le32(tail, backward);
  auto ff = footer_flags.value_or(std::make_pair(flags0, check));
  tail.push_back(ff.first);
  tail.push_back(ff.second);
  put_le32(out, lzma_crc32(tail.data(), tail.size(), 0) ^ (wrong_footer_crc ? 1u : 0u));
  out.insert(out.end(), tail.begin(), tail.end());
  out.push_back('Y');
  out.push_back(wrong_footer_magic ? 'Y' : 'Z');
  return out;
}

}  // namespace xz_test
