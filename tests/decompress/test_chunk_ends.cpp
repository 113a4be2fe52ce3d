// The ends of an LZMA chunk, where the decoder stops testing its bounds once per symbol and
// tests every byte: a chunk that declares less input or less output than its data needs is
// refused without a read past the input or a write past the chunk, and a chunk whose last
// matches end exactly at its end decodes into a buffer of exactly its size.
#include <gtest/gtest.h>

#include <algorithm>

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

// A CRC-32 stream of one block without size fields, holding chunk and the end byte; the
// block claims data as its contents.
bytes stream_of(const lzma_chunk& chunk, const bytes& data, size_t* chunk_end = nullptr) {
  stream_builder s;
  block_spec b;
  b.data = data;
  b.compressed = chunk.encode();
  b.compressed->push_back(0x00);
  b.compressed_size_field = false;
  b.uncompressed_size_field = false;
  s.blocks = {b};
  bytes out = s.build();
  if (chunk_end != nullptr) *chunk_end = 12 + (out[12] + 1u) * 4 + chunk.encode().size();
  return out;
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

TEST(DecoderChunkEnds, InputShorterThanTheChunkNeeds) {
  // The input ends where the shortened chunk ends: any read past it hits the poisoned byte
  // behind the buffer. The cuts cover the last symbols' worth of input and beyond.
  bytes data = mixed_data(70);
  lzma_chunk whole = only_chunk(data);
  std::vector<uint32_t> cuts;
  for (uint32_t cut = 1; cut <= 80; ++cut) cuts.push_back(cut);
  for (uint32_t cut : {97u, 128u, 500u, whole.packed / 2, whole.packed - 6}) cuts.push_back(cut);
  for (uint32_t cut : cuts) {
    SCOPED_TRACE(testing::Message() << "chunk input shortened by " << cut);
    lzma_chunk c = whole;
    c.packed -= cut;
    c.payload.resize(c.packed);
    size_t chunk_end = 0;
    bytes stream = stream_of(c, data, &chunk_end);
    bytes input(stream.begin(), stream.begin() + static_cast<long>(chunk_end));
    run_result r = run_decoder(input, static_cast<uint32_t>(data.size()));
    ASSERT_EQ(r.message, corrupt);
    ASSERT_TRUE(r.guard_intact);
    ASSERT_TRUE(r.heap_empty);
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
