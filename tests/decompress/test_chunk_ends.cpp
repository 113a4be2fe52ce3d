// The ends of an LZMA chunk, where the decoder stops testing its bounds once per symbol and
// tests every byte: a chunk that declares less input or less output than its data needs is
// refused without a read past the input or a write past the chunk, and a chunk whose last
// matches end exactly at its end decodes into a buffer of exactly its size.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <stdexcept>

#include "tests/decompress/decoder_harness.h"
#include "tests/decompress/xz_builder.h"

namespace xz_test {
namespace {

// One LZMA chunk of raw LZMA2 data, split into its fields.
struct lzma_chunk {
  uint8_t control = 0;
  uint32_t unpacked = 0;  // sizes as they are, not minus one
  uint32_t packed = 0;
  bytes properties;  // the properties byte, when the control byte asks for one
  bytes payload;

  bytes encode() const {
    uint32_t u = unpacked - 1;
    uint32_t p = packed - 1;
    bytes out = {static_cast<uint8_t>(control | (u >> 16)), static_cast<uint8_t>(u >> 8), static_cast<uint8_t>(u),
                 static_cast<uint8_t>(p >> 8), static_cast<uint8_t>(p)};
    out.insert(out.end(), properties.begin(), properties.end());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
  }
};

// The data as liblzma encodes it: exactly one LZMA chunk and the end byte.
lzma_chunk only_chunk(const bytes& data) {
  bytes raw = raw_lzma2(data, false, {6, 65536});
  lzma_chunk c;
  c.control = raw.at(0) & 0xe0;
  c.unpacked = ((raw[0] & 0x1fu) << 16 | raw[1] << 8 | raw[2]) + 1;
  c.packed = (raw[3] << 8 | raw[4]) + 1u;
  size_t header = c.control >= 0xc0 ? 6 : 5;
  if (header == 6) c.properties = {raw[5]};
  c.payload.assign(raw.begin() + static_cast<long>(header), raw.begin() + static_cast<long>(header + c.packed));
  EXPECT_GE(c.control, 0x80);
  EXPECT_EQ(c.unpacked, data.size());
  EXPECT_EQ(raw.size(), header + c.packed + 1) << "more than one chunk";
  return c;
}

// A CRC-32 stream of one block without size fields, holding the chunks and the end byte; the
// block claims data as its contents. chunks_end tells where the last chunk ends; a dictionary
// size of 0 declares the builder's own.
bytes stream_of(const std::vector<lzma_chunk>& chunks, const bytes& data, size_t* chunks_end = nullptr,
                uint32_t dictionary_size = 0) {
  stream_builder s;
  block_spec b;
  b.data = data;
  b.lzma2.dict_size = dictionary_size;
  b.compressed = bytes();
  for (const lzma_chunk& c : chunks) {
    bytes encoded = c.encode();
    b.compressed->insert(b.compressed->end(), encoded.begin(), encoded.end());
  }
  const size_t chunks_size = b.compressed->size();
  b.compressed->push_back(0x00);
  b.compressed_size_field = false;
  b.uncompressed_size_field = false;
  s.blocks = {b};
  bytes out = s.build();
  if (chunks_end != nullptr) *chunks_end = 12 + (out[12] + 1u) * 4 + chunks_size;
  return out;
}

bytes stream_of(const lzma_chunk& chunk, const bytes& data, size_t* chunk_end = nullptr) {
  return stream_of(std::vector<lzma_chunk>{chunk}, data, chunk_end);
}

// Code, text and noise: literals, matched literals, near and far matches and repeats.
bytes mixed_data(uint32_t seed) {
  bytes out = arm_code_bytes(12000, seed);
  bytes text = text_bytes(8000, seed + 1);
  bytes noise = random_bytes(3000, seed + 2);
  out.insert(out.end(), text.begin(), text.end());
  out.insert(out.end(), noise.begin(), noise.end());
  bytes again(out.begin() + 2000, out.begin() + 9000);  // long matches far back
  out.insert(out.end(), again.begin(), again.end());
  return out;
}

// LZMA2 chunks whose last one holds, at costly_start, a symbol that costs the decoder
// costly_size input bytes: a new match of the longest length and a distance of 16 MiB, every
// adaptive bit of it the one that its probability makes rarest. Each probability on its path is
// first driven to the far end by symbols that take the other branch there, deepest branches
// first, so that later training never passes them again. Its 19 bytes are the most that
// matches from less than 256 MiB back can make a symbol cost; 20, the most of all (22 adaptive
// bits at the rarest probability and 26 direct bits), needs farther ones.
struct costly_chunks {
  std::vector<lzma_chunk> chunks;
  bytes data;
  uint32_t costly_start = 0;  // in the last chunk's payload
  uint32_t costly_size = 0;
};

costly_chunks make_costly_chunks() {
  constexpr int rounds = 200;  // drives an 11-bit probability from either end to its far end
  constexpr uint32_t slot = 47;  // 0b101111: distances of 12 to 16 MiB, 22 bits below the slot's
  constexpr uint32_t distance = 16u << 20;  // minus one: all ones below the slot's two bits
  constexpr uint32_t chunk_output = 2u << 20;  // the most an LZMA2 chunk holds
  lzma_symbol_encoder e(3, 0, 0);  // pb 0: every symbol has pos_state 0
  costly_chunks out;
  size_t chunk_start = 0;
  auto end_chunk = [&]() {
    lzma_chunk c;
    c.control = out.chunks.empty() ? 0xe0 : 0x80;  // the first resets everything; the others nothing
    if (out.chunks.empty()) c.properties = {e.properties()};
    c.unpacked = static_cast<uint32_t>(e.decoded().size() - chunk_start);
    c.payload = e.end_chunk();
    c.packed = static_cast<uint32_t>(c.payload.size());
    if (c.packed > 0x10000 || c.unpacked > chunk_output) throw std::runtime_error("chunk too large");
    out.chunks.push_back(c);
    chunk_start = e.decoded().size();
  };
  std::mt19937 rng(73);
  auto literals = [&](int n) {
    for (int i = 0; i < n; ++i) e.literal(static_cast<uint8_t>(rng()));
  };
  // Something to match: random bytes and a copy.
  literals(256);
  e.match(273, 256);
  // The high length tree, for the longest length (all ones): the other branch at each depth.
  for (int depth = 7; depth >= 0; --depth) {
    const uint32_t other = ((1u << depth) - 1) << (8 - depth);
    for (int i = 0; i < rounds; ++i) e.match(18 + other, 1);
  }
  for (int i = 0; i < rounds; ++i) e.match(10, 1);  // second length choice: the middle lengths
  // Over 16 MiB to match back into, for the slot tree's second bit.
  while (e.decoded().size() < distance + 4096) {
    if (e.decoded().size() - chunk_start + 273 > chunk_output) end_chunk();
    e.repeat(273);
  }
  // The slot tree of length state 3 (lengths 5 and up), by lengths of 5, which also make the
  // first length choice the low one.
  for (int depth = 5; depth >= 0; --depth) {
    const uint32_t other = ((slot >> (6 - depth)) << (6 - depth)) | ((~slot >> (5 - depth)) & 1) << (5 - depth);
    const uint32_t base = other < 4 ? other : (2 | (other & 1)) << (other / 2 - 1);
    for (int i = 0; i < rounds; ++i) e.match(5, base + 1);
  }
  // The four aligned distance bits (all ones), low bit first, by slot 14 (distances minus one
  // of 128 and the aligned bits) and lengths of 2 (length state 0).
  for (int depth = 3; depth >= 0; --depth) {
    const uint32_t aligned = (1u << depth) - 1;  // ones below depth, a zero at it
    for (int i = 0; i < rounds; ++i) e.match(2, 128 + aligned + 1);
  }
  // A repeat, not a new match, after literals (state 0); then literals alone in state 0.
  for (int i = 0; i < rounds; ++i) {
    literals(3);
    e.short_repeat();
  }
  literals(3 + rounds);
  out.costly_start = e.input_read();
  e.match(273, distance);
  out.costly_size = e.input_read() - out.costly_start;
  // More output behind it, so that the decoder's fast loop may still take the costly symbol.
  e.repeat(273);
  e.repeat(273);
  end_chunk();
  out.data = e.decoded();
  return out;
}

TEST(DecoderChunkEnds, InputShorterThanTheChunkNeeds) {
  // The input ends where the shortened chunk ends: any read past it hits the poisoned byte
  // behind the buffer. The cuts cover the last symbols' worth of input and beyond: of a chunk
  // by liblzma, whose symbols cost little input each, and of a chunk cut inside its costliest
  // symbol, which a decoder that tests its input only once per symbol must still see coming.
  struct row {
    const char* name;
    std::vector<lzma_chunk> chunks;
    bytes data;
    std::vector<uint32_t> cuts;  // of the last chunk
    uint32_t dictionary_size;
  };
  std::vector<row> rows;
  {
    bytes data = mixed_data(70);
    lzma_chunk whole = only_chunk(data);
    std::vector<uint32_t> cuts;
    for (uint32_t cut = 1; cut <= 80; ++cut) cuts.push_back(cut);
    for (uint32_t cut : {97u, 128u, 500u, whole.packed / 2, whole.packed - 6}) cuts.push_back(cut);
    rows.push_back({"liblzma's chunk", {whole}, data, cuts, 0});
  }
  {
    costly_chunks costly = make_costly_chunks();
    ASSERT_EQ(costly.costly_size, 19u) << "the symbol is not as costly as it should be";
    std::vector<uint32_t> cuts;
    const uint32_t packed = costly.chunks.back().packed;
    for (uint32_t left = 0; left < costly.costly_size + 4; ++left) cuts.push_back(packed - (costly.costly_start + left));
    rows.push_back({"chunks cut inside their costliest symbol", costly.chunks, costly.data, cuts, 24u << 20});
  }
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // Whole, the chunks are sound.
    bytes stream = stream_of(r.chunks, r.data, nullptr, r.dictionary_size);
    oracle_result theirs = run_liblzma(stream, r.data.size());
    ASSERT_EQ(theirs.ret, LZMA_OK);
    ASSERT_EQ(theirs.output, r.data);
    run_result whole = run_decoder(stream, static_cast<uint32_t>(r.data.size()));
    ASSERT_EQ(whole.result, 0) << whole.message;
    ASSERT_EQ(whole.output, r.data);
    for (uint32_t cut : r.cuts) {
      SCOPED_TRACE(testing::Message() << "chunk input shortened by " << cut);
      std::vector<lzma_chunk> chunks = r.chunks;
      chunks.back().packed -= cut;
      chunks.back().payload.resize(chunks.back().packed);
      size_t chunks_end = 0;
      bytes cut_stream = stream_of(chunks, r.data, &chunks_end, r.dictionary_size);
      bytes input(cut_stream.begin(), cut_stream.begin() + static_cast<long>(chunks_end));
      run_result out = run_decoder(input, static_cast<uint32_t>(r.data.size()));
      ASSERT_EQ(out.message, corrupt);
      ASSERT_TRUE(out.guard_intact);
      ASSERT_TRUE(out.heap_empty);
    }
  }
}

TEST(DecoderChunkEnds, OutputShorterThanTheChunkNeeds) {
  // The chunk declares fewer bytes than its data holds, so its last symbols run past the
  // declared end: nothing may be written there, neither with the buffer ending at the chunk's
  // end nor with room behind it (which must stay as it was).
  // Noise, the same noise again and other noise: the copy is matches of the longest length,
  // so at every offset of the declared end within it some match runs past the end, and the
  // noise behind keeps plenty of input left there (input that ends first is the other test's).
  bytes data = random_bytes(9000, 71);
  data.insert(data.end(), data.begin(), data.end());
  bytes noise = random_bytes(3000, 72);
  data.insert(data.end(), noise.begin(), noise.end());
  lzma_chunk whole = only_chunk(data);
  std::vector<uint32_t> shortfalls = {1, 2, 7, 8, 9, 273, 2999, 3000};
  for (uint32_t s = 3001; s <= 3000 + 2 * 273 + 8; ++s) shortfalls.push_back(s);
  for (uint32_t shortfall : shortfalls) {
    SCOPED_TRACE(testing::Message() << "chunk output shortened by " << shortfall);
    lzma_chunk c = whole;
    c.unpacked -= shortfall;
    bytes stream = stream_of(c, data);
    const uint32_t end = c.unpacked;
    run_result exact = run_decoder(stream, end);
    ASSERT_EQ(exact.message, corrupt);
    ASSERT_TRUE(exact.guard_intact) << "wrote past the chunk's end";
    run_result roomy = run_decoder(stream, static_cast<uint32_t>(data.size()));
    ASSERT_EQ(roomy.message, corrupt);
    ASSERT_TRUE(std::all_of(roomy.output.begin() + end, roomy.output.end(), [](uint8_t b) { return b == 0; }))
        << "wrote past the chunk's end";
  }
}

TEST(DecoderChunkEnds, LastMatchesEndAtTheEnd) {
  // Noise, then a run: the chunk ends in matches of the longest length, with the hand-over
  // to the careful loop at every offset from the last match, into a buffer of exactly the
  // data's size.
  for (uint32_t tail = 0; tail < 24; ++tail) {
    SCOPED_TRACE(testing::Message() << "tail " << tail);
    bytes data = random_bytes(4000 + tail, 72 + tail);
    data.insert(data.end(), 3 * 273 + tail * 13, 'x');
    for (const bytes& stream : {stream_of(only_chunk(data), data), liblzma_stream(data, true, LZMA_CHECK_CRC32)}) {
      run_result r = run_decoder(stream, static_cast<uint32_t>(data.size()));
      ASSERT_EQ(r.result, 0) << r.message;
      ASSERT_EQ(r.output, data);
      ASSERT_TRUE(r.guard_intact);
    }
  }
}

}  // namespace
}  // namespace xz_test
